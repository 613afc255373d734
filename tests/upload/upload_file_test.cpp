/*
 * Drives the client's UploadFile against a local service environment and checks what a caller, the
 * service and the disk each see afterwards. The fixture builds the inputs, a listener records
 * events and progress, and the environment supplies the request log, the stored objects and the
 * injected faults. Many tests make two calls: the first is made to fail so that it leaves a
 * checkpoint, the second must resume from it or discard it. The request log grows for the life of
 * a fixture, so tests that loop over cases take a count first or filter by key. The last two tests
 * cover where the checkpoint file is put.
 */
#include "kiv/upload_file.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "kiv/consts.h"
#include "kiv_local_env.h"

namespace uploadtest {
namespace {

namespace fs = std::filesystem;
constexpr int64_t P = kiv::MinPartSize;  // 5 MiB, the smallest part the service takes
constexpr const char* kBucket = "upload-file-test";

// Keeps what the upload reports, in order of arrival. Workers may call in parallel, so both
// callbacks append under the one mutex; the tests read the vectors without it, after UploadFile
// has returned.
class Recorder : public kiv::DataTransferListener, public kiv::UploadEventListener {
public:
    void DataTransferStatusChange(const kiv::DataTransferStatus& s) override {
        std::lock_guard lock(mu);
        statuses.push_back(s);
    }
    void EventChange(const kiv::UploadEvent& e) override {
        std::lock_guard lock(mu);
        events.push_back(e.Type);
        if (e.Type == kiv::EventPartSucceed) {
            // EXPECT does not stop the callback, so the pointer is tested again before it is used.
            EXPECT_NE(e.UploadPartInfo, nullptr);
            if (e.UploadPartInfo) partEvents.push_back(e.UploadPartInfo->PartNumber);
        }
        // A failed create is the one event that may come without an upload ID, as there is no
        // upload to name yet. Every other event must carry one.
        if (e.Type != kiv::UploadEventCreateMultipartUploadFailed) {
            EXPECT_NE(e.UploadID, nullptr);
        }
    }
    std::mutex mu;
    std::vector<kiv::DataTransferStatus> statuses;
    std::vector<int> events;
    std::vector<int> partEvents;
};

class UploadFileTest : public ::testing::Test {
protected:
    KivLocalEnv env{{kBucket}};
    testsupport::TempDir tmp{"upload-file"};
    // Input() copies this pointer into the request. To watch one call alone, put a new Recorder
    // here before calling Input(); an input built earlier keeps reporting to the old one.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

    // One worker is the default here because it makes the order of part requests and events
    // predictable, which the exact event lists below depend on. No checkpoint path is set, so the
    // file lands where CheckpointOf looks.
    kiv::UploadFileInput Input(const fs::path& file, const std::string& key = "obj.bak") {
        kiv::UploadFileInput in;
        in.Bucket = kBucket;
        in.Key = key;
        in.FilePath = file.string();
        in.PartSize = P;
        in.TaskNum = 1;
        in.EnableCheckpoint = true;
        in.DataTransferListener = rec;
        in.UploadEventListener = rec;
        return in;
    }
    // The path depends on the key as well as on the file, so a test that uploads under its own key
    // has to pass the same key here.
    std::string CheckpointOf(const fs::path& file, const std::string& key = "obj.bak") {
        return kiv::getUploadCheckpointFilePath("", file.string(), kBucket, key);
    }
    // (part number, body bytes, status) of every part request.
    std::vector<std::tuple<int, int64_t, int>> Parts() {
        // Refused and failed requests are listed too, and the list starts with the fixture, not
        // with the latest call. The part number is logged as a query string and needs stoi, while
        // the other two are JSON numbers.
        std::vector<std::tuple<int, int64_t, int>> out;
        for (auto& r : env.Requests("part")) {
            out.emplace_back(std::stoi(r["query"]["partNumber"].get<std::string>()), r["body_bytes"].get<int64_t>(),
                             r["status"].get<int>());
        }
        return out;
    }
};

TEST_F(UploadFileTest, SizesAroundThePartSize) {
    struct Case {
        int64_t size;
        std::vector<int64_t> partBytes;
        int taskNum = 1;
    };
    // An empty file still sends one part, of zero bytes. One byte beyond three parts adds a fourth
    // part of a single byte, while an exact multiple must not add an empty one.
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {3 * P, {P, P, P}},
        {3 * P + 1, {P, P, P, 1}},
        {3 * P + 1, {P, P, P, 1}, 3},  // parts in parallel share the progress counters
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path file = tmp / ("f" + std::to_string(n) + ".bak");
        const std::string key = "sizes/" + std::to_string(n++);
        WritePatternFile(file, c.size, static_cast<unsigned>(n));
        // Requests of earlier cases stay in the log; the entries from this index on belong to this
        // case.
        const auto before = Parts().size();
        // Has to come before Input(), which takes the recorder current at that moment.
        rec = std::make_shared<Recorder>();
        auto in = Input(file, key);
        in.TaskNum = c.taskNum;
        auto out = env.Client()->UploadFile(kiv::Context::Background(), in);
        ASSERT_TRUE(out) << out.error().Text();

        auto parts = Parts();
        std::vector<std::pair<int, int64_t>> numbered;
        for (size_t i = before; i < parts.size(); ++i) {
            EXPECT_EQ(std::get<2>(parts[i]), 200);
            numbered.emplace_back(std::get<0>(parts[i]), std::get<1>(parts[i]));
        }
        // With three workers the parts may be logged in any order. Sorting by part number allows
        // the check that the numbers run 1, 2, 3 and so on without gap or duplicate.
        std::sort(numbered.begin(), numbered.end());
        std::vector<int64_t> sent;
        for (size_t i = 0; i < numbered.size(); ++i) {
            EXPECT_EQ(numbered[i].first, static_cast<int>(i + 1));
            sent.push_back(numbered[i].second);
        }
        EXPECT_EQ(sent, c.partBytes);
        EXPECT_FALSE(fs::exists(CheckpointOf(file, key)));
        const uint64_t crc = FileCrc64(file);
        // The checksum is compared twice, once as returned by the call and once over the stored
        // bytes, so that a right answer about a wrongly stored object would still fail.
        EXPECT_EQ(out->HashCrc64ecma, crc);
        auto stored = env.Object(kBucket, key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Crc64(*stored), crc);
        EXPECT_EQ(static_cast<int64_t>(stored->size()), c.size);

        // Events: created, one per part, completed.
        std::vector<int> events{1};
        // Part events look alike in this list, so the expectation holds for parallel workers as
        // well. The empty file gives 1, 3, 6.
        for (size_t i = 0; i < c.partBytes.size(); ++i) events.push_back(3);
        events.push_back(6);
        EXPECT_EQ(rec->events, events);

        // Progress: started with the whole size; batches of at least 512 KiB but the last; the
        // succeeded status when everything was read.
        ASSERT_FALSE(rec->statuses.empty());
        EXPECT_EQ(rec->statuses.front().Type, kiv::DataTransferType::TransferStarted);
        EXPECT_EQ(rec->statuses.front().TotalBytes, c.size);
        // With nothing to read there is neither a progress nor a succeeded status, so the checks
        // below would not apply.
        if (c.size == 0) {
            EXPECT_EQ(rec->statuses.size(), 1u);
            continue;
        }
        EXPECT_EQ(rec->statuses.back().Type, kiv::DataTransferType::TransferSucceeded);
        EXPECT_EQ(rec->statuses.back().ConsumedBytes, c.size);
        int64_t sum = 0;
        // The first and last statuses were checked above; what lies between must all be progress.
        for (size_t i = 1; i + 1 < rec->statuses.size(); ++i) {
            const auto& s = rec->statuses[i];
            ASSERT_EQ(s.Type, kiv::DataTransferType::TransferProgress);
            // Leaves the last progress status out of the minimum, since it carries the remainder.
            // With three statuses only i = 1 is visited, and 1 + 2 < 3 is false, so a 1-byte file
            // may report a batch of 1.
            if (i + 2 < rec->statuses.size()) {
                EXPECT_GE(s.RWOnceBytes, kiv::DefaultProgressCallbackSize);
            }
            sum += s.RWOnceBytes;
            // Each total must include its own batch and all earlier ones. With several workers
            // this holds only if statuses reach the listener in the order in which the bytes were
            // counted.
            EXPECT_EQ(s.ConsumedBytes, sum);
        }
        EXPECT_EQ(sum, c.size);
    }
}

TEST_F(UploadFileTest, FailedPartIsResumedAloneWithTheCheckpointLayout) {
    const fs::path file = tmp / "a.trn";
    WritePatternFile(file, 3 * P, 7);
    // The rule is used up by one request, so the second call can send part 2 without the faults
    // being reset.
    env.SetFaults(R"([{"op":"part","part":2,"status":500,"count":1}])");

    auto first = env.Client()->UploadFile(kiv::Context::Background(), Input(file));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().As<kiv::KivClientError>()->Message(), "kiv: some upload tasks failed.");
    // Created, part 1 done, part 2 failed, part 3 done: a 500 on one part does not stop the parts
    // after it, and there is no abort event, so the upload stays open for resuming.
    EXPECT_EQ(rec->events, (std::vector<int>{1, 3, 4, 3}));

    // The checkpoint: one line of compact JSON, keys in their order, the two finished parts.
    const std::string text = testsupport::ReadFile(CheckpointOf(file));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // ordered_json keeps the keys as they stand in the file. Plain json would sort them and the
    // order check below would say nothing about the text.
    auto cp = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = cp.begin(); it != cp.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"Bucket", "Key", "UploadID", "PartSize", "FilePath", "FileInfo", "PartsInfo"}));
    EXPECT_EQ(cp["PartSize"], P);
    EXPECT_EQ(cp["FilePath"], file.string());
    EXPECT_EQ(cp["FileInfo"]["Size"], 3 * P);
    ASSERT_EQ(cp["PartsInfo"].size(), 3u);
    const auto& p1 = cp["PartsInfo"][0];
    std::vector<std::string> partKeys;
    for (auto it = p1.begin(); it != p1.end(); ++it) partKeys.push_back(it.key());
    EXPECT_EQ(partKeys,
              (std::vector<std::string>{"PartNumber", "PartSize", "Offset", "ETag", "HashCrc64Ecma", "IsCompleted"}));
    EXPECT_TRUE(cp["PartsInfo"][0]["IsCompleted"].get<bool>());
    EXPECT_FALSE(cp["PartsInfo"][1]["IsCompleted"].get<bool>());
    // An unfinished part leaves these two keys out altogether instead of writing them empty.
    EXPECT_FALSE(cp["PartsInfo"][1].contains("ETag"));
    EXPECT_FALSE(cp["PartsInfo"][1].contains("HashCrc64Ecma"));
    EXPECT_EQ(cp["PartsInfo"][2]["Offset"], 2 * P);

    // The second call asks for the default part size, yet keeps the recorded 5 MiB layout and
    // sends part 2 only.
    rec = std::make_shared<Recorder>();
    auto in = Input(file);
    in.PartSize = 0;
    auto second = env.Client()->UploadFile(kiv::Context::Background(), in);
    ASSERT_TRUE(second) << second.error().Text();
    auto parts = Parts();
    // Three requests from the first call, the failed one included, and one from the second, which
    // is therefore at index 3.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3], std::make_tuple(2, P, 200));
    EXPECT_EQ(env.Requests("create").size(), 1u);
    EXPECT_EQ(rec->events, (std::vector<int>{3, 6}));
    EXPECT_EQ(rec->statuses.front().TotalBytes, 3 * P);
    EXPECT_EQ(rec->statuses.back().Type, kiv::DataTransferType::TransferSucceeded);
    EXPECT_EQ(rec->statuses.back().ConsumedBytes, 3 * P);
    // Taking the first batch off its own running total gives the count the resumed call started
    // from: 10 MiB, the two finished parts of 5 MiB.
    EXPECT_EQ(rec->statuses[1].ConsumedBytes - rec->statuses[1].RWOnceBytes, 2 * P);  // parts 1 and 3 counted
    EXPECT_FALSE(fs::exists(CheckpointOf(file)));
    EXPECT_EQ(second->HashCrc64ecma, FileCrc64(file));
}

// Unlike the 500 above, a 403 on a part gives up the whole upload: it is aborted at the service
// and nothing is left to resume from.
TEST_F(UploadFileTest, RefusedPartAbortsAndDropsTheCheckpoint) {
    // With one worker nothing follows the refused part; with four, the others are in flight
    // when the upload is aborted and must neither block nor reach the checkpoint.
    for (int taskNum : {1, 4}) {
        SCOPED_TRACE(taskNum);
        const fs::path file = tmp / ("b" + std::to_string(taskNum) + ".trn");
        const std::string key = "refused/" + std::to_string(taskNum);
        WritePatternFile(file, 4 * P, 3);
        env.SetFaults(R"([{"op":"part","part":1,"status":403,"code":"AccessDenied","message":"no","key":")" + key +
                      R"("}])");
        rec = std::make_shared<Recorder>();
        auto in = Input(file, key);
        in.TaskNum = taskNum;
        const auto abortsBefore = env.Requests("abort").size();
        auto res = env.Client()->UploadFile(kiv::Context::Background(), in);
        ASSERT_FALSE(res);
        // rfind with position 0 can match only at the start, so this is a prefix test; the text
        // after the prefix is left open.
        EXPECT_EQ(res.error().Text().rfind("status code not service error, err:kiv: request error:", 0), 0u)
            << res.error().Text();
        EXPECT_FALSE(fs::exists(CheckpointOf(file, key)));
        auto aborts = env.Requests("abort");
        ASSERT_EQ(aborts.size(), abortsBefore + 1);
        EXPECT_EQ(aborts.back()["status"], 204);
        // With four workers other part events may fall between the two, so only the ends are
        // fixed: created first, aborted last.
        ASSERT_GE(rec->events.size(), 2u);
        EXPECT_EQ(rec->events.front(), 1);
        EXPECT_EQ(rec->events.back(), 5);
        // The refused part itself gives no part-failed event, just the abort. Parts() counts from
        // the start of the test, so the total of 1 holds only because the single-worker run comes
        // first in the loop.
        if (taskNum == 1) {
            EXPECT_EQ(rec->events, (std::vector<int>{1, 5}));
            EXPECT_EQ(Parts().size(), 1u);
        }
        EXPECT_FALSE(env.Object(kBucket, key));
    }
}

TEST_F(UploadFileTest, ChangedFileAbortsTheOldUploadAndStartsAnew) {
    const fs::path file = tmp / "c.trn";
    WritePatternFile(file, 2 * P, 5);
    env.SetFaults(R"([{"op":"part","part":2,"status":500,"count":1}])");
    ASSERT_FALSE(env.Client()->UploadFile(kiv::Context::Background(), Input(file)));
    // Read now, because the next call replaces or removes this checkpoint.
    const std::string oldUpload = nlohmann::json::parse(testsupport::ReadFile(CheckpointOf(file)))["UploadID"];

    // Ten bytes more make a third part and no longer match the recorded file, so part 1 is sent
    // again although it had finished.
    WritePatternFile(file, 2 * P + 10, 6);
    auto res = env.Client()->UploadFile(kiv::Context::Background(), Input(file));
    ASSERT_TRUE(res) << res.error().Text();
    auto aborts = env.Requests("abort");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0]["query"]["uploadId"], oldUpload);
    EXPECT_EQ(env.Requests("create").size(), 2u);
    EXPECT_NE(res->UploadID, oldUpload);
    auto parts = Parts();
    ASSERT_EQ(parts.size(), 5u);  // 1, 2 (refused), then 1, 2, 3 anew
    EXPECT_EQ(parts[4], std::make_tuple(3, int64_t{10}, 200));
    EXPECT_EQ(res->HashCrc64ecma, FileCrc64(file));
}

TEST_F(UploadFileTest, DiscardedCheckpointAbortsTheUploadItNames) {
    // No part of the first call finishes, yet its checkpoint names the upload it created; a later
    // call that cannot use that checkpoint aborts the upload instead of leaving it open.
    struct Case {
        const char* name;
        // Runs between the two calls and makes the checkpoint unusable, by changing either the
        // file or the checkpoint itself.
        std::function<void(const fs::path& file, const std::string& checkpoint)> spoil;
    };
    const Case cases[] = {
        {"file grew", [](const fs::path& file, const std::string&) { WritePatternFile(file, 2 * P + 10, 8); }},
        {"file touched",
         [](const fs::path& file, const std::string&) {
             // Content and size stay the same; a different modification time is enough to refuse
             // the checkpoint.
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
         }},
        {"checkpoint layout damaged",
         [](const fs::path&, const std::string& checkpoint) {
             auto cp = nlohmann::ordered_json::parse(testsupport::ReadFile(checkpoint));
             // The second part should start at 5 MiB. The file is untouched here, so the recorded
             // layout alone must give the damage away, while the upload ID stays readable for the
             // abort.
             cp["PartsInfo"][1]["Offset"] = 1;
             testsupport::WriteFile(checkpoint, cp.dump());
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "discarded/" + std::to_string(++n);
        const fs::path file = tmp / ("g" + std::to_string(n) + ".trn");
        WritePatternFile(file, 2 * P, 4);
        // This fault does not wear out after one use and hits both parts; it lasts until the empty
        // rule list below replaces it.
        env.SetFaults(R"([{"op":"part","status":500,"count":-1,"key":")" + key + R"("}])");
        auto first = env.Client()->UploadFile(kiv::Context::Background(), Input(file, key));
        ASSERT_FALSE(first);
        std::set<std::string> ids;
        for (auto& r : env.Requests("part"))
            if (r["path"].get<std::string>().ends_with("/discarded/" + std::to_string(n)))
                ids.insert(r["query"]["uploadId"]);
        // The path filter drops the parts of earlier cases, and the set folds the rest by upload
        // ID. One entry means that all parts of the first call went to the same upload.
        ASSERT_EQ(ids.size(), 1u);
        const std::string firstUpload = *ids.begin();
        const std::string checkpoint = CheckpointOf(file, key);
        EXPECT_EQ(nlohmann::json::parse(testsupport::ReadFile(checkpoint)).value("UploadID", ""), firstUpload);

        c.spoil(file, checkpoint);
        env.SetFaults("[]");
        const auto abortsBefore = env.Requests("abort").size();
        auto second = env.Client()->UploadFile(kiv::Context::Background(), Input(file, key));
        ASSERT_TRUE(second) << second.error().Text();
        EXPECT_NE(second->UploadID, firstUpload);
        auto aborts = env.Requests("abort");
        ASSERT_EQ(aborts.size(), abortsBefore + 1);
        EXPECT_EQ(aborts.back()["query"]["uploadId"], firstUpload);
        EXPECT_EQ(aborts.back()["status"], 204);
        // Covers both uploads: the old one was aborted and the new one completed.
        EXPECT_EQ(env.OpenUploads(kBucket), std::vector<std::string>{});
        EXPECT_EQ(second->HashCrc64ecma, FileCrc64(file));
    }
}

TEST_F(UploadFileTest, CompleteThatDropsTheCheckpointAbortsTheUpload) {
    // A complete answered 404 or 203 drops the checkpoint; the upload it named goes with it.
    for (const int status : {404, 203}) {
        SCOPED_TRACE(status);
        const std::string key = "complete/" + std::to_string(status);
        const fs::path file = tmp / ("h" + std::to_string(status) + ".trn");
        WritePatternFile(file, P + 5, 6);
        env.SetFaults(R"([{"op":"complete","status":)" + std::to_string(status) + R"(,"key":")" + key + R"("}])");
        auto res = env.Client()->UploadFile(kiv::Context::Background(), Input(file, key));
        ASSERT_FALSE(res);
        ASSERT_NE(res.error().As<kiv::KivServerError>(), nullptr) << res.error().Text();
        // 203 is in the 2xx range, yet it must come back as a server error just as 404 does.
        EXPECT_EQ(res.error().As<kiv::KivServerError>()->StatusCode(), status);
        EXPECT_FALSE(fs::exists(CheckpointOf(file, key)));
        auto aborts = env.Requests("abort");
        ASSERT_FALSE(aborts.empty());
        EXPECT_TRUE(aborts.back()["path"].get<std::string>().ends_with(key));
        EXPECT_EQ(aborts.back()["status"], 204);
        EXPECT_EQ(env.OpenUploads(kBucket), std::vector<std::string>{});
    }
}

TEST_F(UploadFileTest, NamesThatAreNotUtf8AreUploadedAndResumed) {
    // A file name in a legacy single-byte encoding: the checkpoint must still be written, stay
    // JSON that a strict reader accepts, and be recognised by the next call, which resumes.
    struct Case {
        std::string file, key;
    };
    // Bytes that are not valid UTF-8 appear in the file name alone, in the key alone and in both,
    // since the checkpoint records each of them.
    const Case cases[] = {
        {"caf\xe9.bak", "cafe.bak"},
        {"plain.bak", "r\xe9sum\xe9.bak"},
        {"na\xefve\xff.trn", "na\xefve\xff.trn"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the raw bytes, so the trace of a failing case stays readable.
        SCOPED_TRACE(testing::PrintToString(c.file + " " + c.key));
        const fs::path file = tmp / c.file;
        WritePatternFile(file, 2 * P + 3, 12);
        // A rule of its own per case (uses are counted per rule text).
        env.SetFaults(R"([{"op":"part","part":2,"status":500,"message":")" + file.filename().string().substr(0, 2) +
                      R"("}])");
        const auto before = env.Requests().size();
        auto first = env.Client()->UploadFile(kiv::Context::Background(), Input(file, c.key));
        ASSERT_FALSE(first);
        EXPECT_NE(first.error().Text().find("kiv: some upload tasks failed."), std::string::npos)
            << first.error().Text();
        const std::string text = testsupport::ReadFile(CheckpointOf(file, c.key));
        // With exceptions turned off, the parser returns a discarded value for bad input, invalid
        // UTF-8 in a string included, and the test can then print the text.
        auto cp = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(cp.is_discarded()) << text;

        rec = std::make_shared<Recorder>();
        auto second = env.Client()->UploadFile(kiv::Context::Background(), Input(file, c.key));
        ASSERT_TRUE(second) << second.error().Text();
        EXPECT_EQ(rec->events, (std::vector<int>{3, 6}));  // resumed: no create, part 2 only
        std::vector<std::string> ops;
        const auto all = env.Requests();
        for (size_t i = before; i < all.size(); ++i) ops.push_back(all[i]["op"]);
        // Parts 1, 2 and 3 of the first call, with part 2 failing, then part 2 again. A checkpoint
        // that was not recognised would show up as an abort or a second create.
        EXPECT_EQ(ops, (std::vector<std::string>{"create", "part", "part", "part", "part", "complete"}));
        EXPECT_FALSE(fs::exists(CheckpointOf(file, c.key)));
        auto stored = env.Object(kBucket, c.key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Crc64(*stored), FileCrc64(file));
    }
}

TEST_F(UploadFileTest, WholeObjectCrcMismatchKeepsTheCheckpoint) {
    const fs::path file = tmp / "w.trn";
    WritePatternFile(file, 2 * P, 9);
    env.SetFaults(R"([{"op":"complete","wrong_crc":true}])");
    auto res = env.Client()->UploadFile(kiv::Context::Background(), Input(file));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().As<kiv::KivClientError>()->Message(), "kiv: crc of entire file mismatch.");
    EXPECT_TRUE(fs::exists(CheckpointOf(file)));
    // The completed event comes before the checksum comparison fails the call, so a listener must
    // not take event 6 as proof that UploadFile succeeded.
    EXPECT_EQ(rec->events, (std::vector<int>{1, 3, 3, 6}));
}

TEST_F(UploadFileTest, InputChecks) {
    const fs::path file = tmp / "d.trn";
    WritePatternFile(file, 100, 1);
    struct Case {
        const char* name;
        std::function<void(kiv::UploadFileInput&)> change;
        std::string message;
    };
    // The size cases miss the bounds by one byte on either side: 5242880 is 5 MiB and 5368709120
    // is 5 GiB.
    const Case cases[] = {
        {"missing file", [&](auto& in) { in.FilePath = (tmp / "nope").string(); },
         "invalid file path, the file does not exist"},
        {"part too small", [](auto& in) { in.PartSize = kiv::MinPartSize - 1; },
         "invalid part size, the size must be [5242880, 5368709120]"},
        {"part too large", [](auto& in) { in.PartSize = kiv::MaxPartSize + 1; },
         "invalid part size, the size must be [5242880, 5368709120]"},
        {"directory", [&](auto& in) { in.FilePath = tmp.str(); },
         "kiv: does not support directory, please specific your file path."},
        {"bad bucket", [](auto& in) { in.Bucket = "Bad_Bucket"; }, "invalid bucket name, the character set is illegal"},
    };
    for (const Case& c : cases) {
        auto in = Input(file);
        c.change(in);
        auto res = env.Client()->UploadFile(kiv::Context::Background(), in);
        ASSERT_FALSE(res) << c.name;
        ASSERT_NE(res.error().As<kiv::KivClientError>(), nullptr) << c.name;
        EXPECT_EQ(res.error().As<kiv::KivClientError>()->Message(), c.message) << c.name;
    }
    // All of these are refused on the client's side, before a request goes out or a checkpoint is
    // written for this file.
    EXPECT_TRUE(env.Requests().empty());
    EXPECT_FALSE(fs::exists(CheckpointOf(file)));

    // Both bounds are accepted: the largest part size makes a one-part upload.
    auto in = Input(file);
    in.PartSize = kiv::MaxPartSize;
    ASSERT_TRUE(env.Client()->UploadFile(kiv::Context::Background(), in));
}

TEST_F(UploadFileTest, TooManyPartsFailsBeforeAnyRequest) {
    const fs::path ok = tmp / "ok.bak";
    const fs::path big = tmp / "big.bak";
    // 10000 parts of 5 MiB hold 52428800000 bytes; the one byte more would need part 10001. A
    // sparse file gives that size without writing the data.
    MakeSparseFile(big, 10000 * P + 1);
    auto res = env.Client()->UploadFile(kiv::Context::Background(), Input(big));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().As<kiv::KivClientError>()->Message(), "unsupported part number, the maximum is 10000");
    EXPECT_TRUE(env.Requests().empty());
    ASSERT_TRUE(fs::exists(CheckpointOf(big)));
    // The checkpoint file already exists when the layout is refused, and it stays behind with no
    // content.
    EXPECT_EQ(fs::file_size(CheckpointOf(big)), 0u);

    // The limit itself is checked on the layout function alone, which needs no file or upload of
    // that size. The last of the 10000 parts starts after 9999 full ones.
    auto layout = kiv::initUploadPartsInfo(10000 * P, P);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size(), 10000u);
    EXPECT_EQ(layout->back().Offset, static_cast<uint64_t>(9999 * P));
}

TEST(UploadCheckpointPath, NameBesideTheFileOrInADirectory) {
    testsupport::TempDir tmp("cp-path");
    const std::string tag = kiv::checkpointPathMd5("bkt", "a.trn");
    // Sixteen bytes in base64 make 24 characters, the last two being padding. The tag becomes part
    // of a file name, so a slash in it would split the path.
    EXPECT_EQ(tag.size(), 24u);
    EXPECT_EQ(tag.substr(22), "==");
    EXPECT_EQ(tag.find_first_of("+/"), std::string::npos);
    EXPECT_NE(tag, kiv::checkpointPathMd5("bkt", "b.trn"));
    const std::string name = "a.trn." + tag + ".upload";
    const std::string file = (tmp / "x" / "a.trn").string();
    // An empty setting puts the checkpoint beside the uploaded file. An existing directory, as in
    // the next check, receives the same name inside it.
    EXPECT_EQ(kiv::getUploadCheckpointFilePath("", file, "bkt", "a.trn"), (tmp / "x" / name).string());
    EXPECT_EQ(kiv::getUploadCheckpointFilePath(tmp.str(), file, "bkt", "a.trn"), (tmp / name).string());
    // A trailing slash marks the path as a directory even though nothing has created it, and the
    // doubled slash does not reach the result.
    EXPECT_EQ(kiv::getUploadCheckpointFilePath(tmp.str() + "/new//", file, "bkt", "a.trn"),
              (tmp / "new" / name).string());
    // Neither an existing directory nor ending in a slash, so the path is taken as the checkpoint
    // file itself and no name is added.
    EXPECT_EQ(kiv::getUploadCheckpointFilePath(tmp.str() + "/cp.json", file, "bkt", "a.trn"), tmp.str() + "/cp.json");
}

TEST(UploadCheckpointPath, CheckpointIsCreatedInMissingDirectories) {
    KivLocalEnv env({kBucket});
    testsupport::TempDir tmp("cp-dir");
    const fs::path file = tmp / "e.trn";
    WritePatternFile(file, 10, 2);
    // A regular file where the checkpoint path below needs a directory, so that the parent cannot
    // be created.
    testsupport::WriteFile(tmp / "blocker", "x");
    kiv::UploadFileInput in;
    in.Bucket = kBucket;
    in.Key = "e.trn";
    in.FilePath = file.string();
    in.EnableCheckpoint = true;
    in.CheckpointFile = (tmp / "blocker" / "cp").string();
    auto res = env.Client()->UploadFile(kiv::Context::Background(), in);
    ASSERT_FALSE(res);
    const auto* ce = res.error().As<kiv::KivClientError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Message(), "invalid checkpoint file path");
    EXPECT_EQ(ce->Cause().Text(), "dir name same as file name. ");

    in.CheckpointFile = (tmp / "deep" / "er" / "cp").string();
    ASSERT_TRUE(env.Client()->UploadFile(kiv::Context::Background(), in));
    EXPECT_TRUE(fs::is_directory(tmp / "deep" / "er"));
    // The directories made for the checkpoint stay after a successful upload; the checkpoint file
    // itself is removed.
    EXPECT_FALSE(fs::exists(tmp / "deep" / "er" / "cp"));
}

}  // namespace
}  // namespace uploadtest
