/*
 * Drives the uploader, and the kiv-upload program as a separate process, against a local server,
 * and judges them by the requests it logged, the objects it stored and the lines the uploader
 * wrote. A typical test writes a pattern file, sets faults, runs the retry loop and compares
 * checksums. Retry waits are read from a fake clock. Cases within one test share a server and its
 * growing log, so they remember the log's length beforehand and examine what follows. The last
 * tests check error and key handling without a server.
 */
#include "upload/kiv_upload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>

#include "kiv/client.h"
#include "kiv/upload_file.h"
#include "kiv/util.h"
#include "upload/storage_error.h"
#include "kiv_local_env.h"
#include "test_log.h"

namespace uploadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;

// GoogleTest builds a new fixture for each test, so every test starts with its own server, an
// empty request log and a clock without sleeps. Tests may change param freely, but must do so
// before they construct the uploader from it.
class KivUploaderTest : public ::testing::Test {
protected:
    KivUploaderTest() {
        param = env.UploaderParam();
        LogMark::Path();
    }
    std::string bucket() const { return param.Bucket; }
    // Keeps the order of the log, which is the order of the answers and not necessarily that of
    // the part numbers. A part sent twice with the same status appears twice, which is how the
    // tests notice needless resends.
    std::vector<int> PartNumbers(int status) {
        std::vector<int> out;
        for (auto& r : env.Requests("part"))
            if (r["status"] == status) out.push_back(std::stoi(r["query"]["partNumber"].get<std::string>()));
        return out;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. The messages
    // begin with the level and a tab, and prefixes passed in must include them.
    std::vector<std::string> Matching(const LogMark& mark, const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& m : mark.Messages())
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

    // This name must equal the bucket that UploaderParam derives from "task-1"; otherwise the
    // uploader would address a bucket the server was not given.
    KivLocalEnv env{{"orv-mssql-backup-task-1"}};
    testsupport::TempDir tmp{"kiv-uploader"};
    orv::StartParam param;
    FakeClock clock{kClockStart};
};

TEST_F(KivUploaderTest, InterruptedUploadResumesWithTheMissingParts) {
    const fs::path file = tmp / "db1_20250101_LOG.trn";
    // With parts of 20 MiB the file has five. Parts 4 and 5 are each refused once, so the first
    // attempt stores 1 to 3 and the second has two left to send.
    WritePatternFile(file, 100 * MiB, 11);
    env.SetFaults(R"([{"op":"part","part":4,"status":500,"count":1},{"op":"part","part":5,"status":500,"count":1}])");
    orv::KivUploader up(param, clock);
    LogMark mark;
    orv::Error err = up.UploadWithRetry(file.string());
    ASSERT_FALSE(err) << err.Message();

    // Each number appears once among the successes, so the second attempt did not send parts 1 to
    // 3 again. Both 4 and 5 are among the failures, so the refusal of part 4 did not keep part 5
    // from being tried.
    EXPECT_EQ(PartNumbers(200), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(PartNumbers(500), (std::vector<int>{4, 5}));
    EXPECT_EQ(env.Requests("create").size(), 1u);
    EXPECT_EQ(env.Requests("complete").size(), 1u);
    // One sleep of 5 s stands for one retry: the attempt that succeeds is not followed by a wait.
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{5s});
    auto retry = Matching(mark, "info\tUpload file failed, auto retry");
    EXPECT_EQ(retry, std::vector<std::string>{"info\tUpload file failed, auto retry, file:" + file.string() +
                                              ", retryTime:0"});
    auto failed = Matching(mark, "error\tUpload file failed:");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0],
              "error\tUpload file failed:kiv: request error:  Message=kiv: some upload tasks failed., "
              "RequestID=, EC=,file:db1_20250101_LOG.trn");
    EXPECT_EQ(Matching(mark, "info\tStart Upload file:db1_20250101_LOG.trn").size(), 2u);
    // The cost is measured on the uploader's clock, which the fake clock holds still.
    EXPECT_EQ(Matching(mark, "info\tUpload success"),
              std::vector<std::string>{"info\tUpload success, file:db1_20250101_LOG.trn, cost:0s"});
    // The second attempt's progress starts from the 60 MiB of parts 1 to 3.
    auto done = Matching(mark, "info\tfile:db1_20250101_LOG.trn, Data Transfer Succeed");
    EXPECT_EQ(done, std::vector<std::string>{"info\tfile:db1_20250101_LOG.trn, Data Transfer Succeed, "
                                             "ConsumerBytes/TotalBytes: 104857600/104857600,100%"});

    // Right part numbers do not prove right content. The checksum of the stored object against the
    // file also catches parts read from a wrong offset or joined in a wrong order.
    auto stored = env.Object(bucket(), "db1_20250101_LOG.trn");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Crc64(*stored), FileCrc64(file));
    auto creates = env.Requests("create");
    EXPECT_EQ(LoggedHeader(creates[0], "X-Kiv-Meta-taskId"), "task-1");
    EXPECT_EQ(LoggedHeader(creates[0], "X-Kiv-Meta-region"), kRegion);
    EXPECT_EQ(LoggedHeader(creates[0], "X-Kiv-Acl"), "bucket-owner-read");
    EXPECT_EQ(LoggedHeader(creates[0], "X-Kiv-Storage-Class"), "STANDARD");
}

TEST_F(KivUploaderTest, SpoiledFirstAttemptIsFinishedByTheNextOnTheSameUpload) {
    // A file of two parts whose first attempt the service spoils. The second attempt must finish
    // the very upload the first one created, and nothing may stay open in the bucket.
    struct Case {
        const char* name;
        const char* faults;
        std::vector<int> ok, refused;  // part numbers answered 200 and 500, in order
    };
    // In the first case part 2 is answered 200 both times, since the fault removes just its entity
    // tag, so the server counts it twice: 1, 2, 2. In the second the two refusals are used up by
    // parts 1 and 2 of the first attempt, and the next attempt gets both through.
    const Case cases[] = {
        {"part answered without an entity tag", R"([{"op":"part","part":2,"drop_headers":["ETag"]}])", {1, 2, 2}, {}},
        {"every part of the attempt refused", R"([{"op":"part","status":500,"count":2}])", {1, 2}, {1, 2}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "spoiled" + std::to_string(++n) + ".trn";
        const fs::path file = tmp / key;
        // Two parts of 20 MiB less 1 MiB make 39 MiB: one full part and a last one of 19 MiB.
        WritePatternFile(file, 2 * orv::kUploadPartSize - MiB, static_cast<unsigned>(20 + n));
        env.SetFaults(c.faults);
        // The log still holds the earlier cases, so this length marks where the present case
        // begins.
        const auto before = env.Requests().size();
        // A clock for this case alone, so that its sleeps are not added to those of the case
        // before.
        FakeClock fake{kClockStart};
        orv::KivUploader up(param, fake);
        orv::Error err = up.UploadWithRetry(file.string());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(fake.Sleeps(), std::vector<std::chrono::nanoseconds>{5s});

        std::vector<int> ok, refused;
        std::set<std::string> uploadIds;
        std::map<std::string, int> ops;
        // Copied before Object fetches the result below, so that the test's own read is not among
        // the requests counted.
        const auto all = env.Requests();
        for (size_t i = before; i < all.size(); ++i) {
            const auto& r = all[i];
            ++ops[r["op"].get<std::string>()];
            if (r["op"] == "part") {
                (r["status"] == 200 ? ok : refused).push_back(std::stoi(r["query"]["partNumber"].get<std::string>()));
                uploadIds.insert(r["query"]["uploadId"].get<std::string>());
            }
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(ops["create"], 1);
        EXPECT_EQ(ops["complete"], 1);
        // One distinct ID over the part requests of both attempts shows that the second went on
        // with the first one's upload.
        EXPECT_EQ(uploadIds.size(), 1u);
        EXPECT_EQ(env.OpenUploads(bucket()), std::vector<std::string>{});
        auto stored = env.Object(bucket(), key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Crc64(*stored), FileCrc64(file));
    }
}

// A file read from another job's directory keeps its checkpoint in the backup directory.
TEST_F(KivUploaderTest, CheckpointStaysInTheBackupDirectory) {
    const fs::path bak = tmp / "bak";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(bak);
    fs::create_directories(elsewhere);
    // Must be set before the uploader is constructed below, which is given param as it stands
    // then.
    param.LocalBackupFileDir = bak.string();
    const fs::path file = elsewhere / "db1_other_FULL.bak";
    // The 45 MiB make parts of 20, 20 and 5 MiB, so there is a part on either side of the failing
    // one.
    WritePatternFile(file, 45 * MiB, 3);
    auto checkpoints = [](const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".upload") out.push_back(e.path().filename().string());
        return out;
    };
    // Part 2 fails in every attempt: the upload gives up and keeps its checkpoint for the next run.
    env.SetFaults(R"([{"op":"part","part":2,"status":500,"count":-1}])");
    // The same uploader serves both runs, so what the second one resumes from is checked by the
    // files on disk and by the number of creates.
    orv::KivUploader up(param, clock);
    ASSERT_TRUE(up.UploadWithRetry(file.string()));
    EXPECT_EQ(checkpoints(bak).size(), 1u);
    EXPECT_TRUE(checkpoints(elsewhere).empty());
    // The next run finds it there and resumes the same upload.
    env.SetFaults("[]");
    orv::Error err = up.UploadWithRetry(file.string());
    ASSERT_FALSE(err) << err.Message();
    // One create over all attempts of both runs: neither a retry nor the second run started a new
    // upload. Once the upload is complete its checkpoint is gone as well.
    EXPECT_EQ(env.Requests("create").size(), 1u);
    EXPECT_TRUE(checkpoints(bak).empty());
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path(), file);
}

TEST_F(KivUploaderTest, KilledUploadProcessIsResumedByTheNextRun) {
    const fs::path file = tmp / "full.bak";
    WritePatternFile(file, 100 * MiB, 12);
    // Part 4 is held long enough for the process to be killed after three parts.
    env.SetFaults(R"([{"op":"part","part":4,"delay_ms":20000,"count":1}])");
    // Both runs use these same arguments. The file, bucket and key must stay the same for the
    // second process to find the first one's checkpoint.
    const std::vector<std::string> argv{KIV_UPLOAD_BIN, "--endpoint", env.Endpoint(), "--region", kRegion,
                                        "--ak",         kAK,          "--sk",         kSK,        "--task-id",
                                        "task-1",       "--file",     file.string()};
    testsupport::ProcessOptions opts;
    // The program writes its log in the working directory, where the test reads it at the end.
    opts.cwd = tmp.str();
    {
        testsupport::Process p(argv, opts);
        // The path comes from the client library's own function, so the test does not repeat its
        // naming rule.
        const std::string cp = kiv::getUploadCheckpointFilePath("", file.string(), bucket(), "full.bak");
        // One deadline covers both waits: for three answered parts, and then for the checkpoint to
        // record part 3, whose offset is 2 * 20971520 = 41943040. Killing between the two would
        // leave part 3 unrecorded, and the next run would send it again.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (PartNumbers(200).size() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(PartNumbers(200), (std::vector<int>{1, 2, 3}));
        // The checkpoint is rewritten in the caller's thread right after the part finished.
        while (testsupport::ReadFile(cp).find("\"PartNumber\":3,\"PartSize\":20971520,\"Offset\":41943040,\"ETag\"") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        p.Kill();
    }
    // The resumed run must meet no fault, so that its requests depend on the checkpoint alone.
    env.SetFaults("[]");
    auto res = testsupport::RunProcess(argv, opts, 120s);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    // Parts 1 to 3 come from the killed process and 4 and 5 from the new one. A lost checkpoint
    // would show here as repeated numbers and below as a second create.
    EXPECT_EQ(PartNumbers(200), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(env.Requests("create").size(), 1u);
    auto stored = env.Object(bucket(), "full.bak");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Crc64(*stored), FileCrc64(file));
    const std::string log = testsupport::ReadFile(tmp / "orvBackupAgent.log");
    // The line is searched without its cost, because this process runs on real time and the figure
    // varies.
    EXPECT_NE(log.find("Upload success, file:full.bak, cost:"), std::string::npos);
}

// Parts in the order the service answered them; part 1 is held back so that, when several parts
// are in flight, later parts are answered before it.
TEST_F(KivUploaderTest, PartsInFlightFollowTheSetting) {
    struct Case {
        int64_t concurrency;  // 0: the setting left at its default
        int64_t size;
    };
    // The sizes give 5, 5 and 11 parts. In the last case ten full parts are followed by one of
    // 12345 bytes, so the short final part is covered with several parts in flight.
    const Case cases[] = {{0, 100 * MiB}, {4, 100 * MiB}, {8, 200 * MiB + 12345}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.concurrency);
        const std::string key = "inflight" + std::to_string(++n) + ".bak";
        const fs::path file = tmp / key;
        WritePatternFile(file, c.size, static_cast<unsigned>(40 + n));
        // The doubled braces are literal ones for fmt. Naming the key ties the delay to this
        // case's file, and 3 s leaves the other parts time to overtake part 1.
        env.SetFaults(fmt::format(R"([{{"op":"part","key":"{}","part":1,"delay_ms":3000,"count":1}}])", key));
        // A copy, so that a setting made for one case does not reach the next and the default case
        // really runs with the default.
        orv::StartParam p = param;
        if (c.concurrency != 0) p.UploadPartConcurrency = c.concurrency;
        const auto before = env.Requests("part").size();
        FakeClock fake{kClockStart};
        orv::KivUploader up(p, fake);
        LogMark mark;
        orv::Error err = up.UploadWithRetry(file.string());
        ASSERT_FALSE(err) << err.Message();
        // No sleep means no retry, so the part requests counted below all belong to a single
        // attempt.
        EXPECT_TRUE(fake.Sleeps().empty());

        std::vector<int> order;
        const auto parts = env.Requests("part");
        for (size_t i = before; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i]["status"], 200);
            order.push_back(std::stoi(parts[i]["query"]["partNumber"].get<std::string>()));
        }
        // Division rounded up: 100 MiB gives 5, and 200 MiB + 12345 gives 11, since the remainder
        // needs a part of its own.
        const int count = static_cast<int>((c.size + orv::kUploadPartSize - 1) / orv::kUploadPartSize);
        ASSERT_EQ(static_cast<int>(order.size()), count);
        if (c.concurrency == 0) {
            // One part at a time: nothing passes the held part.
            std::vector<int> sequence(static_cast<size_t>(count));
            std::iota(sequence.begin(), sequence.end(), 1);
            EXPECT_EQ(order, sequence);
        } else {
            // Part 2 could only be answered before part 1 if both were in flight together.
            EXPECT_NE(order.front(), 1);
            // Sorting brings equal numbers together for adjacent_find. With the count already
            // checked, the absence of duplicates means no part was sent twice.
            std::vector<int> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        }
        auto stored = env.Object(bucket(), key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Crc64(*stored), FileCrc64(file));

        // One progress count for the file: it never goes down, the pieces add up to the file, and
        // the succeeded line comes last.
        const std::string head = "info\tfile:" + key + ", ";
        // last is the highest total seen so far and pieces the sum of the single reads. Both must
        // end at the file size: a read counted twice or left out would upset the sum even if the
        // totals looked right.
        int64_t last = 0, pieces = 0;
        std::vector<std::string> lines;
        for (const auto& m : mark.Messages())
            if (m.rfind(head, 0) == 0) lines.push_back(m.substr(head.size()));
        ASSERT_FALSE(lines.empty());
        for (size_t i = 0; i < lines.size(); ++i) {
            long long once = 0, consumed = 0, total = 0;
            // Three converted numbers identify a progress line. The succeeded line begins with
            // other words, converts nothing and falls to the else branch, which accepts it in last
            // place only.
            if (std::sscanf(lines[i].c_str(), "Once Read:%lld,ConsumerBytes/TotalBytes: %lld/%lld", &once, &consumed,
                            &total) == 3) {
                // Equal totals are allowed; a smaller one would mean that parts in flight report
                // out of step with the shared count.
                EXPECT_GE(consumed, last) << lines[i];
                EXPECT_EQ(total, c.size);
                last = consumed;
                pieces += once;
                EXPECT_LT(i + 1, lines.size()) << "a progress line after the last byte";
            } else {
                EXPECT_EQ(i + 1, lines.size()) << lines[i];
                EXPECT_EQ(lines[i],
                          fmt::format("Data Transfer Succeed, ConsumerBytes/TotalBytes: {}/{},100%", c.size, c.size));
            }
        }
        EXPECT_EQ(pieces, c.size);
        EXPECT_EQ(last, c.size);
    }
}

// One limit for the whole file, whatever the number of parts in flight: the bucket starts full
// with one second's worth, so 80 MiB at 20 MiB/s take at least 3 s when four parts read together
// (a limit per part would let them through four times as fast). Only the lower bound of the time
// is checked here; how close the upload comes to the limit is measured by bench/upload/rate_limit.sh.
TEST_F(KivUploaderTest, RateLimitHoldsForPartsInFlightTogether) {
    const fs::path file = tmp / "limited.bak";
    constexpr int64_t size = 4 * orv::kUploadPartSize;
    WritePatternFile(file, size, 53);
    param.UploadPartConcurrency = 4;
    param.UploadRateMBLimit = 20;
    orv::KivUploader up(param, clock);
    // Real time is needed here: the fake clock passed to the uploader cannot show how long the
    // transfer took.
    const auto start = std::chrono::steady_clock::now();
    orv::Error err = up.UploadWithRetry(file.string());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(err) << err.Message();
    const double limit = static_cast<double>(param.UploadRateMBLimit * MiB);
    // The first second's worth is free, so (80 - 20) / 20 = 3 s remain. The check below allows 5%
    // less, 2.85 s.
    const double fastest = (static_cast<double>(size) - limit) / limit;
    EXPECT_GE(secs, 0.95 * fastest) << "read faster than the limit by more than 5%";
    // Exactly four part requests: resent data would lengthen the run and could hide a limit that
    // is too loose.
    EXPECT_EQ(env.Requests("part").size(), 4u);
    auto stored = env.Object(bucket(), "limited.bak");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Crc64(*stored), FileCrc64(file));
}

// Parts finish out of order and some fail: the next attempt sends only the parts not yet done.
TEST_F(KivUploaderTest, ResumeAfterPartsFinishedOutOfOrder) {
    const fs::path file = tmp / "ooo.bak";
    // Ten parts: nine of 20 MiB and a last one of 17 MiB.
    WritePatternFile(file, 10 * orv::kUploadPartSize - 3 * MiB, 51);
    env.SetFaults(R"([{"op":"part","part":1,"delay_ms":3000,"count":1},)"
                  R"({"op":"part","part":7,"status":500,"count":1},{"op":"part","part":9,"status":500,"count":1}])");
    param.UploadPartConcurrency = 4;
    orv::KivUploader up(param, clock);
    orv::Error err = up.UploadWithRetry(file.string());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{5s});

    const auto parts = env.Requests("part");
    // Ten requests of the first attempt and two of the second. The failures of 7 and 9 did not
    // stop the first attempt from trying the rest.
    ASSERT_EQ(parts.size(), 12u);
    std::vector<int> ok = PartNumbers(200);
    // Part 1 is held for 3 s while three others may be in flight, so another part is answered
    // first.
    EXPECT_NE(ok.front(), 1);  // finished out of order
    std::sort(ok.begin(), ok.end());
    EXPECT_EQ(ok, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(PartNumbers(500), (std::vector<int>{7, 9}));
    // The second attempt: only the two failed parts.
    std::vector<int> second{std::stoi(parts[10]["query"]["partNumber"].get<std::string>()),
                            std::stoi(parts[11]["query"]["partNumber"].get<std::string>())};
    // Two parts in flight may be answered in either order, so they are sorted before comparing.
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<int>{7, 9}));
    EXPECT_EQ(parts[10]["status"], 200);
    EXPECT_EQ(parts[11]["status"], 200);
    EXPECT_EQ(env.Requests("create").size(), 1u);
    EXPECT_EQ(env.Requests("complete").size(), 1u);
    auto stored = env.Object(bucket(), "ooo.bak");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Crc64(*stored), FileCrc64(file));
}

// The process is killed while part 1 is held and the parts after it have finished: the checkpoint
// records those, and the next run sends part 1 alone.
TEST_F(KivUploaderTest, KilledWhileEarlierPartIsInFlightResumesWithIt) {
    const fs::path file = tmp / "killed.bak";
    WritePatternFile(file, 100 * MiB, 52);
    env.SetFaults(R"([{"op":"part","part":1,"delay_ms":30000,"count":1}])");
    std::vector<std::string> argv{KIV_UPLOAD_BIN, "--endpoint", env.Endpoint(), "--region", kRegion,
                                  "--ak",         kAK,          "--sk",         kSK,        "--task-id",
                                  "task-1",       "--file",     file.string(),  "--parts",  "4"};
    testsupport::ProcessOptions opts;
    opts.cwd = tmp.str();
    // The test watches the checkpoint and not the request log, because the checkpoint is what the
    // next run has to go by.
    const std::string cp = kiv::getUploadCheckpointFilePath("", file.string(), bucket(), "killed.bak");
    // The file may not exist yet or may be read while it is being written. Parsing without
    // exceptions turns both into a discarded value and so into an empty list, and the caller polls
    // again.
    auto completed = [&] {
        std::vector<int> out;
        auto j = nlohmann::json::parse(testsupport::ReadFile(cp), nullptr, false);
        if (j.is_discarded() || !j.contains("PartsInfo")) return out;
        for (const auto& p : j["PartsInfo"])
            if (p.value("IsCompleted", false)) out.push_back(p["PartNumber"].get<int>());
        return out;
    };
    {
        testsupport::Process p(argv, opts);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // With four in flight, part 1 occupies one place and parts 2 to 5 pass through the other
        // three. Waiting for the full list ensures that nothing but part 1 is missing at the kill.
        while (completed() != std::vector<int>{2, 3, 4, 5} && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(completed(), (std::vector<int>{2, 3, 4, 5}));
        p.Kill();
    }
    env.SetFaults("[]");
    const auto before = env.Requests("part").size();
    // Removes "--parts" and its value, which must therefore stay last in argv. The checkpoint has
    // to be usable under a different concurrency than the one it was written with.
    argv.resize(argv.size() - 2);  // the resumed run with the default setting
    auto res = testsupport::RunProcess(argv, opts, 120s);
    ASSERT_EQ(res.exitCode, 0) << res.err;
    // The held request of the killed run may still be logged (as dropped) when its delay ends.
    std::vector<int> sent;
    const auto parts = env.Requests("part");
    for (size_t i = before; i < parts.size(); ++i)
        if (parts[i]["status"] == 200) sent.push_back(std::stoi(parts[i]["query"]["partNumber"].get<std::string>()));
    // Exactly one successful part after the restart: 2 to 5 were taken from the checkpoint
    // although an earlier part was missing.
    EXPECT_EQ(sent, std::vector<int>{1});
    EXPECT_EQ(env.Requests("create").size(), 1u);
    auto stored = env.Object(bucket(), "killed.bak");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Crc64(*stored), FileCrc64(file));
}

TEST_F(KivUploaderTest, FileAboveTenThousandPartsGetsLargerParts) {
    // Sparse files around 10000 parts of 20 MiB. Part 2 is refused outright, which aborts every
    // attempt after part 1, so nothing near the file's size is sent or stored.
    struct Case {
        int64_t size;
        int64_t partSize;
    };
    // 10000 parts of 20 MiB hold the first size exactly. One byte more would need part 10001, so
    // the part size goes up to 21 MiB.
    const Case cases[] = {
        {10000 * orv::kUploadPartSize, orv::kUploadPartSize},
        {10000 * orv::kUploadPartSize + 1, 21 * MiB},
    };
    env.SetFaults(R"([{"op":"part","part":2,"status":403,"count":-1}])");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string key = "huge" + std::to_string(c.size) + ".bak";
        const fs::path file = tmp / key;
        MakeSparseFile(file, c.size);
        const auto before = env.Requests().size();
        FakeClock fake{kClockStart};
        orv::KivUploader up(param, fake);
        orv::Error err = up.UploadWithRetry(file.string());
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find("status code not service error"), std::string::npos) << err.Message();
        // The list is ten sleeps of 5 s, not two elements: the parentheses select the constructor
        // taking a count and a value.
        EXPECT_EQ(fake.Sleeps(), std::vector<std::chrono::nanoseconds>(10, 5s));
        std::map<std::string, int> ops;
        const auto all = env.Requests();
        for (size_t i = before; i < all.size(); ++i) {
            const auto& r = all[i];
            ++ops[r["op"].get<std::string>()];
            if (r["op"] == "part" && r["query"]["partNumber"] == "1") {
                // The declared length and the bytes received are both compared, so the part size
                // is checked as it was sent and not just as it was planned.
                EXPECT_EQ(LoggedHeader(r, "Content-Length"), std::to_string(c.partSize));
                EXPECT_EQ(r["body_bytes"], c.partSize);
                EXPECT_EQ(r["status"], 200);
            }
        }
        // Each of the ten attempts makes one create, sends parts 1 and 2 and aborts. Unlike after
        // a 500, the upload is not kept for resuming, so every attempt has to create a new one and
        // none may stay open.
        EXPECT_EQ(ops, (std::map<std::string, int>{{"create", 10}, {"part", 20}, {"abort", 10}}));
        EXPECT_EQ(env.OpenUploads(bucket()), std::vector<std::string>{});
    }
}

TEST_F(KivUploaderTest, ReadAndAppend) {
    orv::KivUploader up(param, clock);
    {
        // Reading an absent object is no error: it gives an empty text at the first try and leaves
        // no line in the log.
        LogMark mark;
        auto text = up.ReadFileContentWithRetry("orv_cmd.txt");
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
        EXPECT_TRUE(mark.Lines().empty());
    }
    // The first append finds no object and creates it; the second must keep the "A" already there.
    ASSERT_FALSE(up.AppendAgentResWithRetry("A"));
    EXPECT_EQ(env.Object(bucket(), "agent_response.txt"), "A");
    ASSERT_FALSE(up.AppendAgentResWithRetry("B"));
    EXPECT_EQ(env.Object(bucket(), "agent_response.txt"), "AB");
    auto text = up.ReadFileContentWithRetry("agent_response.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "AB");
    // Object above also reads through the server, so the uploader's own read is the last get, not
    // the first.
    auto gets = env.Requests("get");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back()["query"]["response-content-type"], "application/json");
    EXPECT_EQ(gets.back()["query"]["response-content-encoding"], "deflate");
    auto puts = env.Requests("put");
    // One put per append. The second is examined, to show that extending an existing object also
    // sends the metadata and the access setting.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(LoggedHeader(puts[1], "X-Kiv-Meta-taskId"), "task-1");
    EXPECT_EQ(LoggedHeader(puts[1], "X-Kiv-Acl"), "bucket-owner-read");
    EXPECT_TRUE(clock.Sleeps().empty());
}

// An object is read whole into memory only up to 64 MiB; a larger one is refused unread.
TEST_F(KivUploaderTest, ObjectTooLargeToHoldIsNotRead) {
    kiv::PutObjectV2Input in;
    in.Bucket = bucket();
    in.Key = "orv_cmd.txt";
    // One byte above the limit, 67108865 against 67108864, so the test pins the exact boundary. It
    // is stored with the plain client, as the uploader is the one under test.
    in.Content = std::make_shared<kiv::StringReader>(std::string(64 * MiB + 1, 'x'));
    auto put = env.Client()->PutObjectV2(kiv::Context(), in);
    ASSERT_TRUE(put) << put.error().Text();
    orv::KivUploader up(param, clock);
    auto text = up.ReadFileContentWithRetry("orv_cmd.txt");
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().Message().find("object orv_cmd.txt is larger than 67108864 bytes"), std::string::npos)
        << text.error().Message();
}

TEST_F(KivUploaderTest, RetryLoopsGiveUpAfterTenAttempts) {
    struct Case {
        const char* name;
        const char* faults;
        std::function<orv::Error(orv::KivUploader&)> run;
        std::string retryLine;  // fmt pattern with the attempt number
        std::string failLine;   // the line of each failed attempt (prefix)
    };
    const fs::path file = tmp / "x.trn";
    WritePatternFile(file, 1000, 3);
    // The rules use 403 with a count of -1, so each operation fails at every attempt and the loop
    // has to end by its own limit. All three loops are held to the same number of attempts and the
    // same wait.
    const Case cases[] = {
        {"upload", R"([{"op":"create","status":403,"count":-1}])",
         [&](orv::KivUploader& u) { return u.UploadWithRetry(file.string()); },
         "info\tUpload file failed, auto retry, file:" + file.string() + ", retryTime:{}",
         "error\tUpload file failed:kiv: request error:  Message="},
        {"read", R"([{"op":"get","status":403,"count":-1}])",
         [](orv::KivUploader& u) {
             // The read returns a text or an error. It is reduced to the error here so that the
             // three operations fit one signature.
             auto r = u.ReadFileContentWithRetry("orv_cmd.txt");
             EXPECT_FALSE(r);
             return r ? orv::Error() : r.error();
         },
         "info\tread file failed, auto retry, retryTime:{}, err:kiv: request error:  Message=",
         "info\treadFileContent Error:kiv: request error:  Message="},
        {"append", R"([{"op":"put","status":403,"count":-1}])",
         [](orv::KivUploader& u) { return u.AppendAgentResWithRetry("line\n"); },
         "info\tUpload file failed, auto retry, file:agent_response.txt, retryTime:{}",
         "error\tupload string content failed, objectKey:agent_response.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.SetFaults(c.faults);
        FakeClock fake{kClockStart};
        orv::KivUploader up(param, fake);
        LogMark mark;
        orv::Error err = c.run(up);
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find("kiv: request error:"), std::string::npos) << err.Message();
        // Ten sleeps for ten attempts: the wait also follows the last failure.
        EXPECT_EQ(fake.Sleeps(), std::vector<std::chrono::nanoseconds>(10, 5s));
        std::vector<std::string> retries, fails;
        for (auto& m : mark.Messages()) {
            // Cut before the attempt number, so that the lines of all attempts are collected
            // whatever number they carry; the number itself is checked afterwards.
            const std::string head = c.retryLine.substr(0, c.retryLine.find("{}"));
            if (m.rfind(head, 0) == 0) retries.push_back(m);
            if (m.rfind(c.failLine, 0) == 0) fails.push_back(m);
        }
        ASSERT_EQ(retries.size(), 10u);
        for (int i = 0; i < 10; ++i) {
            // Attempts are numbered from 0 to 9 in the log. fmt::runtime is needed because the
            // pattern is not known at compile time.
            EXPECT_EQ(retries[i].rfind(fmt::format(fmt::runtime(c.retryLine), i), 0), 0u) << retries[i];
        }
        EXPECT_EQ(fails.size(), 10u);
        // The total also rules out unexpected lines. Read and append log a failure and a retry
        // line per attempt, 2 * 10 = 20; an upload adds its start line, 3 * 10 = 30.
        EXPECT_EQ(mark.Lines().size(), std::string(c.name) == "upload" ? 30u : 20u);
    }
}

TEST_F(KivUploaderTest, BadTaskIdFailsBeforeAnyRequest) {
    param.TaskId = "Bad_Task";
    // The bucket is derived from the task ID once, in UploaderParam, so it must be built again
    // after the ID changes.
    param.Bucket = std::string(orv::kBucketPrefix) + param.TaskId;
    orv::KivUploader up(param, clock);
    auto r = up.ReadFileContentWithRetry("orv_cmd.txt");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("invalid bucket name, the character set is illegal"), std::string::npos);
    EXPECT_TRUE(env.Requests().empty());
    // The name is refused on the client's side, yet the error passes through the same loop as a
    // service refusal, with all ten waits.
    EXPECT_EQ(clock.Sleeps().size(), 10u);
}

// The storage's answer as the client reports it, through the one conversion into the agent's errors.
orv::Error storageAnswer(int status, const std::string& code, const std::string& message) {
    // Put together by hand, so these tests need no server. Status, code and message carry the
    // case; the remaining texts are left empty.
    kiv::KivError base;
    base.Message = message;
    kiv::RequestInfo info;
    info.StatusCode = status;
    return orv::FromStorageError(kiv::MakeError<kiv::KivServerError>(base, info, code, "", "", ""));
}

TEST(IsFileNotExist, Messages) {
    // The status alone does not decide. A 404 for a missing key counts as absent but a 404 for a
    // missing bucket does not, while a 416 for an unsatisfiable range does. An empty error is not
    // an absence either.
    EXPECT_TRUE(orv::KivUploader::IsFileNotExist(storageAnswer(404, "NoSuchKey", "The specified key does not exist.")));
    EXPECT_TRUE(
        orv::KivUploader::IsFileNotExist(storageAnswer(416, "InvalidRange", "The requested range is not satisfiable")));
    EXPECT_FALSE(
        orv::KivUploader::IsFileNotExist(storageAnswer(404, "NoSuchBucket", "The specified bucket does not exist.")));
    EXPECT_FALSE(orv::KivUploader::IsFileNotExist(orv::Error()));
}

// An absent object is known by the error's kind: a text that only reads like one is not it.
TEST(IsFileNotExist, TheKindNotTheText) {
    EXPECT_FALSE(orv::KivUploader::IsFileNotExist(orv::Error("x: The specified key does not exist., y")));
    // The reverse of the line above: the kind is enough, even with a text that says nothing about
    // a key.
    EXPECT_TRUE(orv::KivUploader::IsFileNotExist(orv::Error::OfKind(orv::ErrorKind::ObjectAbsent, "gone")));
}

TEST(ObjectKey, LastPathElement) {
    // Both separators end a directory name on whichever platform the test runs, and a bare name is
    // returned whole.
    EXPECT_EQ(orv::ObjectKeyOf("/var/backup/x.trn"), "x.trn");
    EXPECT_EQ(orv::ObjectKeyOf("C:\\backup\\dir\\x.trn"), "x.trn");
    EXPECT_EQ(orv::ObjectKeyOf("x.trn"), "x.trn");
}

}  // namespace
}  // namespace uploadtest
