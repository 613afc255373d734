// The client against the local storage service (kiv-local) over real HTTP: every single-object
// and multipart operation, metadata, ranges, CRC faults, 100-continue, odd statuses and retries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/client.h"
#include "kiv/crc.h"
#include "kiv/util.h"
#include "kiv_local_fixture.h"

namespace {

using namespace kiv;
using nlohmann::json;
namespace fs = std::filesystem;

using KivLocal = kivtest::KivLocalFixture;

TEST_F(KivLocal, PutAndGetRoundTripWithMetadata) {
    PutObjectV2Input in;
    in.Bucket = kBucket;
    in.Key = "agent_response.txt";
    in.ACL = "bucket-owner-read";
    in.StorageClass = "STANDARD";
    // taskId is written in mixed case, but the read below finds it as taskid, so callers can't
    // rely on getting back the case they wrote.
    in.Meta = {{"taskId", "task 1"}, {"region", "kiv-north-1"}};
    // The file name holds UTF-8 bytes outside ASCII, which are delicate in an HTTP header; the
    // read below must return the very same bytes.
    in.ContentDisposition = "attachment; filename=r\xC3\xA9sum\xC3\xA9.txt";
    const std::string text = "db1,1700000000\n";
    in.Content = std::make_shared<StringReader>(text);
    auto put = client_->PutObjectV2(Context(), in);
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_EQ(put->HashCrc64ecma, Crc64Update(0, text.data(), text.size()));
    EXPECT_FALSE(put->ETag.empty());
    EXPECT_FALSE(put->Info.RequestID.empty());

    GetObjectV2Input g;
    g.Bucket = kBucket;
    g.Key = "agent_response.txt";
    // The put set no type, so application/json in the answer comes from this request field and not
    // from the stored object.
    g.ResponseContentType = "application/json";
    auto got = client_->GetObjectV2(Context(), g);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*ReadAll(*got->Content), text);
    EXPECT_EQ(got->Meta.Meta.at("taskid"), "task 1");
    EXPECT_EQ(got->Meta.Meta.at("region"), "kiv-north-1");
    EXPECT_EQ(got->Meta.ContentType, "application/json");
    EXPECT_EQ(got->Meta.ContentDisposition, "attachment; filename=r\xC3\xA9sum\xC3\xA9.txt");
    EXPECT_EQ(got->Meta.StorageClass, "STANDARD");
    EXPECT_EQ(got->Meta.HashCrc64ecma, put->HashCrc64ecma);
    EXPECT_EQ(got->Meta.ContentLength, static_cast<int64_t>(text.size()));
    EXPECT_NE(got->Meta.LastModified, Time{});
    got->Content->Close();

    // Writing the key again replaces the object; an empty body is a valid object.
    ASSERT_TRUE(Put("agent_response.txt", std::make_shared<StringReader>("")));
    EXPECT_EQ(*GetAll("agent_response.txt"), "");
}

TEST_F(KivLocal, MissingObjectAndBadRangeMessages) {
    auto missing = GetAll("orv_cmd.txt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Text().find("The specified key does not exist"), std::string::npos);
    EXPECT_EQ(missing.error().As<KivServerError>()->Code(), "NoSuchKey");
    ASSERT_TRUE(Put("small.txt", std::make_shared<StringReader>("abc")));
    GetObjectV2Input in;
    in.Range = "bytes=10-20";
    auto bad = GetAll("small.txt", in);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("The requested range is not satisfiable"), std::string::npos);
    EXPECT_EQ(RequestLog().size(), 3u);  // a 404 and a 416 are not retried
}

TEST_F(KivLocal, RangeReadIsNotCrcChecked) {
    const std::string data = Random(100000, 1);
    ASSERT_TRUE(Put("r.bin", std::make_shared<StringReader>(data)));
    WriteFaults(R"([{"op":"get","wrong_crc":true,"count":-1}])");
    GetObjectV2Input in;
    // Both ends are inclusive: 10 to 99 is 90 bytes, hence substr(10, 90) below. A checksum of the
    // whole object says nothing about such a slice, so this read must succeed even with the
    // wrong_crc fault in place.
    in.RangeStart = 10;
    in.RangeEnd = 99;
    in.Bucket = kBucket;
    in.Key = "r.bin";
    auto r = client_->GetObjectV2(Context(), in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Info.StatusCode, 206);
    EXPECT_EQ(r->ContentRange, "bytes 10-99/100000");
    EXPECT_EQ(*ReadAll(*r->Content), data.substr(10, 90));
    EXPECT_EQ(RequestLog().back()["headers"]["Range"], "bytes=10-99");
}

TEST_F(KivLocal, DownloadCrcMismatchFailsAtTheEnd) {
    // Larger than the 65536-byte buffer below, so the body takes at least five reads and the
    // mismatch has to surface after several good ones.
    const std::string data = Random(300000, 2);
    ASSERT_TRUE(Put("d.bin", std::make_shared<StringReader>(data)));
    WriteFaults(R"([{"op":"get","wrong_crc":true}])");
    GetObjectV2Input in;
    in.Bucket = kBucket;
    in.Key = "d.bin";
    // The call itself succeeds: the checksum can be compared only once the last byte has gone by,
    // so the failure comes out of Read.
    auto r = client_->GetObjectV2(Context(), in);
    ASSERT_TRUE(r) << r.error().Text();
    std::string got;
    Error err;
    char buf[65536];
    // Ends on an error or on a read of 0 bytes. Only the error path sets err, so a download that
    // ended normally would leave it empty and fail the assertion after the loop.
    while (true) {
        auto n = r->Content->Read(buf, sizeof(buf));
        if (!n) {
            err = n.error();
            break;
        }
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, data);  // every byte was delivered before the failure
    ASSERT_TRUE(err);
    EXPECT_EQ(err.As<KivClientError>()->Message(), "crc check not equal");
    // The fault was used once: the next read verifies.
    EXPECT_EQ(*GetAll("d.bin"), data);
}

TEST_F(KivLocal, UploadCrcMismatchAndInvalidCrc) {
    // The two puts take the faults in order: the first gets a wrong checksum, the second the text
    // abc, which the client can't take as a checksum at all. Each case has its own message, so
    // callers can tell them apart.
    WriteFaults(R"([{"op":"put","wrong_crc":true},{"op":"put","crc":"abc"}])");
    auto wrong = Put("u.bin", std::make_shared<StringReader>("hello"));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().As<KivServerError>()->Message().find("kiv: crc64 check failed, expected:"),
              std::string::npos);
    auto invalid = Put("u.bin", std::make_shared<StringReader>("hello"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().As<KivServerError>()->Message(), "kiv: server returned invalid crc");
    EXPECT_EQ(RequestLog().size(), 2u);  // CRC errors come after the retry loop
}

TEST_F(KivLocal, ExpectContinueOnlyAboveThresholdOrUnknownLength) {
    // 65536 is the last size sent without Expect and 65537 the first with it, so the pair pins the
    // limit to the byte.
    ASSERT_TRUE(Put("e1", std::make_shared<StringReader>(std::string(65536, 'a'))));
    ASSERT_TRUE(Put("e2", std::make_shared<StringReader>(std::string(65537, 'b'))));
    // StreamReader hides the length of the string inside, so no Content-Length can be given and
    // the body goes out chunked.
    auto stream = Put("e3", std::make_shared<StreamReader>(std::make_shared<StringReader>(std::string(70000, 'c'))));
    ASSERT_TRUE(stream) << stream.error().Text();
    auto log = RequestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0]["headers"].contains("Expect"));
    EXPECT_EQ(log[0]["headers"]["Content-Length"], "65536");
    EXPECT_EQ(log[1]["headers"]["Expect"], "100-continue");
    EXPECT_EQ(log[2]["headers"]["Expect"], "100-continue");
    EXPECT_EQ(log[2]["headers"]["Transfer-Encoding"], "chunked");
    EXPECT_EQ(log[2]["body_bytes"], 70000);
    EXPECT_EQ(GetAll("e3")->size(), 70000u);
}

TEST_F(KivLocal, RedirectIsAnUnexpectedStatusError) {
    WriteFaults(R"([{"op":"get","status":302}])");
    auto r = GetAll("any.txt");
    ASSERT_FALSE(r);
    const auto* se = r.error().As<KivServerError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->StatusCode(), 302);
    // rfind with position 0 can match only at the start, so this is a prefix test; the request ID
    // after the prefix is left unchecked.
    EXPECT_EQ(
        se->Message().rfind("kiv: unexpected status code error: StatusCode=302, ExpectedCodes=[200], RequestID=", 0),
        0u)
        << se->Message();
}

TEST_F(KivLocal, UnavailableThreeTimesThenSuccess) {
    ASSERT_TRUE(Put("x.txt", std::make_shared<StringReader>("x")));
    // The fault uses up the first three attempts, so the fourth succeeds, well within the limit of
    // 10 retries set in MakeClient.
    WriteFaults(R"([{"op":"get","status":503,"count":3}])");
    auto r = GetAll("x.txt");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "x");
    auto log = RequestLog();
    // Entry 0 is the put; entries 1 to 4 are the attempts of the get. The retry header starts with
    // the second attempt, so attempt=1 marks the first retry and not the first try.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1]["status"], 503);
    EXPECT_FALSE(log[1]["headers"].contains("X-Sdk-Retry-Count"));
    EXPECT_EQ(log[2]["headers"]["X-Sdk-Retry-Count"], "attempt=1; max=10");
    EXPECT_EQ(log[3]["headers"]["X-Sdk-Retry-Count"], "attempt=2; max=10");
    EXPECT_EQ(log[4]["headers"]["X-Sdk-Retry-Count"], "attempt=3; max=10");
    EXPECT_EQ(log[4]["status"], 200);
    using std::chrono::milliseconds;
    // The wait doubles from 100 ms after each failure. The clock records sleeps without waiting,
    // so the exact list can be compared at no cost.
    EXPECT_EQ(clock_->Sleeps(), (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400)}));
}

TEST_F(KivLocal, TooManyRequestsWithRetryAfter) {
    WriteFaults(R"([{"op":"put","status":429,"retry_after":5,"count":2}])");
    const std::string data = Random(200000, 3);
    auto r = Put("ra.bin", std::make_shared<StringReader>(data));
    ASSERT_TRUE(r) << r.error().Text();
    // Both waits are the 5 s named by the server, not the 100 and 200 ms that the plain backoff
    // gives for two failures.
    EXPECT_EQ(clock_->Sleeps(), (std::vector<Duration>{std::chrono::seconds(5), std::chrono::seconds(5)}));
    EXPECT_EQ(*GetAll("ra.bin"), data);  // the rewound body was sent whole
}

TEST_F(KivLocal, DroppedConnectionIsRetriedWithTheBodyRewound) {
    // The connection is dropped after 1000 of 500000 bytes. A retry that went on from the reader's
    // current position would lose the start of the object, hence the comparison of the full
    // content below.
    WriteFaults(R"([{"op":"put","close_after_bytes":1000}])");
    const std::string data = Random(500000, 4);
    auto r = Put("drop.bin", std::make_shared<StringReader>(data));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*GetAll("drop.bin"), data);
}

TEST_F(KivLocal, VirtualHostedStyleThroughTheDnsCache) {
    TransportConfig cfg;
    cfg.DNSCacheTime = std::chrono::seconds(60);
    std::vector<std::string> asked;
    auto transport = std::make_shared<DefaultTransport>(
        cfg, [&](const std::string& host) -> std::expected<std::vector<std::string>, Error> {
            asked.push_back(host);
            return std::vector<std::string>{"127.0.0.1"};
        });
    const std::string port = endpoint_.substr(endpoint_.rfind(':') + 1);
    auto c = NewClientV2("http://kiv-local.test:" + port,
                         {WithRegion("kiv-north-1"), WithCredentials(NewStaticCredentials("AK", "SK-secret")),
                          WithTransport(transport)});
    ASSERT_TRUE(c);
    // In this mode the bucket becomes part of the host name, as the Host header and the looked-up
    // name below show.
    EXPECT_EQ((*c)->GetClient().urlMode, urlModeDefault);
    PutObjectV2Input in;
    in.Bucket = kBucket;
    in.Key = "vh/key one.txt";
    in.Content = std::make_shared<StringReader>("virtual");
    auto put = (*c)->PutObjectV2(Context(), in);
    ASSERT_TRUE(put) << put.error().Text();
    GetObjectV2Input g;
    g.Bucket = kBucket;
    g.Key = "vh/key one.txt";
    auto got = (*c)->GetObjectV2(Context(), g);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*ReadAll(*got->Content), "virtual");
    auto log = RequestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["headers"]["Host"], std::string(kBucket) + ".kiv-local.test:" + port);
    // The slash stays a path separator while the space is escaped, and the bucket is absent from
    // the path because it is in the host.
    EXPECT_EQ(log[0]["path"], "/vh/key%20one.txt");
    EXPECT_EQ(asked, std::vector<std::string>{std::string(kBucket) + ".kiv-local.test"});  // cached afterwards
}

TEST_F(KivLocal, WrongSecretIsRefusedOnceAndNoSecretLeaks) {
    auto bad = MakeClient("not-the-secret");
    PutObjectV2Input in;
    in.Bucket = kBucket;
    in.Key = "k.txt";
    in.Content = std::make_shared<StringReader>("x");
    auto r = bad->PutObjectV2(Context(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().As<KivServerError>()->Code(), "SignatureDoesNotMatch");
    EXPECT_EQ(r.error().As<KivServerError>()->StatusCode(), 403);
    EXPECT_EQ(r.error().Text().find("not-the-secret"), std::string::npos);
    // A single request: repeating it with the same wrong secret could not succeed, so the client
    // must not retry a 403.
    EXPECT_EQ(RequestLog().size(), 1u);
    // A large body asks for 100-continue; the refusal comes before the body is sent.
    in.Content = std::make_shared<StringReader>(std::string(1 << 20, 'x'));
    auto big = bad->PutObjectV2(Context(), in);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().As<KivServerError>()->Code(), "SignatureDoesNotMatch");
    EXPECT_EQ(RequestLog().back()["body_bytes"], 0);
}

TEST_F(KivLocal, MultipartUploadFromAFile) {
    // Splits into a first part of exactly 5 MiB and a last one of 12345 bytes, so the offsets and
    // lengths of the two parts differ.
    const std::string data = Random(5 * 1024 * 1024 + 12345, 5);
    fs::path file = dir_ / "db1_FULL.bak";
    std::ofstream(file, std::ios::binary) << data;
    auto opened = platform::SharedReadFile::Open(platform::PathToUtf8(file));
    ASSERT_TRUE(opened) << opened.error();
    auto fd = std::make_shared<const platform::SharedReadFile>(std::move(*opened));

    CreateMultipartUploadV2Input cin;
    cin.Bucket = kBucket;
    cin.Key = "db1_FULL.bak";
    cin.ACL = "bucket-owner-read";
    cin.StorageClass = "STANDARD";
    cin.Meta = {{"taskId", "task1"}};
    auto created = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_FALSE(created->UploadID.empty());
    EXPECT_EQ(created->Key, "db1_FULL.bak");

    // Part 1 meets a 503 first: it is rewound and sent again from the file.
    WriteFaults(R"([{"op":"part","part":1,"status":503}])");
    const int64_t p1 = 5 * 1024 * 1024;
    std::vector<UploadedPartV2> parts;
    uint64_t combined = 0;
    // Uploads part 2 before part 1, which shows that parts may arrive in any order and leaves the
    // list in descending order for the complete call.
    for (int n = 2; n >= 1; --n) {
        UploadPartV2Input pin;
        pin.Bucket = kBucket;
        pin.Key = "db1_FULL.bak";
        pin.UploadID = created->UploadID;
        pin.PartNumber = n;
        int64_t off = n == 1 ? 0 : p1;
        int64_t len = n == 1 ? p1 : static_cast<int64_t>(data.size()) - p1;
        // A window on the file rather than a copy: part 2 starts at offset 5242880 and has 12345
        // bytes. A retry has to start over at the window's first byte, not at the start of the
        // file.
        pin.Content = std::make_shared<SectionReader>(fd, off, len);
        pin.ContentLength = len;
        auto up = client_->UploadPartV2(Context(), pin);
        ASSERT_TRUE(up) << up.error().Text();
        EXPECT_EQ(up->HashCrc64ecma, Crc64Update(0, data.data() + off, static_cast<size_t>(len)));
        parts.push_back({n, up->ETag, {}, 0});
    }
    // Joins the CRCs of the two parts into the CRC of the whole file; the second part's length is
    // needed because it decides how far the first CRC is shifted. The value returned for the
    // completed object must match, which also shows that the parts were put together in the right
    // order.
    combined = CRC64Combine(Crc64Update(0, data.data(), p1), Crc64Update(0, data.data() + p1, data.size() - p1),
                            data.size() - p1);

    CompleteMultipartUploadV2Input done;
    done.Bucket = kBucket;
    done.Key = "db1_FULL.bak";
    done.UploadID = created->UploadID;
    done.Parts = parts;  // given as 2, 1: sent sorted
    auto completed = client_->CompleteMultipartUploadV2(Context(), done);
    ASSERT_TRUE(completed) << completed.error().Text();
    EXPECT_EQ(completed->HashCrc64ecma, combined);
    EXPECT_EQ(completed->Key, "db1_FULL.bak");

    auto got = GetAll("db1_FULL.bak");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data);
    // The caller's file stays open.
    char one;
    auto read = fd->ReadAt(&one, 1, 0);
    EXPECT_TRUE(read && *read == 1);

    auto log = RequestLog();
    int partAttempts = 0;
    for (const auto& e : log)
        if (e["op"] == "part") ++partAttempts;
    // Part 2 took one attempt and part 1 two, the 503 and its retry.
    EXPECT_EQ(partAttempts, 3);
}

TEST_F(KivLocal, ConcurrentPartsOnOneClient) {
    const size_t partSize = 5 * 1024 * 1024;
    const int parts = 8;
    // Eight parts of 5 MiB, 40 MiB in all; as the content differs between parts, a swapped or
    // doubled part would change the final CRC.
    const std::string data = Random(partSize * parts, 6);
    CreateMultipartUploadV2Input cin;
    cin.Bucket = kBucket;
    cin.Key = "par.bin";
    auto created = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(created);
    // Two parts meet a 503 and a dropped connection on the way: retried on their own threads.
    WriteFaults(R"([{"op":"part","part":3,"status":503},{"op":"part","part":6,"close_after_bytes":4096}])");
    // Sized before the threads start, and each thread writes only the slots n - 1 of its own part
    // numbers, so no lock is needed and no element moves.
    std::vector<UploadedPartV2> done(parts);
    std::vector<std::string> errors(parts);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Worker w takes parts w + 1 and w + 5: 1 and 5, 2 and 6, 3 and 7, 4 and 8. The faults
            // on parts 3 and 6 thus hit two different threads.
            for (int n = w + 1; n <= parts; n += 4) {
                UploadPartV2Input pin;
                pin.Bucket = kBucket;
                pin.Key = "par.bin";
                pin.UploadID = created->UploadID;
                pin.PartNumber = n;
                pin.Content = std::make_shared<StringReader>(data.substr((n - 1) * partSize, partSize));
                auto up = client_->UploadPartV2(Context(), pin);
                if (up) {
                    done[n - 1] = {n, up->ETag, {}, 0};
                } else {
                    // Kept for the check after the join: a gtest ASSERT here would return from the
                    // lambda only and not end the test.
                    errors[n - 1] = up.error().Text();
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    CompleteMultipartUploadV2Input fin;
    fin.Bucket = kBucket;
    fin.Key = "par.bin";
    fin.UploadID = created->UploadID;
    fin.Parts = done;
    auto completed = client_->CompleteMultipartUploadV2(Context(), fin);
    ASSERT_TRUE(completed) << completed.error().Text();
    EXPECT_EQ(completed->HashCrc64ecma, Crc64Update(0, data.data(), data.size()));
    EXPECT_TRUE(*GetAll("par.bin") == data);
}

TEST_F(KivLocal, PartCrcMismatchIsNotRetried) {
    CreateMultipartUploadV2Input cin;
    cin.Bucket = kBucket;
    cin.Key = "p.bin";
    auto created = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(created);
    WriteFaults(R"([{"op":"part","wrong_crc":true}])");
    UploadPartV2Input pin;
    pin.Bucket = kBucket;
    pin.Key = "p.bin";
    pin.UploadID = created->UploadID;
    pin.PartNumber = 1;
    pin.Content = std::make_shared<StringReader>("part");
    auto r = client_->UploadPartV2(Context(), pin);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("kiv: crc64 check failed"), std::string::npos);
    // The create and one part upload: the mismatch is found after the answer has come, and no
    // second attempt follows.
    EXPECT_EQ(RequestLog().size(), 2u);
}

TEST_F(KivLocal, AbortAndAbortAnsweredWithOk) {
    CreateMultipartUploadV2Input cin;
    cin.Bucket = kBucket;
    cin.Key = "a.bin";
    auto created = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(created);
    AbortMultipartUploadInput ain{kBucket, "a.bin", created->UploadID};
    auto aborted = client_->AbortMultipartUpload(Context(), ain);
    ASSERT_TRUE(aborted) << aborted.error().Text();
    // 204 is the one status the client takes as success for an abort; the last step of the test
    // has it answered with 200 and expects an error.
    EXPECT_EQ(aborted->Info.StatusCode, 204);

    // A part for the aborted upload is refused (404) and not retried.
    UploadPartV2Input pin;
    pin.Bucket = kBucket;
    pin.Key = "a.bin";
    pin.UploadID = created->UploadID;
    pin.PartNumber = 1;
    pin.Content = std::make_shared<StringReader>("late");
    auto late = client_->UploadPartV2(Context(), pin);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().As<KivServerError>()->Code(), "NoSuchUpload");

    // The first upload is gone, so a new one is opened: its ID is valid, and the error below can
    // only stem from the status.
    auto again = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(again);
    WriteFaults(R"([{"op":"abort","status":200}])");
    auto ok200 = client_->AbortMultipartUpload(Context(), {kBucket, "a.bin", again->UploadID});
    ASSERT_FALSE(ok200);
    EXPECT_NE(ok200.error().Text().find("StatusCode=200, ExpectedCodes=[204]"), std::string::npos);
}

TEST_F(KivLocal, CompleteAllAndEmptyCreateAnswer) {
    CreateMultipartUploadV2Input cin;
    cin.Bucket = kBucket;
    cin.Key = "all.bin";
    auto created = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_TRUE(created);
    UploadPartV2Input pin;
    pin.Bucket = kBucket;
    pin.Key = "all.bin";
    pin.UploadID = created->UploadID;
    pin.PartNumber = 1;
    pin.Content = std::make_shared<StringReader>("only part");
    ASSERT_TRUE(client_->UploadPartV2(Context(), pin));
    CompleteMultipartUploadV2Input done;
    done.Bucket = kBucket;
    done.Key = "all.bin";
    done.UploadID = created->UploadID;
    // Takes the place of a parts list: none is given here, and the object is built from what was
    // uploaded under this ID.
    done.CompleteAll = true;
    auto completed = client_->CompleteMultipartUploadV2(Context(), done);
    ASSERT_TRUE(completed) << completed.error().Text();
    EXPECT_EQ(*GetAll("all.bin"), "only part");

    // A create answered 200 with no body fails with the decoder's message, and is not retried.
    WriteFaults(R"([{"op":"create","status":200}])");
    // An empty body holds no upload ID to return, so a 200 status alone does not count as success.
    auto empty = client_->CreateMultipartUploadV2(Context(), cin);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().As<KivServerError>()->Message(), "server returns empty result");
}

}  // namespace
