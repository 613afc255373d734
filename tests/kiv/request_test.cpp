// Request building, parameter rendering, status checks, error decoding and output decoding.
#include "kiv/internal/request.h"

#include <gtest/gtest.h>

#include "kiv/client.h"
#include "kiv/internal/metadata.h"
#include "kiv/internal/type_internal.h"
#include "kiv/util.h"
#include "test_util.h"

namespace {

using namespace kiv;
using kivtest::FakeClient;
using kivtest::FakeClock;
using kivtest::FakeTransport;
using kivtest::Status;

// The expected strings pin where the escapers differ: a space becomes %20 in headers and paths but
// + in queries, and a slash survives in paths but becomes %2F in headers and queries.
TEST(Escapes, HeaderPathQueryAndContentDisposition) {
    // The last three bytes are one UTF-8 character; escaping works byte by byte, so it becomes
    // three separate %XX groups.
    EXPECT_EQ(EscapeHeader("a b/c~d.e_f-g\xE4\xB8\xAD"), "a%20b%2Fc~d.e_f-g%E4%B8%AD");
    // A raw ? or # would end the path and a raw % would read as the start of an escape, so those
    // three are escaped while the other reserved characters stay as they are.
    EXPECT_EQ(EscapePath("/a b/$&+,:;=@?#%"), "/a%20b/$&+,:;=@%3F%23%25");
    EXPECT_EQ(QueryEscape("a b&c=d/e"), "a+b%26c%3Dd%2Fe");
    // Keys come out sorted, but the values of one key keep the order given, so b yields 2 before
    // 1. An empty value still gets its equals sign.
    EXPECT_EQ(EncodeQuery({{"b", {"2", "1"}}, {"a", {"x y"}}, {"uploads", {""}}}), "a=x+y&b=2&b=1&uploads=");
    // Just the filename value is encoded, and less strictly than by EscapeHeader: the quotes and
    // the space stay, while the two bytes of each accented letter become %C3%A9.
    EXPECT_EQ(EncodeContentDisposition("attachment; filename=\"r\xC3\xA9sum\xC3\xA9 1.txt\""),
              "attachment; filename=\"r%C3%A9sum%C3%A9 1.txt\"");
    // The parameter name matches in any letter case and with a space before the equals sign. The
    // value ends at the semicolon, so the slash in x=y/z is left alone.
    EXPECT_EQ(EncodeContentDisposition("attachment; FileName =a/b;x=y/z"), "attachment; FileName =a%2Fb;x=y/z");
    EXPECT_EQ(EncodeContentDisposition("inline"), "inline");
    EXPECT_EQ(QueryUnescape("a%20b+c"), std::optional<std::string>("a b c"));
    // A cut-off escape gives nullopt for the whole string, not the part decoded so far.
    // ParseObjectMeta's callers see the fallback for this: metadata such as "100%" is kept as
    // received.
    EXPECT_EQ(QueryUnescape("bad%2"), std::nullopt);
    EXPECT_EQ(CanonicalHeaderKey("x-sdk-retry-count"), "X-Sdk-Retry-Count");
    // Letters after the first of each dash-separated word are lowered too, so TASKID becomes
    // Taskid. Header checks further down rely on this spelling.
    EXPECT_EQ(CanonicalHeaderKey("X-KIV-META-TASKID"), "X-Kiv-Meta-Taskid");
    // A space is not allowed in a header name, so the key comes back untouched, without even its
    // first letter raised.
    EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(HttpDate, FormatAndParse) {
    Time t = std::chrono::sys_days{std::chrono::year{2006} / 1 / 2} + std::chrono::hours(15) + std::chrono::minutes(4) +
             std::chrono::seconds(5);
    EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
    EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), std::optional<Time>(t));
    // Text in another date format gives nullopt and not a default time, so a caller can tell
    // failure from a real date.
    EXPECT_EQ(ParseHTTPDate("2006-01-02"), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so recorded requests and scripted replies
// never leak from one test into another. The shared pointers let a test script and inspect the
// same transport that its client uses.
struct BuilderFixture : ::testing::Test {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// With an IP endpoint the bucket goes into the path, with a domain name it becomes a host prefix,
// and with a custom domain it appears in neither. An empty key leaves "/bkt" in the first mode and
// "/" in the second.
TEST_F(BuilderFixture, HostAndPathInEachUrlMode) {
    struct Case {
        std::string endpoint;
        std::vector<ClientOption> opts;
        std::string bucket, key, host, path;
    } cases[] = {
        {"http://127.0.0.1:9000", {}, "bkt", "a/b c", "127.0.0.1:9000", "/bkt/a/b c"},
        {"http://127.0.0.1:9000", {}, "bkt", "", "127.0.0.1:9000", "/bkt"},
        {"https://store.example", {}, "bkt", "k", "bkt.store.example", "/k"},
        {"https://store.example", {}, "bkt", "", "bkt.store.example", "/"},
        {"https://store.example", {}, "", "", "store.example", "/"},
        {"https://cdn.example", {WithCustomDomain(true)}, "bkt", "k", "cdn.example", "/k"},
    };
    for (auto& c : cases) {
        auto client = NewClientV2(c.endpoint, c.opts);
        ASSERT_TRUE(client);
        // The builder is used directly and nothing is sent, so the test sees the request before
        // signing or transport. Path still holds the raw key here, as "a/b c" shows.
        requestBuilder b((*client)->GetClient(), c.bucket, c.key);
        Request r = b.Build("GET", nullptr);
        EXPECT_EQ(r.Host, c.host) << c.endpoint << " " << c.key;
        EXPECT_EQ(r.Path, c.path) << c.endpoint << " " << c.key;
    }
    auto client = NewClientV2("http://127.0.0.1:9000", {});
    requestBuilder b((*client)->GetClient(), "bkt", "a b+c");
    b.WithQuery("uploadId", "u/1");
    // Escaping happens when the URL is rendered, with separate rules for its two halves: the key
    // "a b+c" becomes a%20b+c, while the slash in the query value u/1 becomes %2F.
    EXPECT_EQ(b.Build("GET", nullptr).URL(), "http://127.0.0.1:9000/bkt/a%20b+c?uploadId=u%2F1");
}

TEST_F(BuilderFixture, PutRendersFieldsMetadataAndFlags) {
    auto client = FakeClient(transport, clock);
    PutObjectV2Input in;
    in.Bucket = "bkt";
    in.Key = "note.txt";
    in.ACL = "bucket-owner-read";
    in.StorageClass = "STANDARD";
    // The three entries cover a space, non-ASCII bytes and an empty value; the mixed-case taskId
    // also has to come out as a canonical header name.
    in.Meta = {{"taskId", "t 1"}, {"region", "r\xE4\xB8\xAD"}, {"empty", ""}};
    in.ContentDisposition = "attachment; filename=a b.txt";
    in.Content = std::make_shared<StringReader>(std::string(100, 'x'));
    // No reply is scripted, yet the call is expected to succeed, so the test depends on the fake
    // transport answering with a success by default.
    ASSERT_TRUE(client->PutObjectV2(Context(), in));
    ASSERT_EQ(transport->requests.size(), 1u);
    const auto& h = transport->requests[0].header;
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Meta-Taskid"), "t%201");
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Meta-Region"), "r%E4%B8%AD");
    // HeaderGet also yields an empty string for an absent header, so presence has to be asserted
    // separately to prove that empty metadata is really sent.
    ASSERT_TRUE(HeaderHas(h, "X-Kiv-Meta-Empty"));
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Meta-Empty"), "");
    // This flag is sent as "false" although the input never sets it, whereas the unset traffic
    // limit and expiry below are left out altogether.
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Forbid-Overwrite"), "false");
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Acl"), "bucket-owner-read");
    EXPECT_EQ(HeaderGet(h, "X-Kiv-Storage-Class"), "STANDARD");
    // The input sets no content type; it is derived from the key's .txt extension.
    EXPECT_EQ(HeaderGet(h, "Content-Type"), "text/plain");
    // Encoding is on in this test, but a space in a filename is not among the characters it
    // changes.
    EXPECT_EQ(HeaderGet(h, "Content-Disposition"), "attachment; filename=a b.txt");
    EXPECT_EQ(HeaderGet(h, "User-Agent"), UserAgent());
    EXPECT_FALSE(HeaderHas(h, "Expect"));
    EXPECT_FALSE(HeaderHas(h, "X-Kiv-Traffic-Limit"));
    EXPECT_FALSE(HeaderHas(h, "Expires"));
    EXPECT_EQ(transport->requests[0].contentLength, std::optional<int64_t>(100));
    EXPECT_TRUE(transport->requests[0].slowLog);
    // The signed names are lower-case, sorted and joined by semicolons, and the trailing comma in
    // the search text pins the end of the list. User-Agent and Content-Disposition are sent but
    // not signed, so adding a signed header means updating this string.
    EXPECT_NE(HeaderGet(h, "Authorization")
                  .find("SignedHeaders=content-type;date;host;x-kiv-acl;x-kiv-date;"
                        "x-kiv-forbid-overwrite;x-kiv-meta-empty;x-kiv-meta-region;"
                        "x-kiv-meta-taskid;x-kiv-storage-class,"),
              std::string::npos);
}

// With the option off, these inputs would go out as "t%201" and "a%2Fb". One switch governs both
// the metadata values and the Content-Disposition filename.
TEST_F(BuilderFixture, DisabledEncodingSendsMetadataRaw) {
    auto client = FakeClient(transport, clock, {WithDisableEncodingMeta(true)});
    PutObjectV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.Meta = {{"taskId", "t 1"}};
    in.ContentDisposition = "attachment; filename=a/b";
    in.Content = std::make_shared<StringReader>("x");
    ASSERT_TRUE(client->PutObjectV2(Context(), in));
    EXPECT_EQ(HeaderGet(transport->requests[0].header, "X-Kiv-Meta-Taskid"), "t 1");
    EXPECT_EQ(HeaderGet(transport->requests[0].header, "Content-Disposition"), "attachment; filename=a/b");
}

TEST_F(BuilderFixture, ExpectContinueOnlyAboveThresholdOrUnknownLength) {
    auto client = FakeClient(transport, clock);
    // The limit is inclusive: 65536 bytes go without the Expect header and 65537 bytes get it. A
    // stream reports length -1, meaning unknown, and is treated like a large body, while an empty
    // string has the known length 0 and is not.
    struct Case {
        ReaderPtr body;
        bool expect;
        std::optional<int64_t> length;
    } cases[] = {
        {std::make_shared<StringReader>(std::string(100, 'x')), false, 100},
        {std::make_shared<StringReader>(std::string(65536, 'x')), false, 65536},
        {std::make_shared<StringReader>(std::string(65537, 'x')), true, 65537},
        {std::make_shared<StreamReader>(std::make_shared<StringReader>("abc")), true, -1},
        {std::make_shared<StringReader>(""), false, 0},
    };
    for (auto& c : cases) {
        // Clearing the record keeps index 0 pointing at the request of the current case.
        transport->requests.clear();
        PutObjectV2Input in;
        in.Bucket = "bkt";
        in.Key = "k";
        in.Content = c.body;
        ASSERT_TRUE(client->PutObjectV2(Context(), in));
        const auto& seen = transport->requests.at(0);
        // An absent header reads as an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(HeaderGet(seen.header, "Expect"), c.expect ? "100-continue" : "");
        EXPECT_EQ(seen.contentLength, c.length);
    }
}

// Each row leaves the later fields bad as well, so the error returned reveals the order of the
// checks: encryption algorithm, then ACL, then storage class. The values "kms" and "private" are
// valid and let the check move on to the next field.
TEST_F(BuilderFixture, PutChecksEnumerationsBeforeSending) {
    auto client = FakeClient(transport, clock);
    struct Case {
        std::string ssec, acl, sc;
        // Taking the address works because these functions return references to lasting objects;
        // if they returned by value, the table would not compile.
        const Error* want;
    } cases[] = {{"DES", "bad", "bad", &InvalidSSECAlgorithm()},
                 {"", "bad", "bad", &InvalidACL()},
                 {"kms", "private", "bad", &InvalidStorageClass()}};
    for (auto& c : cases) {
        PutObjectV2Input in;
        in.Bucket = "bkt";
        in.Key = "k";
        in.SSECAlgorithm = c.ssec;
        in.ACL = c.acl;
        in.StorageClass = c.sc;
        auto r = client->PutObjectV2(Context(), in);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    }
    // Validation fails before anything reaches the transport, for every row of the table.
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(BuilderFixture, PutVerifiesTheServerCrc) {
    auto client = FakeClient(transport, clock);
    const std::string data = "hello world";
    // Each call scripts one 200 reply and uploads the same data through a new reader, since the
    // previous one has been read to its end. An empty argument means the reply carries no checksum
    // header at all.
    auto put = [&](std::string crcHeader) {
        HeaderMap h;
        if (!crcHeader.empty()) HeaderSet(h, "X-Kiv-Hash-Crc64ecma", crcHeader);
        transport->script.push_back(Status(200, "", h));
        PutObjectV2Input in;
        in.Bucket = "bkt";
        in.Key = "k";
        in.Content = std::make_shared<StringReader>(data);
        return client->PutObjectV2(Context(), in);
    };
    // The expected value is computed with the library's own CRC, starting from 0, so the test
    // checks the comparison and not the polynomial.
    const uint64_t crc = Crc64Update(0, data.data(), data.size());
    auto ok = put(std::to_string(crc));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->HashCrc64ecma, crc);
    // Without the header there is nothing to compare: the upload succeeds and the result reports
    // 0, not the locally computed checksum.
    auto none = put("");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->HashCrc64ecma, 0u);
    // A checksum that is not a number is an error of its own, and is not treated like a missing
    // header.
    auto bad = put("abc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().As<KivServerError>()->Message(), "kiv: server returned invalid crc");
    // This one parses, so it reaches the comparison and fails there, with both values in the
    // message.
    auto differs = put("12345");
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().As<KivServerError>()->Message(),
              "kiv: crc64 check failed, expected:12345, in fact:" + std::to_string(crc));
    // The failure is found after a successful reply, so the error keeps the reply's status of 200.
    EXPECT_EQ(differs.error().As<KivServerError>()->StatusCode(), 200);
}

TEST_F(BuilderFixture, GetRangeRulesAndMetadata) {
    auto client = FakeClient(transport, clock);
    GetObjectV2Input in;
    in.Bucket = "bkt";
    in.Key = "k.json";
    // An end before the start is refused locally, so no request is recorded for this call.
    in.RangeStart = 10;
    in.RangeEnd = 5;
    auto bad = client->GetObjectV2(Context(), in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "kiv: invalid range");
    EXPECT_TRUE(transport->requests.empty());

    HeaderMap h;
    HeaderSet(h, "X-Kiv-Hash-Crc64ecma", "999");  // wrong, but a 206 is never verified
    HeaderSet(h, "Content-Range", "bytes 0-3/10");
    transport->script.push_back(Status(206, "abcd", h));
    // Both ends are inclusive: 0 to 3 asks for four bytes, matching the body "abcd". A start of 0
    // is still sent as a range.
    in.RangeStart = 0;
    in.RangeEnd = 3;
    auto r = client->GetObjectV2(Context(), in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(HeaderGet(transport->requests[0].header, "Range"), "bytes=0-3");
    // As with uploads, the type is derived from the key's extension, here .json, even though a GET
    // has no body.
    EXPECT_EQ(HeaderGet(transport->requests[0].header, "Content-Type"), "application/json");
    EXPECT_EQ(r->ContentRange, "bytes 0-3/10");
    EXPECT_EQ(*ReadAll(*r->Content), "abcd");

    // A 200 where 206 was expected is an unexpected status.
    transport->script.push_back(Status(200, "abcd"));
    // The input still carries the 0-3 range, and a range request accepts 206 alone. Taking a 200
    // would pass off a whole object as the requested slice.
    auto wrong = client->GetObjectV2(Context(), in);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().Text().find("StatusCode=200, ExpectedCodes=[206]"), std::string::npos);
}

TEST(Metadata, FromResponseHeaders) {
    HeaderMap h;
    HeaderSet(h, "ETag", "\"e\"");
    HeaderSet(h, "Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
    // The capital T checks that the flag is read without regard to letter case.
    HeaderSet(h, "X-Kiv-Delete-Marker", "True");
    // This is 2^64 - 1, the largest unsigned 64-bit value; parsing through a signed type would
    // overflow on it.
    HeaderSet(h, "X-Kiv-Hash-Crc64ecma", "18446744073709551615");
    HeaderSet(h, "X-Kiv-Meta-Taskid", "t%201");
    // The lone percent sign is not a valid escape, so the raw text is kept and the entry is not
    // dropped.
    HeaderSet(h, "X-Kiv-Meta-Bad", "100%");
    HeaderSet(h, "Content-Length", "42");
    // Decoding follows query rules, where + stands for a space: %3B, + and %3D turn into a
    // semicolon, a space and an equals sign.
    HeaderSet(h, "Content-Disposition", "attachment%3B+filename%3Da.txt");
    // The quoted date contains a comma itself, so the fields cannot be found by splitting at
    // commas. The date equals Last-Modified above, which lets the two parsed times be compared
    // directly.
    HeaderSet(h, "X-Kiv-Restore", "ongoing-request=\"false\", expiry-date=\"Mon, 02 Jan 2006 15:04:05 GMT\"");
    HeaderSet(h, "X-Kiv-Restore-Tier", "Expedited");
    HeaderSet(h, "X-Kiv-Directory", "true");
    ObjectMetaV2 m = ParseObjectMeta(h, false);
    EXPECT_EQ(m.ETag, "\"e\"");
    EXPECT_NE(m.LastModified, Time{});
    EXPECT_TRUE(m.DeleteMarker);
    EXPECT_EQ(m.HashCrc64ecma, 18446744073709551615ULL);
    // Map keys lose the header prefix and are lower-case, so the capitals of a key like taskId do
    // not survive a round trip.
    EXPECT_EQ(m.Meta.at("taskid"), "t 1");
    EXPECT_EQ(m.Meta.at("bad"), "100%");
    EXPECT_EQ(m.ContentLength, 42);
    EXPECT_EQ(m.ContentDisposition, "attachment; filename=a.txt");
    ASSERT_TRUE(m.RestoreInfo);
    EXPECT_FALSE(m.RestoreInfo->Status.OngoingRequest);
    EXPECT_EQ(m.RestoreInfo->Status.ExpiryDate, m.LastModified);
    ASSERT_TRUE(m.RestoreInfo->Param);
    EXPECT_EQ(m.RestoreInfo->Param->Tier, "Expedited");
    EXPECT_TRUE(m.IsDirectory);
    // The second argument turns decoding off, so the same header comes back in its escaped form.
    EXPECT_EQ(ParseObjectMeta(h, true).Meta.at("taskid"), "t%201");
    // An unreadable checksum becomes 0 here without an error, whereas an upload reply carrying one
    // makes the call fail.
    HeaderSet(h, "X-Kiv-Hash-Crc64ecma", "x");
    EXPECT_EQ(ParseObjectMeta(h, false).HashCrc64ecma, 0u);
}

// --- status check and error decoding -------------------------------------------------------

std::expected<Response, Error> Check(int status, std::string body, int expected, std::vector<int> accepted = {},
                                     bool readBody = true, HeaderMap h = {}) {
    // The response is assembled by hand so that checkError can run without a client or a
    // transport. The defaults expect a readable body and no extra accepted status.
    Response r;
    r.StatusCode = status;
    r.Header = std::move(h);
    r.Body = std::make_shared<StringReader>(std::move(body));
    r.RequestUrl = "http://h/b/k";
    return checkError(r, readBody, expected, accepted);
}

TEST(StatusCheck, ErrorDecoding) {
    HeaderMap h;
    // These two headers accompany each failing case, so the request ID and EC must be reported
    // even when the body holds no usable JSON.
    HeaderSet(h, "X-Kiv-Request-Id", "rid");
    HeaderSet(h, "X-Kiv-Ec", "0017-00000001");
    const std::string jsonBody =
        R"({"Code":"NoSuchKey","Message":"The specified key does not exist.","RequestId":"rid","HostId":"hid","Resource":"/b/k","EC":"0017-00000001"})";

    auto notFound = Check(404, jsonBody, 200, {}, true, h);
    ASSERT_FALSE(notFound);
    const auto* se = notFound.error().As<KivServerError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code(), "NoSuchKey");
    EXPECT_EQ(se->HostID(), "hid");
    EXPECT_EQ(se->Resource(), "/b/k");
    EXPECT_EQ(se->EC(), "0017-00000001");
    EXPECT_EQ(se->StatusCode(), 404);
    EXPECT_EQ(se->Base().RequestUrl, "http://h/b/k");
    // The text is compared in full, so field order and spacing, including the double space after
    // the colon, are part of what is pinned.
    EXPECT_EQ(notFound.error().Text(),
              "kiv: request error:  Message=The specified key does not exist., RequestID=rid, EC=0017-00000001");

    // From 400 up, a body that is not JSON is reported as invalid, and an empty one counts as that
    // too. Below 400, or when readBody is false, the message names the status and the expected
    // codes instead. Text found in the body is then appended as ResponseErr, as "moved" shows, and
    // extra accepted codes join the list, as in [200 206].
    struct Case {
        int status;
        std::string body;
        int expected;
        std::vector<int> accepted;
        bool readBody;
        std::string message;
    } cases[] = {
        {403, "", 200, {}, true, "kiv: server returned an invalid body"},
        {500, "<html>", 200, {}, true, "kiv: server returned an invalid body"},
        {302,
         "",
         200,
         {},
         true,
         "kiv: unexpected status code error: StatusCode=302, ExpectedCodes=[200], RequestID=rid"},
        {404,
         jsonBody,
         200,
         {},
         false,
         "kiv: unexpected status code error: StatusCode=404, ExpectedCodes=[200], RequestID=rid"},
        {200,
         "moved",
         204,
         {},
         true,
         "kiv: unexpected status code error: StatusCode=200, ExpectedCodes=[204], RequestID=rid, ResponseErr:moved"},
        {301,
         "",
         200,
         {206},
         true,
         "kiv: unexpected status code error: StatusCode=301, ExpectedCodes=[200 206], RequestID=rid"},
    };
    for (auto& c : cases) {
        auto r = Check(c.status, c.body, c.expected, c.accepted, c.readBody, h);
        ASSERT_FALSE(r) << c.status;
        const auto* e = r.error().As<KivServerError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Message(), c.message);
        EXPECT_EQ(e->StatusCode(), c.status);
        EXPECT_EQ(e->Base().EcCode, "0017-00000001");
    }
    // A status from the accepted list passes just as the expected one does.
    EXPECT_TRUE(Check(206, "", 200, {206}));
}

// A body that fails while being read is reported as empty, unlike one that reads cleanly to zero
// bytes, which the table above reports as invalid.
TEST(StatusCheck, UnreadableErrorBodyIsAnEmptyBody) {
    class Broken : public Reader {
    public:
        std::expected<size_t, Error> Read(char*, size_t) override {
            return std::unexpected(NewError("connection reset"));
        }
    };
    Response r;
    r.StatusCode = 503;
    r.Body = std::make_shared<Broken>();
    auto e = checkError(r, true, 200, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().As<KivServerError>()->Message(), "kiv: server returned an empty body");
    // The read failure must not hide the status: the error still carries 503, so the request stays
    // retryable.
    EXPECT_EQ(StatusCodeClassifier().Classify(e.error()), retryAction::Retry);
}

// When there is no response to check, the incoming error has to come through as it is, because the
// classifiers look for the network cause wrapped inside it.
TEST(StatusCheck, TransportErrorPassesUnchanged) {
    Error cause = MakeError<NetworkError>(7, "refused", false);
    Error e = NewClientError("refused", cause);
    auto r = checkError(std::unexpected(e), true, 200, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(e));
}

TEST(OutputDecoding, Errors) {
    auto decode = [](std::string body) {
        Response r;
        r.StatusCode = 200;
        HeaderSet(r.Header, "X-Kiv-Request-Id", "rid");
        r.Body = std::make_shared<StringReader>(std::move(body));
        return readOutputBody(r);
    };
    // Whitespace alone counts as an empty result, although bytes were received.
    auto empty = decode("  \n");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().As<KivServerError>()->Message(), "server returns empty result");
    // The reply was a 200, but the error reports status 0; the request ID is still carried over
    // for tracing.
    EXPECT_EQ(empty.error().As<KivServerError>()->StatusCode(), 0);  // never retried
    EXPECT_EQ(empty.error().As<KivServerError>()->Info().RequestID, "rid");
    EXPECT_EQ(*decode("{}"), "{}");
}

// --- multipart request shapes --------------------------------------------------------------

TEST_F(BuilderFixture, CreateMultipartUpload) {
    auto client = FakeClient(transport, clock);
    CreateMultipartUploadV2Input in;
    in.Bucket = "bkt";
    in.Key = "db.bak";
    in.ACL = "bucket-owner-read";
    in.StorageClass = "STANDARD";
    // Field names match in any letter case, and the unknown Extra field is ignored without failing
    // the decode.
    transport->script.push_back(Status(200, R"({"bucket":"bkt","KEY":"db.bak","uploadid":"U1","Extra":1})"));
    auto r = client->CreateMultipartUploadV2(Context(), in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->UploadID, "U1");
    EXPECT_EQ(r->Bucket, "bkt");
    EXPECT_EQ(r->Key, "db.bak");
    const auto& seen = transport->requests.at(0);
    EXPECT_EQ(seen.method, "POST");
    // The action is a query key with an empty value, which is rendered with its equals sign.
    EXPECT_NE(seen.url.find("?uploads="), std::string::npos);
    EXPECT_FALSE(seen.hadBody);
    EXPECT_EQ(HeaderGet(seen.header, "Content-Type"), "application/x-trash");

    in.ACL = "everyone";
    auto bad = client->CreateMultipartUploadV2(Context(), in);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(InvalidACL()));
    // The count still stands at 1 from the first call, which shows that the bad ACL was caught
    // before sending.
    EXPECT_EQ(transport->requests.size(), 1u);

    in.ACL = "";
    // A 200 whose body cannot be decoded still fails, and as a server error, not a client one.
    transport->script.push_back(Status(200, "not json"));
    auto junk = client->CreateMultipartUploadV2(Context(), in);
    ASSERT_FALSE(junk);
    EXPECT_NE(junk.error().As<KivServerError>(), nullptr);
    in.Key = "";
    EXPECT_TRUE(client->CreateMultipartUploadV2(Context(), in).error().Is(InvalidObjectNameLength()));
}

TEST_F(BuilderFixture, UploadPartChecksAndShape) {
    auto client = FakeClient(transport, clock);
    UploadPartV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.UploadID = "U1";
    in.Content = std::make_shared<StringReader>(std::string(1024, 'p'));
    // PartNumber has not been set yet and everything else is valid, so the default value is what
    // gets refused.
    auto zero = client->UploadPartV2(Context(), in);
    EXPECT_TRUE(zero.error().Is(InvalidPartNumber()));
    in.PartNumber = 1;
    in.UploadID = "";
    EXPECT_TRUE(client->UploadPartV2(Context(), in).error().Is(InvalidUploadID()));
    EXPECT_TRUE(transport->requests.empty());

    // The space checks query escaping: the ID travels as U+1, after partNumber because keys are
    // sorted.
    in.UploadID = "U 1";
    HeaderMap h;
    HeaderSet(h, "ETag", "\"p1\"");
    transport->script.push_back(Status(200, "", h));
    auto ok = client->UploadPartV2(Context(), in);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->ETag, "\"p1\"");
    // The reply does not contain the part number, so it has to be copied from the input.
    EXPECT_EQ(ok->PartNumber, 1);
    EXPECT_EQ(ok->HashCrc64ecma, 0u);
    const auto& seen = transport->requests.at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_NE(seen.url.find("partNumber=1&uploadId=U+1"), std::string::npos);
    EXPECT_FALSE(HeaderHas(seen.header, "Expect"));
    EXPECT_EQ(seen.contentLength, std::optional<int64_t>(1024));

    // 1 << 20 is 1048576 bytes, above the 65536 limit, so this part asks for 100-continue where
    // the 1024-byte part did not. The bad checksum makes the call fail as it does for a
    // whole-object upload.
    in.Content = std::make_shared<StringReader>(std::string(1 << 20, 'p'));
    HeaderSet(h, "X-Kiv-Hash-Crc64ecma", "abc");
    transport->script.push_back(Status(200, "", h));
    auto bad = client->UploadPartV2(Context(), in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().As<KivServerError>()->Message(), "kiv: server returned invalid crc");
    EXPECT_EQ(HeaderGet(transport->requests.back().header, "Expect"), "100-continue");
}

TEST_F(BuilderFixture, CompleteSortsPartsAndHandlesCompleteAll) {
    auto client = FakeClient(transport, clock);
    CompleteMultipartUploadV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.UploadID = "U1";
    // A part list is required unless CompleteAll is set, and the two exclude each other, as the
    // next call shows.
    EXPECT_TRUE(client->CompleteMultipartUploadV2(Context(), in).error().Is(InvalidPartsLength()));
    in.CompleteAll = true;
    in.Parts = {{1, "\"a\"", {}, 0}};
    EXPECT_TRUE(client->CompleteMultipartUploadV2(Context(), in).error().Is(InvalidCompleteAllPartsLength()));
    EXPECT_TRUE(transport->requests.empty());

    in.Parts.clear();
    HeaderMap h;
    HeaderSet(h, "X-Kiv-Hash-Crc64ecma", "77");
    HeaderSet(h, "X-Kiv-Version-Id", "v1");
    transport->script.push_back(Status(200, R"({"Bucket":"bkt","Key":"k","ETag":"\"all\"","hashcrc64ecma":78})", h));
    auto all = client->CompleteMultipartUploadV2(Context(), in);
    ASSERT_TRUE(all) << all.error().Text();
    // CompleteAll is signalled by a header and the request has no body, since there is no list to
    // send.
    EXPECT_EQ(HeaderGet(transport->requests[0].header, "X-Kiv-Complete-All"), "yes");
    EXPECT_FALSE(transport->requests[0].hadBody);
    EXPECT_EQ(all->HashCrc64ecma, 78u);  // the body's value replaces the header's
    EXPECT_EQ(all->VersionID, "v1");
    EXPECT_EQ(all->ETag, "\"all\"");

    in.CompleteAll = false;
    // The parts are given as 3, 1, 2 and must be sent as 1, 2, 3. The JSON carries just the number
    // and the ETag of each part.
    in.Parts = {{3, "\"c\"", {}, 0}, {1, "\"a\"", {}, 0}, {2, "\"b\"", {}, 0}};
    transport->script.push_back(Status(200, R"({"Location":"/bkt/k"})", h));
    auto r = client->CompleteMultipartUploadV2(Context(), in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(
        transport->requests[1].body,
        R"({"Parts":[{"PartNumber":1,"ETag":"\"a\""},{"PartNumber":2,"ETag":"\"b\""},{"PartNumber":3,"ETag":"\"c\""}]})");
    // This body has no checksum field, so the header's 77 stands.
    EXPECT_EQ(r->HashCrc64ecma, 77u);
    EXPECT_EQ(r->Location, "/bkt/k");

    // With a callback set, the body is the callback's own answer: it is returned as raw text and
    // never parsed, so non-JSON text is not an error here.
    in.Callback = "cb";
    transport->script.push_back(Status(200, "callback says hi", h));
    auto cb = client->CompleteMultipartUploadV2(Context(), in);
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->CallbackResult, "callback says hi");
}

TEST_F(BuilderFixture, AbortExpects204) {
    auto client = FakeClient(transport, clock);
    AbortMultipartUploadInput in{"bkt", "k", "U1"};
    transport->script.push_back(Status(204));
    EXPECT_TRUE(client->AbortMultipartUpload(Context(), in));
    EXPECT_EQ(transport->requests[0].method, "DELETE");
    // A 200 is usually success, but this operation accepts 204 alone. No request ID is scripted in
    // the test, so req-1 comes from the test helpers.
    transport->script.push_back(Status(200));
    auto r = client->AbortMultipartUpload(Context(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().As<KivServerError>()->Message(),
              "kiv: unexpected status code error: StatusCode=200, ExpectedCodes=[204], RequestID=req-1");
}

}  // namespace
