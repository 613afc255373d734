// Runs the real kiv-local binary and talks HTTP to it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kiv_local_test_support.h"
#include "servers.h"
#include "temp_dir.h"

using kltest::Params;
using kltest::Req;
using kltest::Response;
using nlohmann::json;

namespace {

// Drives a live server process over HTTP and checks its answers, the files under its data
// directory and its request log. The fixture starts a server for each test in a fresh temporary
// directory, and its helpers build requests for one bucket. Multipart tests carry the upload id
// and the ETags of the parts from one answer into the next request. Fault tests write a JSON rule
// file that the running server picks up, then watch how the following answers change. A restart
// keeps the directory, so what was stored can be checked from a new process.
constexpr size_t kMiB = 1024 * 1024;
const std::string kBucket = "bkt-one";

class KivLocalTest : public ::testing::Test {
protected:
    // A fatal failure while starting makes GoogleTest skip the test body, so no test runs against
    // a server that did not come up.
    void SetUp() override { StartServer(); }

    // Returns void because ASSERT_TRUE needs that. The port is copied into client_ after each
    // start, so the helpers reach the process now running even if its port differs from the one
    // before a restart.
    void StartServer() {
        ASSERT_TRUE(server_.Start()) << "kiv-local did not start: " << server_.err();
        client_.port = static_cast<uint16_t>(server_.port());
    }

    // Keeps dir_, client_ and server_, so the new process opens the same data directory. A failed
    // assertion inside StartServer returns from StartServer only; the calling test goes on and its
    // later requests fail.
    void Restart() {
        server_.Stop();
        StartServer();
    }

    std::filesystem::path FaultsPath() const { return server_.faultsFile(); }
    std::filesystem::path LogPath() const { return server_.requestLog(); }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next request goes out. Opening truncates the file, so new rules replace the
    // earlier ones instead of adding to them.
    void WriteFaults(const json& rules) { std::ofstream(FaultsPath()) << rules.dump(); }

    // hasBody is set whatever the length, so that a zero-length write such as empty.csv is still
    // marked as carrying a body.
    Response Put(const std::string& key, const std::string& body, Params headers = {}) {
        Req s;
        s.method = "PUT";
        s.bucket = kBucket;
        s.key = key;
        s.body = body;
        s.hasBody = true;
        s.headers = std::move(headers);
        return client_.Do(s);
    }

    // The method is left at the default of Req, which must stay a GET for this helper to read
    // anything.
    Response Get(const std::string& key, Params headers = {}, Params query = {}) {
        Req s;
        s.bucket = kBucket;
        s.key = key;
        s.headers = std::move(headers);
        s.query = std::move(query);
        return client_.Do(s);
    }

    // Returns the upload id, or an empty string after recording a failure. An ASSERT cannot be
    // used in a function that returns a value, so a caller that cannot go on without the id has to
    // check for empty itself. The metadata and content type sent here are what
    // MultipartUploadWithCrc expects on the finished object.
    std::string CreateUpload(const std::string& key) {
        Req s;
        s.method = "POST";
        s.bucket = kBucket;
        s.key = key;
        s.query = {{"uploads", ""}};
        s.headers = {{"X-Kiv-Meta-Taskid", "t-1"}, {"Content-Type", "application/x-trash"}};
        Response r = client_.Do(s);
        EXPECT_EQ(r.status, 200) << r.body;
        // With false as the third argument, parse returns a discarded value instead of throwing,
        // so an answer that is not JSON ends as a test failure showing the body.
        json j = json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.contains("UploadId")) {
            ADD_FAILURE() << "no UploadId in " << r.body;
            return {};
        }
        return j["UploadId"].get<std::string>();
    }

    // The number is sent unchecked, so that tests can pass 0 or 10001 and see the server refuse
    // it.
    Response UploadPart(const std::string& key, const std::string& uploadId, int number, const std::string& body) {
        Req s;
        s.method = "PUT";
        s.bucket = kBucket;
        s.key = key;
        s.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
        s.body = body;
        s.hasBody = true;
        return client_.Do(s);
    }

    // Expects an array of objects with PartNumber and ETag and sends it in the order given.
    // Nothing is sorted or checked here, which lets tests send swapped, unknown or empty lists.
    Response Complete(const std::string& key, const std::string& uploadId, const json& parts) {
        Req s;
        s.method = "POST";
        s.bucket = kBucket;
        s.key = key;
        s.query = {{"uploadId", uploadId}};
        s.body = json{{"Parts", parts}}.dump();
        s.hasBody = true;
        return client_.Do(s);
    }

    Response Abort(const std::string& key, const std::string& uploadId) {
        Req s;
        s.method = "DELETE";
        s.bucket = kBucket;
        s.key = key;
        s.query = {{"uploadId", uploadId}};
        return client_.Do(s);
    }

    // Declared before server_, so the directory exists when the server takes its path. Members are
    // destroyed in reverse order, so the directory object also outlives the server object.
    testsupport::TempDir dir_{"kiv-local-test"};
    // Must also come before server_, whose options read the keys and the region from it. Both
    // sides then share one set of credentials.
    kltest::Client client_;
    // The second bucket lets VirtualHostedAddressing show that an object stored in one bucket is
    // not found through another.
    testsupport::KivLocalServer server_{dir_.path(),
                                        testsupport::KivLocalServer::Options{.buckets = {kBucket, "bkt-two"},
                                                                             .ak = client_.ak,
                                                                             .sk = client_.sk,
                                                                             .region = client_.region,
                                                                             .noAuth = false,
                                                                             .extraArgs = {}}};
};

// Checks a refusal: status, the six keys of the error body, and that the body and headers agree.
void ExpectError(const Response& r, long status, const std::string& code, const std::string& message = {}) {
    EXPECT_EQ(r.status, status) << r.body;
    json j = json::parse(r.body, nullptr, false);
    // Returns from this helper only, so the calling test carries on. It also keeps the lookups
    // below from running on a discarded value, where they would throw or abort.
    ASSERT_FALSE(j.is_discarded()) << r.body;
    for (const char* k : {"Code", "Message", "RequestId", "HostId", "Resource", "EC"})
        EXPECT_TRUE(j.contains(k) && j[k].is_string()) << "missing " << k << " in " << r.body;
    EXPECT_EQ(j.value("Code", ""), code);
    // An empty message means the text is not compared. Otherwise it is enough that the answer
    // contains it.
    if (!message.empty()) {
        EXPECT_NE(j.value("Message", "").find(message), std::string::npos) << r.body;
    }
    // Both sides give an empty string for something absent, so a missing key and a missing header
    // would agree here. The loop above has already reported a missing key.
    EXPECT_EQ(j.value("RequestId", ""), r.Header("x-kiv-request-id"));
    EXPECT_EQ(j.value("EC", ""), r.Header("x-kiv-ec"));
    EXPECT_EQ(r.Header("content-type"), "application/json");
}

TEST_F(KivLocalTest, SignatureChecks) {
    struct Case {
        const char* name;
        // Runs after the request and a copy of the client are filled in with valid values, so each
        // case states only what it spoils.
        std::function<void(Req&, kltest::Client&)> change;
        long status;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"correctly signed", [](Req&, kltest::Client&) {}, 200, ""},
        {"tampered signature", [](Req& s, kltest::Client&) { s.tamperSignature = true; }, 403, "SignatureDoesNotMatch"},
        {"other secret", [](Req& s, kltest::Client&) { s.sk = "not-the-secret"; }, 403, "SignatureDoesNotMatch"},
        {"header changed after signing",
         [](Req& s, kltest::Client&) {
             // Late headers are put in after the signature is made. This one replaces the
             // text/plain that was signed, so the signature computed by the server no longer fits.
             s.lateHeaders = {{"Content-Type", "text/html"}};
         },
         403, "SignatureDoesNotMatch"},
        {"unsigned x-kiv header",
         [](Req& s, kltest::Client&) {
             // Here the header is new rather than changed. The signature does not cover it, and
             // that has its own refusal code, AccessDenied instead of SignatureDoesNotMatch.
             s.lateHeaders = {{"X-Kiv-Acl", "public-read"}};
         },
         403, "AccessDenied"},
        {"other region in scope", [](Req& s, kltest::Client&) { s.region = "other-region-9"; }, 403,
         "AuthorizationHeaderMalformed"},
        {"other access key", [](Req&, kltest::Client& c) { c.ak = "AKOTHER"; }, 403, "InvalidAccessKeyId"},
        {"date an hour old", [](Req& s, kltest::Client&) { s.when = std::time(nullptr) - 3600; }, 403,
         "RequestTimeTooSkewed"},
        {"unsigned", [](Req& s, kltest::Client&) { s.sign = false; }, 403, "AccessDenied"},
        {"absent bucket", [](Req& s, kltest::Client&) { s.bucket = "no-such-bucket"; }, 404, "NoSuchBucket"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Req s;
        s.method = "PUT";
        s.bucket = kBucket;
        // Each case writes its own key, sig-0.txt, sig-1.txt and so on, so the object stored by
        // the accepted case cannot disturb the 404 check of a later one.
        s.key = "sig-" + std::to_string(i++) + ".txt";
        s.body = "payload";
        s.headers = {{"Content-Type", "text/plain"}, {"X-Kiv-Meta-Taskid", "t 1"}};
        // A copy, because one case edits the client itself. client_ has to stay valid for the
        // reads that look at the outcome.
        kltest::Client client = client_;
        c.change(s, client);
        Response r = client.Do(s);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(Get(s.key).body, "payload");
            continue;
        }
        ExpectError(r, c.status, c.code);
        if (c.code == "NoSuchBucket") {
            EXPECT_EQ(json::parse(r.body).value("Message", ""), "The specified bucket does not exist.");
        }
        // Nothing was stored by a refused write.
        EXPECT_EQ(Get(s.key).status, 404);
    }
}

TEST_F(KivLocalTest, PutGetRangeAndMissingKey) {
    const std::string key = "db1_20250102_LOG.trn";
    const std::string data = kltest::RandomBytes(300000, 1);
    Response put = Put(key, data,
                       {{"Content-Type", "binary/octet-stream"},
                        {"X-Kiv-Acl", "bucket-owner-read"},
                        {"X-Kiv-Storage-Class", "STANDARD"},
                        {"X-Kiv-Forbid-Overwrite", "false"},
                        {"X-Kiv-Meta-Taskid", "task-42"},
                        {"X-Kiv-Meta-Region", "test-region-1"}});
    ASSERT_EQ(put.status, 200) << put.body;
    // The header carries the CRC as a decimal number in text, so the computed value is turned into
    // a string before comparing.
    const std::string crc = std::to_string(kltest::Crc64(data));
    EXPECT_EQ(put.Header("x-kiv-hash-crc64ecma"), crc);
    EXPECT_FALSE(put.Header("etag").empty());
    EXPECT_FALSE(put.Header("x-kiv-request-id").empty());

    Response get = Get(key);
    ASSERT_EQ(get.status, 200);
    // EXPECT_TRUE reports only that the bodies differ, while EXPECT_EQ would print both
    // 300000-byte strings on a failure.
    EXPECT_TRUE(get.body == data);
    EXPECT_EQ(get.Header("x-kiv-hash-crc64ecma"), crc);
    EXPECT_EQ(get.Header("x-kiv-meta-taskid"), "task-42");
    EXPECT_EQ(get.Header("x-kiv-meta-region"), "test-region-1");
    EXPECT_EQ(get.Header("x-kiv-storage-class"), "STANDARD");
    EXPECT_EQ(get.Header("content-type"), "binary/octet-stream");
    EXPECT_EQ(get.Header("etag"), put.Header("etag"));

    struct RangeCase {
        std::string range;
        // Both are inclusive offsets, as in Content-Range, hence the + 1 when the expected slice
        // is cut: 0 to 99 is 100 bytes.
        size_t first, last;
    };
    const size_t n = data.size();
    // With n = 300000, "bytes=-10" means the last ten bytes, 299990 to 299999. An end beyond the
    // object is cut back to 299999 and still answered with 206.
    for (const auto& c : std::vector<RangeCase>{{"bytes=0-99", 0, 99},
                                                {"bytes=1000-", 1000, n - 1},
                                                {"bytes=-10", n - 10, n - 1},
                                                {"bytes=299990-999999999", 299990, n - 1},
                                                {"bytes=5-5", 5, 5}}) {
        SCOPED_TRACE(c.range);
        Response r = Get(key, {{"Range", c.range}});
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == data.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(r.Header("content-range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(n));
        EXPECT_EQ(r.Header("x-kiv-hash-crc64ecma"), crc);  // the whole object's CRC
    }
    // A range is refused when it selects no byte of the object: 300000 is one past the last
    // offset, and a suffix of zero bytes is empty.
    for (const std::string range : {"bytes=300000-", "bytes=300000-300010", "bytes=-0"}) {
        SCOPED_TRACE(range);
        Response r = Get(key, {{"Range", range}});
        ExpectError(r, 416, "InvalidRange", "The requested range is not satisfiable");
        EXPECT_EQ(r.Header("content-range"), "bytes */300000");
    }

    Response missing = Get("absent.txt");
    ExpectError(missing, 404, "NoSuchKey", "The specified key does not exist");
    EXPECT_EQ(json::parse(missing.body).value("Resource", ""), "/bkt-one/absent.txt");
    // A range on an absent key is a missing key, not a bad range.
    ExpectError(Get("absent.txt", {{"Range", "bytes=0-10"}}), 404, "NoSuchKey", "The specified key does not exist");
}

TEST_F(KivLocalTest, WritingAnExistingKeyReplacesItAndEmptyObjectsWork) {
    ASSERT_EQ(Put("agent_response.txt", "first line, rather long\n").status, 200);
    ASSERT_EQ(Put("agent_response.txt", "second\n").status, 200);
    Response r = Get("agent_response.txt");
    EXPECT_EQ(r.body, "second\n");
    EXPECT_EQ(r.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64("second\n")));
    // Only the current version's bytes remain on disk.
    size_t dataFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "data" / kBucket / "objects"))
        dataFiles += e.path().extension() == ".data";
    // The count covers the whole bucket and not just this key, so it has to be taken before
    // empty.csv is written.
    EXPECT_EQ(dataFiles, 1u);

    ASSERT_EQ(Put("empty.csv", "").status, 200);
    Response empty = Get("empty.csv");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.Header("x-kiv-hash-crc64ecma"), "0");
    // Offset 0 is already past the end of an empty object, so even the smallest range cannot be
    // met.
    ExpectError(Get("empty.csv", {{"Range", "bytes=0-0"}}), 416, "InvalidRange");

    // Forbidding an overwrite refuses a write to an existing key.
    Response forbid = Put("empty.csv", "x", {{"X-Kiv-Forbid-Overwrite", "true"}});
    ExpectError(forbid, 409, "FileAlreadyExists");

    // Response overrides asked for in the query.
    Response typed = Get("agent_response.txt", {},
                         {{"response-content-type", "application/json"}, {"response-content-encoding", "deflate"}});
    EXPECT_EQ(typed.Header("content-type"), "application/json");
    EXPECT_EQ(typed.Header("content-encoding"), "deflate");
}

TEST_F(KivLocalTest, MultipartUploadWithCrc) {
    const std::string key = "db1_FULL.bak";
    // The first part has the agent's part size and takes the overlapped receive path.
    const std::string p1 = kltest::RandomBytes(20 * kMiB, 2), p2 = kltest::RandomBytes(5 * kMiB, 3),
                      p3 = kltest::RandomBytes(12345, 4);
    std::string id = CreateUpload(key);
    ASSERT_FALSE(id.empty());

    json parts = json::array();
    int number = 0;
    for (const std::string* p : {&p1, &p2, &p3}) {
        // Part numbers start at 1, so the counter is raised before it is used.
        ++number;
        Response r = UploadPart(key, id, number, *p);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(*p)));
        ASSERT_FALSE(r.Header("etag").empty());
        parts.push_back({{"PartNumber", number}, {"ETag", r.Header("etag")}});
    }
    // A part sent again replaces the earlier one.
    Response again = UploadPart(key, id, 3, p3);
    ASSERT_EQ(again.status, 200);

    // None of the refused completions below may consume the upload, since the same id is completed
    // with the correct list afterwards.
    json swapped = parts;
    // The numbers now run 2, 1, 3. Each entry is right on its own, and only the order is wrong.
    std::swap(swapped[0], swapped[1]);
    ExpectError(Complete(key, id, swapped), 400, "InvalidPartOrder");
    json badTag = parts;
    // Index 1 is part 2. The tag is quoted like a real one but is not the tag that part was given.
    badTag[1]["ETag"] = "\"0000000000000000\"";
    ExpectError(Complete(key, id, badTag), 400, "InvalidPart");
    json unknown = parts;
    // Part 9 was not uploaded. The numbers 1, 2, 3, 9 still ascend, so the refusal comes from the
    // unknown part and not from the order.
    unknown.push_back({{"PartNumber", 9}, {"ETag", parts[0]["ETag"]}});
    ExpectError(Complete(key, id, unknown), 400, "InvalidPart");
    ExpectError(Complete(key, id, json::array()), 400, "InvalidArgument", "You must specify at least one part");

    // The list still carries the ETag from the first sending of part 3, so this also needs
    // identical bytes to be given the same ETag when they are sent again.
    Response done = Complete(key, id, parts);
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string whole = p1 + p2 + p3;
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(whole)));
    json body = json::parse(done.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << done.body;
    EXPECT_EQ(body.value("Key", ""), key);
    EXPECT_EQ(body.value("ETag", ""), done.Header("etag"));

    Response get = Get(key);
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == whole) << "object differs from its parts";
    EXPECT_EQ(get.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(whole)));
    EXPECT_EQ(get.Header("x-kiv-meta-taskid"), "t-1");  // metadata given at create
    EXPECT_EQ(get.Header("content-type"), "application/x-trash");

    // The upload is gone once completed.
    ExpectError(UploadPart(key, id, 4, "late"), 404, "NoSuchUpload");
    ExpectError(Complete(key, id, parts), 404, "NoSuchUpload");
}

TEST_F(KivLocalTest, PartsSentConcurrently) {
    const std::string key = "parallel.bak";
    std::string id = CreateUpload(key);
    ASSERT_FALSE(id.empty());
    constexpr int kParts = 8;
    std::vector<std::string> bodies;
    // Every part differs in length and seed, so a part stored under the wrong number would change
    // the CRC of the whole. The smallest is 5 MiB, the least allowed for a part that is not the
    // last.
    for (int i = 0; i < kParts; ++i) bodies.push_back(kltest::RandomBytes(5 * kMiB + 1000 * i, 100 + i));
    // Sized before the threads start, so each one assigns to existing elements and the vector is
    // not reallocated while they run.
    std::vector<Response> answers(kParts);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            // Each worker takes every fourth index: worker 1 sends indexes 1 and 5, which are
            // parts 2 and 6. No element is written by two threads, so no lock is needed here. All
            // of them use client_ at once, so its Do has to allow concurrent calls.
            for (int i = w; i < kParts; i += 4) answers[i] = UploadPart(key, id, i + 1, bodies[i]);
        });
    // Joining must come before the answers are read below, or the reads would race with the
    // workers.
    for (auto& t : workers) t.join();
    json parts = json::array();
    std::string whole;
    for (int i = 0; i < kParts; ++i) {
        ASSERT_EQ(answers[i].status, 200) << i;
        EXPECT_EQ(answers[i].Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(bodies[i])));
        parts.push_back({{"PartNumber", i + 1}, {"ETag", answers[i].Header("etag")}});
        whole += bodies[i];
    }
    Response done = Complete(key, id, parts);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(whole)));
    EXPECT_TRUE(Get(key).body == whole);
}

TEST_F(KivLocalTest, MultipartRefusalsAndAbort) {
    const std::string key = "db2_FULL.bak";
    std::string id = CreateUpload(key);
    ASSERT_FALSE(id.empty());
    // Both small parts are accepted at this point. The size rule can be applied only on
    // completion, when it is known which part is the last.
    Response a = UploadPart(key, id, 1, "small first part");
    Response b = UploadPart(key, id, 2, "last part");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    // Every part but the last must be at least 5 MiB.
    ExpectError(
        Complete(key, id,
                 {{{"PartNumber", 1}, {"ETag", a.Header("etag")}}, {{"PartNumber", 2}, {"ETag", b.Header("etag")}}}),
        400, "EntityTooSmall");

    // Zero and 10001 lie outside the allowed part numbers. The two requests after them use an id
    // that does not exist and a real id with a different key, which shows that an upload is looked
    // up by id and key together.
    ExpectError(UploadPart(key, id, 0, "x"), 400, "InvalidArgument");
    ExpectError(UploadPart(key, id, 10001, "x"), 400, "InvalidArgument");
    ExpectError(UploadPart(key, "0123456789abcdef0123456789abcdef", 1, "x"), 404, "NoSuchUpload");
    ExpectError(UploadPart("other-key.bak", id, 1, "x"), 404, "NoSuchUpload");

    // The refusals above must have left the upload open for this to succeed. The second abort then
    // finds nothing.
    Response abort = Abort(key, id);
    EXPECT_EQ(abort.status, 204);
    EXPECT_EQ(abort.body, "");
    EXPECT_FALSE(abort.Header("x-kiv-request-id").empty());
    ExpectError(Abort(key, id), 404, "NoSuchUpload");
    ExpectError(UploadPart(key, id, 3, "x"), 404, "NoSuchUpload");
    EXPECT_EQ(Get(key).status, 404);
    // Shows that the abort removed the stored parts as well as the record of the upload. It can
    // ask for an empty directory because the test has no other upload open.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "data" / kBucket / "uploads"));
}

TEST_F(KivLocalTest, ObjectsAndUploadsSurviveRestart) {
    const std::string data = kltest::RandomBytes(200000, 5);
    ASSERT_EQ(Put("kept.bak", data).status, 200);
    std::string id = CreateUpload("resumed.bak");
    const std::string p1 = kltest::RandomBytes(5 * kMiB, 6);
    Response part1 = UploadPart("resumed.bak", id, 1, p1);
    ASSERT_EQ(part1.status, 200);

    // Placed between the two parts, so the new process has to learn of the upload and of part 1
    // from the disk alone, and still accept the ETag handed out before the restart.
    Restart();

    Response get = Get("kept.bak");
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == data);
    EXPECT_EQ(get.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(data)));
    Response part2 = UploadPart("resumed.bak", id, 2, "tail");
    ASSERT_EQ(part2.status, 200);
    // Joins a part stored by the old process with one stored by the new. "tail" may be four bytes
    // long because it is the last part.
    Response done = Complete(
        "resumed.bak", id,
        {{{"PartNumber", 1}, {"ETag", part1.Header("etag")}}, {{"PartNumber", 2}, {"ETag", part2.Header("etag")}}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(p1 + "tail")));
}

// What the objects directory holds: ".data" files and ".parts" directories with their entries.
std::map<std::string, std::vector<std::string>> ObjectStorage(const std::filesystem::path& objects) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator(objects)) {
        const std::string ext = e.path().extension().string();
        // Other entries of the directory are left out, so callers compare the stored object data
        // only.
        if (ext != ".data" && ext != ".parts") continue;
        // Looking up the key creates it, so a .parts directory without entries still appears in
        // the result, with an empty list.
        auto& entries = out[ext];
        // The names in several .parts directories go into one list, which does not say how many
        // directories there were.
        if (e.is_directory())
            for (const auto& f : std::filesystem::directory_iterator(e.path()))
                entries.push_back(f.path().filename().string());
        else
            entries.push_back(e.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before being compared with
    // fixed lists. The order is that of text: part-10.data would come before part-2.data.
    for (auto& [ext, entries] : out) std::sort(entries.begin(), entries.end());
    return out;
}

TEST_F(KivLocalTest, MultipartObjectIsReadAcrossItsPartFiles) {
    const std::string key = "joined.bak";
    const std::filesystem::path objects = dir_.path() / "data" / kBucket / "objects";
    // The 3 extra bytes put the boundary between the stored files at offset 5242883, away from a
    // round block size.
    const std::string p1 = kltest::RandomBytes(5 * kMiB + 3, 21), p2 = kltest::RandomBytes(5 * kMiB, 22),
                      p3 = kltest::RandomBytes(1000, 23);
    std::string id = CreateUpload(key);
    ASSERT_FALSE(id.empty());
    std::vector<std::string> tags;
    int number = 0;
    for (const std::string* p : {&p1, &p2, &p3}) {
        Response r = UploadPart(key, id, ++number, *p);
        ASSERT_EQ(r.status, 200) << r.body;
        tags.push_back(r.Header("etag"));
    }
    // Part 2 is left out: the object is parts 1 and 3, and part 2's file does not stay behind.
    Response done = Complete(key, id, {{{"PartNumber", 1}, {"ETag", tags[0]}}, {{"PartNumber", 3}, {"ETag", tags[2]}}});
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string whole = p1 + p3;
    const std::string crc = std::to_string(kltest::Crc64(whole));
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), crc);
    // The stored names keep the uploaded part numbers: after leaving out part 2, the second file
    // is still part-3.data and is not renumbered.
    const std::map<std::string, std::vector<std::string>> stored{{".parts", {"part-1.data", "part-3.data"}}};
    EXPECT_EQ(ObjectStorage(objects), stored);

    const uint64_t b = p1.size();  // first byte of the second file
    // The first case asks for bytes 5242873 to 5242892, ten from each file. The suffix of 1500 is
    // longer than the 1000 bytes of the second file, so its first 500 come from the end of the
    // first.
    struct Case {
        std::string range;
        uint64_t first, last;
    } cases[] = {
        {"bytes=" + std::to_string(b - 10) + "-" + std::to_string(b + 9), b - 10, b + 9},  // spans the boundary
        {"bytes=" + std::to_string(b - 1) + "-" + std::to_string(b), b - 1, b},            // last and first byte
        {"bytes=" + std::to_string(b) + "-", b, whole.size() - 1},                         // second file only
        {"bytes=0-" + std::to_string(b - 1), 0, b - 1},                                    // first file only
        {"bytes=-1500", whole.size() - 1500, whole.size() - 1},                            // suffix across
        {"bytes=5-", 5, whole.size() - 1},
    };
    // Called before and after the restart, so an object opened again from disk must give the same
    // bytes, CRC and ETag as the one just completed. It uses client_ through the fixture and so
    // follows a change of port.
    auto checkReads = [&] {
        Response all = Get(key);
        EXPECT_EQ(all.status, 200);
        EXPECT_TRUE(all.body == whole) << "object differs from its parts";
        EXPECT_EQ(all.Header("x-kiv-hash-crc64ecma"), crc);
        EXPECT_EQ(all.Header("etag"), done.Header("etag"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.range);
            Response r = Get(key, {{"Range", c.range}});
            EXPECT_EQ(r.status, 206);
            EXPECT_TRUE(r.body == whole.substr(c.first, c.last - c.first + 1));
            EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                     "/" + std::to_string(whole.size()));
        }
        // A HEAD answer has no body, so the size can be seen only in content-length. It has to be
        // the sum over both part files, 5243883 bytes.
        Req head;
        head.method = "HEAD";
        head.bucket = kBucket;
        head.key = key;
        Response h = client_.Do(head);
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.Header("content-length"), std::to_string(whole.size()));
        EXPECT_EQ(h.Header("x-kiv-hash-crc64ecma"), crc);
    };
    checkReads();
    Restart();
    checkReads();

    Req del;
    del.method = "DELETE";
    del.bucket = kBucket;
    del.key = key;
    EXPECT_EQ(client_.Do(del).status, 204);
    EXPECT_EQ(Get(key).status, 404);
    // Looks at everything in the directory and not just the data, so any other file left over from
    // the object fails the test too.
    EXPECT_TRUE(std::filesystem::is_empty(objects)) << "the part files outlive their object";
}

TEST_F(KivLocalTest, MultipartAndSingleWritesReplaceEachOther) {
    const std::string key = "swap.bak";
    const std::filesystem::path objects = dir_.path() / "data" / kBucket / "objects";
    ASSERT_EQ(Put(key, "a single write").status, 200);

    const std::string p1 = kltest::RandomBytes(5 * kMiB, 31), p2 = kltest::RandomBytes(777, 32);
    std::string id = CreateUpload(key);
    ASSERT_FALSE(id.empty());
    Response a = UploadPart(key, id, 1, p1), b = UploadPart(key, id, 2, p2);
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    ASSERT_EQ(
        Complete(key, id,
                 {{{"PartNumber", 1}, {"ETag", a.Header("etag")}}, {{"PartNumber", 2}, {"ETag", b.Header("etag")}}})
            .status,
        200);
    EXPECT_TRUE(Get(key).body == p1 + p2);
    auto stored = ObjectStorage(objects);
    // count does not add a missing key, unlike the square brackets in the next check, which would
    // insert an empty list.
    EXPECT_EQ(stored.count(".data"), 0u) << "the replaced single write is still in the objects directory";
    EXPECT_EQ(stored[".parts"], (std::vector<std::string>{"part-1.data", "part-2.data"}));

    // A second multipart object over the first leaves only its own parts.
    std::string id2 = CreateUpload(key);
    // This part is both the first and the last, so its 14 bytes pass the minimum size rule.
    Response c = UploadPart(key, id2, 1, "short and only");
    ASSERT_EQ(c.status, 200);
    ASSERT_EQ(Complete(key, id2, {{{"PartNumber", 1}, {"ETag", c.Header("etag")}}}).status, 200);
    EXPECT_EQ(Get(key).body, "short and only");
    // Directories are counted here because ObjectStorage merges their entries and could not tell
    // one directory from two.
    size_t partDirs = 0;
    for (const auto& e : std::filesystem::directory_iterator(objects)) partDirs += e.path().extension() == ".parts";
    EXPECT_EQ(partDirs, 1u);

    ASSERT_EQ(Put(key, "written again").status, 200);
    Response get = Get(key);
    EXPECT_EQ(get.body, "written again");
    EXPECT_EQ(get.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64("written again")));
    stored = ObjectStorage(objects);
    EXPECT_EQ(stored.count(".parts"), 0u) << "the replaced multipart object is still in the objects directory";
    EXPECT_EQ(stored[".data"].size(), 1u);
    // Forbidding an overwrite applies to a multipart object as to any other.
    std::string id3 = CreateUpload("other.bak");
    Response d = UploadPart("other.bak", id3, 1, "x");
    ASSERT_EQ(Complete("other.bak", id3, {{{"PartNumber", 1}, {"ETag", d.Header("etag")}}}).status, 200);
    ExpectError(Put("other.bak", "y", {{"X-Kiv-Forbid-Overwrite", "true"}}), 409, "FileAlreadyExists");
    EXPECT_EQ(Get("other.bak").body, "x");
}

TEST_F(KivLocalTest, KeysThatAreNotUtf8) {
    // Keys are bytes: a name in a legacy single-byte encoding is stored, listed in answers and
    // found again after a restart like any other.
    const std::string single = "caf\xe9.bak", multi = "r\xe9sum\xe9\xff.trn";
    ASSERT_EQ(Put(single, "one").status, 200);
    const std::string id = CreateUpload(multi);
    ASSERT_FALSE(id.empty());
    Response part = UploadPart(multi, id, 1, "two");
    ASSERT_EQ(part.status, 200) << part.body;
    // The keys differ only in the byte ff against fe. If bytes that are not UTF-8 were all
    // replaced by one substitute, the two would become the same key and this abort would succeed.
    ExpectError(Abort("r\xe9sum\xe9\xfe.trn", id), 404, "NoSuchUpload");  // another key, another upload
    Restart();
    Response done = Complete(multi, id, {{{"PartNumber", 1}, {"ETag", part.Header("etag")}}});
    EXPECT_EQ(done.status, 200) << done.body;
    // The answer names the key, and the parser rejects text that is not valid UTF-8, so copying
    // the raw key bytes into the JSON would fail here.
    EXPECT_FALSE(json::parse(done.body, nullptr, false).is_discarded()) << done.body;
    EXPECT_EQ(Get(single).body, "one");
    EXPECT_EQ(Get(multi).body, "two");
    // The same distinction for a single write, read after the restart: e8 is asked for where e9
    // was stored.
    ExpectError(Get("caf\xe8.bak"), 404, "NoSuchKey");
}

TEST_F(KivLocalTest, FaultStatusWithRetryAfterIsAppliedCountTimes) {
    // The rule must be used up by matching requests only. If the upload of part 1 took one of the
    // two uses, the second 503 below would be missing.
    WriteFaults(json::array({{{"op", "part"}, {"part", 2}, {"status", 503}, {"retry_after", 5}, {"count", 2}}}));
    std::string id = CreateUpload("f.bak");
    EXPECT_EQ(UploadPart("f.bak", id, 1, "one").status, 200);  // other part numbers pass
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Response r = UploadPart("f.bak", id, 2, "two");
        ExpectError(r, 503, "ServiceUnavailable");
        EXPECT_EQ(r.Header("retry-after"), "5");
    }
    Response third = UploadPart("f.bak", id, 2, "two");
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(third.Header("retry-after"), "");
}

TEST_F(KivLocalTest, FaultRulesMatchByMethodOperationAndKey) {
    // A count of -1 does not run out. The other two rules give no count and apply once, which the
    // last abort of this test relies on.
    WriteFaults(json::array({{{"method", "GET"}, {"op", "get"}, {"key", "a.txt"}, {"status", 429}, {"count", -1}},
                             {{"op", "abort"}, {"status", 200}},
                             {{"op", "complete"}, {"status", 500}, {"code", "InternalError"}, {"message", "boom"}}}));
    ASSERT_EQ(Put("a.txt", "a").status, 200);
    ASSERT_EQ(Put("b.txt", "b").status, 200);
    for (int i = 0; i < 3; ++i) ExpectError(Get("a.txt"), 429, "TooManyRequests");  // unlimited count
    EXPECT_EQ(Get("b.txt").status, 200);
    std::string id = CreateUpload("c.bak");
    Response abort = Abort("c.bak", id);
    // A real abort answers 204, so the 200 shows that the rule replied in its place.
    EXPECT_EQ(abort.status, 200);  // answered by the rule, upload untouched
    Response part = UploadPart("c.bak", id, 1, "x");
    EXPECT_EQ(part.status, 200);
    ExpectError(Complete("c.bak", id, {{{"PartNumber", 1}, {"ETag", part.Header("etag")}}}), 500, "InternalError",
                "boom");
    // Succeeds only if the upload survived both the answered abort and the failed completion, and
    // if the abort rule is spent.
    EXPECT_EQ(Abort("c.bak", id).status, 204);

    // A broken rule file is reported, not ignored.
    std::ofstream(FaultsPath()) << R"([{"op": "put", "stauts": 500}])";
    // The misspelt field name has to stay as it is, because the error must quote it. The write
    // itself is well formed and fails only because of the rule file.
    ExpectError(Put("d.txt", "d"), 500, "InternalError", "unknown field \"stauts\"");
}

TEST_F(KivLocalTest, FaultClosesConnectionAfterBodyBytes) {
    WriteFaults(json::array({{{"op", "put"}, {"close_after_bytes", 1000}}}));
    const std::string data = kltest::RandomBytes(100000, 7);
    Response cut = Put("cut.bin", data);
    // The connection ends without an answer, so the failure shows in the transport result and not
    // in an HTTP status.
    EXPECT_NE(cut.curlCode, CURLE_OK);
    EXPECT_NE(cut.status, 200);
    EXPECT_EQ(Get("cut.bin").status, 404);        // the interrupted write stored nothing
    ASSERT_EQ(Put("cut.bin", data).status, 200);  // the rule's single use is spent

    // On a read, the response body stops after N bytes.
    WriteFaults(json::array({{{"op", "get"}, {"close_after_bytes", 100}}}));
    Response partial = Get("cut.bin");
    // libcurl gives this code when a transfer ends before the announced length has arrived, so the
    // server still has to announce the full size before it stops after 100 bytes.
    EXPECT_EQ(partial.curlCode, CURLE_PARTIAL_FILE);
    EXPECT_TRUE(partial.body == data.substr(0, 100)) << partial.body.size() << " bytes";
    EXPECT_EQ(Get("cut.bin").body.size(), data.size());

    auto lines = kltest::ReadLines(LogPath());
    ASSERT_FALSE(lines.empty());
    json first = json::parse(lines.front());
    // Status 0 marks a request that got no answer, and body_bytes counts what was read before the
    // cut, 1000 of 100000. The first line is the interrupted write because the log starts out
    // empty in each test's own directory.
    EXPECT_EQ(first["status"], 0);
    EXPECT_EQ(first["body_bytes"], 1000);
}

TEST_F(KivLocalTest, FaultWrongCrcAndDelay) {
    // wrong_crc yields some value other than the right one, while crc puts the given text in the
    // header as it stands, even when it is not a number.
    WriteFaults(json::array(
        {{{"op", "put"}, {"wrong_crc", true}}, {{"op", "part"}, {"crc", "abc"}}, {{"op", "get"}, {"delay_ms", 300}}}));
    const std::string data = "crc checked text";
    Response put = Put("w.txt", data);
    ASSERT_EQ(put.status, 200);
    EXPECT_NE(put.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(data)));
    EXPECT_FALSE(put.Header("x-kiv-hash-crc64ecma").empty());
    std::string id = CreateUpload("w.bak");
    EXPECT_EQ(UploadPart("w.bak", id, 1, "x").Header("x-kiv-hash-crc64ecma"), "abc");

    // Only a lower bound is checked, since a busy machine can make the answer later than the delay
    // but not earlier. The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    Response get = Get("w.txt");  // the stored bytes and their CRC are untouched
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(get.body, data);
    EXPECT_EQ(get.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(data)));
}

TEST_F(KivLocalTest, FaultDropsAnswerHeaders) {
    // The operation runs and answers as usual, only without the named headers.
    struct Case {
        const char* op;
        json drop;
        std::vector<std::string> gone, kept;
    };
    // The rules spell the names in different cases, "etag" in the first and "ETag" in the third,
    // and both must drop the header: names are matched without regard to case.
    const Case cases[] = {
        {"put", {"etag"}, {"etag"}, {"x-kiv-hash-crc64ecma", "x-kiv-request-id"}},
        {"part", {"X-Kiv-Hash-Crc64ecma"}, {"x-kiv-hash-crc64ecma"}, {"etag"}},
        {"part", {"ETag", "X-Kiv-Hash-Crc64ecma"}, {"etag", "x-kiv-hash-crc64ecma"}, {"x-kiv-request-id"}},
    };
    const std::string id = CreateUpload("d.bak");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop.dump());
        WriteFaults(json::array({{{"op", c.op}, {"drop_headers", c.drop}}}));
        // For the part cases n is also the part number, so they send parts 2 and 3 of an upload
        // that has no part 1 and is not completed.
        const std::string data = "dropped " + std::to_string(++n);
        Response r = std::string(c.op) == "put" ? Put("d.txt", data) : UploadPart("d.bak", id, n, data);
        EXPECT_EQ(r.status, 200) << r.body;
        for (const auto& h : c.gone) EXPECT_EQ(r.Header(h), "") << h;
        for (const auto& h : c.kept) EXPECT_NE(r.Header(h), "") << h;
        // Reads the last line without waiting, so the server has to have logged the request by the
        // time its answer is in.
        json logged = json::parse(kltest::ReadLines(LogPath()).back());
        // rfind with position 0 can match only at the very start, so a result of 0 means the note
        // begins with this text.
        EXPECT_EQ(logged["note"].get<std::string>().rfind("fault: headers left out: ", 0), 0u) << logged.dump();
        // The rule's single use is spent: the next answer is whole again.
        Response again = std::string(c.op) == "put" ? Put("d.txt", data) : UploadPart("d.bak", id, n, data);
        for (const auto& h : c.gone) EXPECT_NE(again.Header(h), "") << h;
    }
    // Only the first case writes this key, and both of its writes send the same text. Leaving out
    // the header did not keep the object from being stored.
    EXPECT_EQ(Get("d.txt").body, "dropped 1");

    // The three invalid forms are a plain string where an array is needed, an array holding a
    // number, and an array holding an empty name.
    for (const json& bad : {json("ETag"), json::array({1}), json::array({""})}) {
        WriteFaults(json::array({{{"op", "put"}, {"drop_headers", bad}}}));
        ExpectError(Put("e.txt", "e"), 500, "InternalError", "invalid \"drop_headers\"");
    }
}

TEST_F(KivLocalTest, FaultAnswersLateOnlyAfterTheWholeBody) {
    WriteFaults(json::array({{{"op", "put"}, {"delay_after_body_ms", 600}}}));
    Req put;
    put.method = "PUT";
    put.bucket = kBucket;
    put.key = "late.txt";
    put.body = "answered late";
    // A raw connection lets the test choose when the body goes out, so the delay can be timed from
    // the body and not from the start of the request.
    kltest::RawConn conn(client_.port);
    // Builds and signs the head of the request only; the body is sent separately below. The true
    // makes the request wait for a 100 answer before its body.
    conn.Send(client_.BuildRaw(put, true));
    ASSERT_EQ(conn.ReadResponse().status, 100);  // the body is asked for at once
    // The server's wait starts when the body has arrived, which may be before Send returns here.
    auto sent = std::chrono::steady_clock::now();
    conn.Send(put.body);
    Response done = conn.ReadResponse();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(600));
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(put.body)));
    EXPECT_EQ(Get("late.txt").body, put.body);  // the operation ran
    EXPECT_EQ(json::parse(kltest::ReadLines(LogPath()).front())["body_bytes"], put.body.size());
}

TEST_F(KivLocalTest, FaultReadsTheBodySlowlyAndClosesTheConnection) {
    WriteFaults(json::array({{{"op", "put"}, {"read_bytes_per_second", 32768}}}));
    // At 32768 bytes per second these 65536 bytes take about two seconds. Asking for only one
    // below leaves room for the way the server spaces its reads.
    const std::string data = kltest::RandomBytes(64 * 1024, 11);
    auto start = std::chrono::steady_clock::now();
    Response r = Put("slow.bin", data);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // 64 KiB at 32 KiB/s
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_EQ(r.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(data)));
    EXPECT_TRUE(Get("slow.bin").body == data);
}

TEST_F(KivLocalTest, FaultAnswersWithAFixedBody) {
    std::string id = CreateUpload("fixed.bak");
    Response part = UploadPart("fixed.bak", id, 1, "only part");
    ASSERT_EQ(part.status, 200);
    const std::string odd = "{\"Bucket\": \"not json";
    // Written only after the upload and its part exist. The completion rule names no status, and
    // 200 is then expected. In the other rule the empty body has to replace the usual JSON error,
    // not count as a body that was not given.
    WriteFaults(json::array({{{"op", "complete"}, {"body", odd}}, {{"op", "get"}, {"status", 404}, {"body", ""}}}));
    // nlohmann turns a list of pairs that each begin with a string into an object, so the outer
    // braces are what make this an array holding one object. The list is kept for the second
    // completion and for working out the length of the request body.
    const json parts = {{{"PartNumber", 1}, {"ETag", part.Header("etag")}}};
    Response fixed = Complete("fixed.bak", id, parts);
    EXPECT_EQ(fixed.status, 200);
    EXPECT_EQ(fixed.body, odd);
    // The request body was read before the answer.
    const size_t sentBytes = json{{"Parts", parts}}.dump().size();
    EXPECT_EQ(json::parse(kltest::ReadLines(LogPath()).back())["body_bytes"], sentBytes);
    Response empty404 = Get("fixed.bak");
    EXPECT_EQ(empty404.status, 404);
    EXPECT_EQ(empty404.body, "");
    // The upload was not completed by the answered request: it completes now.
    EXPECT_EQ(Complete("fixed.bak", id, parts).status, 200);
    EXPECT_EQ(Get("fixed.bak").body, "only part");
}

TEST_F(KivLocalTest, FaultAnswerFieldsAreChecked) {
    // One bad value in each rule: a rate of zero, a body that is not a string and a negative
    // delay. Nothing is reported when the file is written; the error appears in the answer to the
    // next request.
    for (const json& rule : {json{{"op", "put"}, {"read_bytes_per_second", 0}}, json{{"op", "put"}, {"body", 5}},
                             json{{"op", "put"}, {"delay_after_body_ms", -1}}}) {
        SCOPED_TRACE(rule.dump());
        WriteFaults(json::array({rule}));
        ExpectError(Put("checked.txt", "x"), 500, "InternalError", "has an invalid");
    }
}

TEST_F(KivLocalTest, RequestLogHasOneLinePerRequestWithoutCredentials) {
    Req s;
    s.method = "PUT";
    s.bucket = kBucket;
    s.key = "log me.txt";
    s.body = "12345";
    s.headers = {{"X-Kiv-Meta-Taskid", "t"}};
    ASSERT_EQ(client_.Do(s).status, 200);
    std::string id = CreateUpload("log.bak");
    ASSERT_EQ(UploadPart("log.bak", id, 7, "abc").status, 200);
    // Copies the accepted request, so the signature is the only thing that differs and the refused
    // line can be told by its status.
    Req bad = s;
    bad.tamperSignature = true;
    ASSERT_EQ(client_.Do(bad).status, 403);

    auto lines = kltest::ReadLines(LogPath());
    // The lines are the write, the creation of the upload, the part and the refused write, in the
    // order they were sent. The indexes used below depend on that order.
    ASSERT_EQ(lines.size(), 4u);
    // A failing check names the line, never prints it: it would hold what it must not.
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("Authorization"), std::string::npos) << "request-log line " << i + 1;
        EXPECT_EQ(lines[i].find("Signature="), std::string::npos) << "request-log line " << i + 1;
        EXPECT_EQ(lines[i].find(client_.sk), std::string::npos) << "request-log line " << i + 1;
    }
    json put = json::parse(lines[0]);
    EXPECT_EQ(put["method"], "PUT");
    // The path is logged in its percent-encoded form, with %20 for the space in the key.
    EXPECT_EQ(put["path"], "/bkt-one/log%20me.txt");
    EXPECT_EQ(put["op"], "put");
    EXPECT_EQ(put["body_bytes"], 5);
    EXPECT_EQ(put["status"], 200);
    EXPECT_EQ(put["headers"]["X-Kiv-Meta-Taskid"], "t");
    EXPECT_TRUE(put["headers"].contains("X-Kiv-Date"));
    json part = json::parse(lines[2]);
    EXPECT_EQ(part["op"], "part");
    // Query values are logged as strings, so the part number is compared as text.
    EXPECT_EQ(part["query"]["partNumber"], "7");
    EXPECT_EQ(part["query"]["uploadId"], id);
    EXPECT_EQ(json::parse(lines[3])["status"], 403);
}

TEST_F(KivLocalTest, VirtualHostedAddressing) {
    Req s;
    s.method = "PUT";
    s.bucket = "bkt-two";
    s.key = "vh.txt";
    s.body = "virtual";
    s.virtualHost = true;
    ASSERT_EQ(client_.Do(s).status, 200);
    // The same request is sent repeatedly with one field changed at a time, so each different
    // answer can be put down to that field.
    Req get;
    get.bucket = "bkt-two";
    get.key = "vh.txt";
    EXPECT_EQ(client_.Do(get).body, "virtual");  // the same object, path style
    get.virtualHost = true;
    EXPECT_EQ(client_.Do(get).body, "virtual");
    get.bucket = kBucket;  // a bucket name in the host picks that bucket
    EXPECT_EQ(client_.Do(get).status, 404);
    get.bucket = "no-such-bucket";
    // A missing key and a missing bucket both answer 404, so the code has to be checked to tell
    // that the host named no existing bucket.
    ExpectError(client_.Do(get), 404, "NoSuchBucket");
}

TEST_F(KivLocalTest, ChunkedUpload) {
    Req s;
    s.method = "PUT";
    s.bucket = kBucket;
    s.key = "chunked.bin";
    s.body = kltest::RandomBytes(3 * kMiB + 17, 8);
    // A chunked request does not announce its length in the head, so the server learns the size
    // from the chunks themselves. The byte count in the log must be that of the content, without
    // the chunk framing.
    s.chunked = true;
    Response r = client_.Do(s);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(s.body)));
    EXPECT_TRUE(Get("chunked.bin").body == s.body);
    json line = json::parse(kltest::ReadLines(LogPath()).front());
    EXPECT_EQ(line["headers"]["Transfer-Encoding"], "chunked");
    EXPECT_EQ(line["body_bytes"], s.body.size());
}

TEST_F(KivLocalTest, ExpectContinueAndKeepAlive) {
    Req put;
    put.method = "PUT";
    put.bucket = kBucket;
    put.key = "continued.txt";
    put.body = "sent after 100 Continue";
    kltest::RawConn conn(client_.port);
    conn.Send(client_.BuildRaw(put, true));
    Response interim = conn.ReadResponse();
    ASSERT_EQ(interim.status, 100);
    conn.Send(put.body);
    Response done = conn.ReadResponse();
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(done.Header("x-kiv-hash-crc64ecma"), std::to_string(kltest::Crc64(put.body)));

    // The same connection serves the next request.
    Req get;
    get.bucket = kBucket;
    get.key = "continued.txt";
    // Works only if the server has read exactly the first body from the connection. A byte left
    // over would be taken as the start of this request.
    conn.Send(client_.BuildRaw(get, false));
    Response got = conn.ReadResponse();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, put.body);

    // A refused request that still waits for "100 Continue" is answered at once, without
    // asking for the body, and the connection is closed.
    kltest::RawConn refused(client_.port);
    put.tamperSignature = true;
    refused.Send(client_.BuildRaw(put, true));
    Response r = refused.ReadResponse();
    ExpectError(r, 403, "SignatureDoesNotMatch");
    // The refused body was announced but not sent, so on a connection kept open the server could
    // not tell whether the next bytes were that body or a new request.
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(refused.PeerClosed(5000));
}

}  // namespace

namespace {

TEST_F(KivLocalTest, ClientDisconnectMidBodyStoresNothing) {
    // Starting from an existing object shows more than a 404 would: the broken writes must neither
    // replace the old version nor remove it.
    ASSERT_EQ(Put("kept.bin", "old version").status, 200);
    size_t dropped = 0;
    // Both amounts are less than the 32 MiB body. The explicit size_t gives the two elements one
    // type, which the loop over a braced list requires.
    for (size_t sent : {size_t{1000}, 20 * kMiB}) {  // both the plain and the overlapped receive path
        SCOPED_TRACE(sent);
        Req put;
        put.method = "PUT";
        put.bucket = kBucket;
        put.key = "kept.bin";
        put.body = kltest::RandomBytes(32 * kMiB, 9);
        {
            kltest::RawConn conn(client_.port);
            conn.Send(client_.BuildRaw(put, false));
            conn.Send(put.body.substr(0, sent));
        }  // closed before the declared length arrived
        // Status 0 lines add up over the rounds, so the second round has to wait for two of them.
        ++dropped;
        // Wait for the server to log the dropped request, then look at the object.
        auto droppedLines = [&] {
            size_t n = 0;
            // A dropped request is logged with status 0, and the comparison adds 1 for each such
            // line. A line without a status reads as -1 and is not counted.
            for (const auto& line : kltest::ReadLines(LogPath())) n += json::parse(line).value("status", -1) == 0;
            return n;
        };
        // Waits up to 200 times 25 ms, five seconds in all. The client has already gone, so there
        // is no answer to wait for, and the log is the only sign that the server has finished with
        // the request.
        for (int i = 0; i < 200 && droppedLines() < dropped; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(droppedLines(), dropped);
        EXPECT_EQ(Get("kept.bin").body, "old version");
    }
    // Checked after both rounds, so neither of the two interrupted writes may leave its partly
    // received body behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "data" / kBucket / "tmp"));
}

}  // namespace

namespace {

TEST(KivLocalNoAuth, UnsignedRequestsAreServed) {
    testsupport::TempDir dir{"kiv-local-test"};
    // Starts its own server instead of using the fixture, whose server requires signatures. Keys
    // and region are empty here because there is no signature to check.
    testsupport::KivLocalServer server(
        dir.path(), testsupport::KivLocalServer::Options{
                        .buckets = {"open-bucket"}, .ak = "", .sk = "", .region = "", .noAuth = true, .extraArgs = {}});
    ASSERT_TRUE(server.Start()) << "kiv-local did not start: " << server.err();
    kltest::Client client;
    client.port = static_cast<uint16_t>(server.port());
    Req put;
    put.method = "PUT";
    put.bucket = "open-bucket";
    put.key = "plain.txt";
    put.body = "no signature";
    put.sign = false;
    EXPECT_EQ(client.Do(put).status, 200);
    Req get;
    get.bucket = "open-bucket";
    get.key = "plain.txt";
    get.sign = false;
    EXPECT_EQ(client.Do(get).body, "no signature");
    get.bucket = "other-bucket";  // buckets are still checked
    EXPECT_EQ(client.Do(get).status, 404);
}

}  // namespace
