/*
 * Compares the signer's canonical request, string to sign, headers and log lines with expected
 * texts. One helper fixes the credentials, region and clock of the signers, so a request gives the
 * same text on every run. The first test takes its request from the request builder; the later
 * signing tests fill one in by hand. Key derivation is checked apart from the signer, against a
 * chain of HMAC calls written out in the test.
 */
#include "kiv/sign_v4.h"

#include <gtest/gtest.h>

#include "kiv/client.h"
#include "kiv/internal/request.h"
#include "kiv/util.h"
#include "test_util.h"

namespace {

using namespace kiv;

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(s);
}

SignV4 FixedSigner(std::string token = {}) {
    SignV4 s(std::make_shared<StaticCredentials>("AKID", "secret", token), "region-1");
    // The signer takes its time from this function. With a running clock, the dates and hashes
    // written out below would not match.
    s.SetNow([] { return At(2025, 1, 2, 3, 4, 5); });
    return s;
}

TEST(SignV4, WorkedExampleThroughTheRequestBuilder) {
    // The builder of an unsigned client makes the request; the signer then signs it.
    auto client = NewClientV2("http://192.0.2.10:9000", {WithRegion("region-1")});
    ASSERT_TRUE(client.has_value());
    // The endpoint is an IP address, so the bucket becomes the first part of the path. The path
    // stays unescaped in the request; the blank turns into %20 only in the canonical request.
    requestBuilder b((*client)->GetClient(), "bkt1", "docs/a b.txt");
    GetObjectV2Input in;
    in.ResponseContentType = "application/json";
    b.WithParams(in);
    Request req = b.Build("GET", nullptr);
    EXPECT_EQ(req.Host, "192.0.2.10:9000");
    EXPECT_EQ(req.Path, "/bkt1/docs/a b.txt");

    SignResult r = FixedSigner().Sign(req);
    // In order: method, path, query, one line per signed header sorted by name, an empty line, the
    // signed names and the payload hash. The test sets no content type, so that line shows the one
    // the builder added.
    EXPECT_EQ(r.CanonicalRequest,
              "GET\n"
              "/bkt1/docs/a%20b.txt\n"
              "response-content-type=application%2Fjson\n"
              "content-type:text/plain\n"
              "date:20250102T030405Z\n"
              "host:192.0.2.10:9000\n"
              "x-kiv-date:20250102T030405Z\n"
              "\n"
              "content-type;date;host;x-kiv-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexSHA256(r.CanonicalRequest), "8ee90741cf8a50413079c7d0aa1591cd65a77f32ccedf62913911a5859b38636");
    EXPECT_EQ(r.StringToSign,
              "KIV4-HMAC-SHA256\n20250102T030405Z\n20250102/region-1/kiv/request\n"
              "8ee90741cf8a50413079c7d0aa1591cd65a77f32ccedf62913911a5859b38636");

    const std::string auth = HeaderGet(r.Headers, "Authorization");
    EXPECT_EQ(auth.rfind("KIV4-HMAC-SHA256 Credential=AKID/20250102/region-1/kiv/request,"
                         "SignedHeaders=content-type;date;host;x-kiv-date,Signature=",
                         0),
              0u);
    // Ten is the length of "Signature=". The 32-byte HMAC in hex makes 64 digits; only this length
    // is checked, not the value.
    EXPECT_EQ(auth.size() - auth.find("Signature=") - 10, 64u);
    EXPECT_EQ(HeaderGet(r.Headers, "X-Kiv-Date"), "20250102T030405Z");
    EXPECT_EQ(HeaderGet(r.Headers, "Date"), "20250102T030405Z");
    EXPECT_FALSE(HeaderHas(r.Headers, "X-Kiv-Security-Token"));
}

TEST(SignV4, SigningKeyIsTheHmacChainOverDateRegionServiceAndRequest) {
    SigningKeyInfo info{"20250102", "region-1", {"AKID", "secret", ""}};
    // Each result is the key of the next HMAC: the secret keys the date, that digest keys the
    // region, and so on.
    auto k = HmacSHA256("secret", "20250102");
    // A digest may contain zero bytes, so the length is given explicitly. The view points into the
    // array passed in, which must outlive it.
    auto view = [](const std::array<unsigned char, 32>& a) {
        return std::string_view(reinterpret_cast<const char*>(a.data()), 32);
    };
    k = HmacSHA256(view(k), "region-1");
    k = HmacSHA256(view(k), "kiv");
    k = HmacSHA256(view(k), "request");
    EXPECT_EQ(SigningKey(info), k);
    // A different secret gives a different key (the derivation uses the secret).
    info.Credential.AccessKeySecret = "other";
    EXPECT_NE(SigningKey(info), k);
}

TEST(SignV4, CanonicalRequestEdgeCases) {
    // Line numbers start at 0: method 0, path 1, query 2, then date, host and x-kiv-date at 3 to
    // 5. An added x-kiv-meta-a lands at 6; without one, 6 is the empty separator and 7 the signed
    // names.
    struct Case {
        const char* name;
        std::function<void(Request&)> setup;
        std::map<int, std::string> lines;  // line number -> expected text
    } cases[] = {
        {"no query gives an empty third line", [](Request&) {}, {{2, ""}}},
        {"two values of one header join with a comma",
         [](Request& r) {
             r.Header["X-Kiv-Meta-A"] = {"a", "b"};
         },
         {{6, "x-kiv-meta-a:a,b"}}},
        {"white space in values collapses and ends are trimmed",
         [](Request& r) { r.Header["X-Kiv-Meta-A"] = {"  one   two \t three  "}; },
         {{6, "x-kiv-meta-a:one two three"}}},
        {"path bytes are encoded with upper-case hex, slashes kept",
         [](Request& r) { r.Path = "/bkt/a b+c/\xE4\xB8\xAD"; },
         {{1, "/bkt/a%20b%2Bc/%E4%B8%AD"}}},
        {"a slash in a query value is encoded", [](Request& r) { r.Query["k"] = {"a/b"}; }, {{2, "k=a%2Fb"}}},
        {"the signature parameter is never signed, in any case",
         [](Request& r) {
             r.Query["x-kiv-signature"] = {"s"};
             r.Query["X-Kiv-Signature"] = {"s"};
             r.Query["uploads"] = {""};
         },
         {{2, "uploads="}}},
        {"query pairs sorted by name, values in order",
         [](Request& r) {
             r.Query["partNumber"] = {"2"};
             r.Query["uploadId"] = {"u 1"};
             r.Query["a"] = {"y", "x"};
         },
         {{2, "a=y&a=x&partNumber=2&uploadId=u%201"}}},
        {"user agent is not signed",
         [](Request& r) { r.Header["User-Agent"] = {"ua"}; },
         {{6, ""}, {7, "date;host;x-kiv-date"}}},
    };
    for (const auto& c : cases) {
        Request req;
        req.Method = "PUT";
        req.Host = "h:1";
        req.Path = "/bkt/k";
        c.setup(req);
        auto canonical = FixedSigner().Sign(req).CanonicalRequest;
        // Splits at newlines and keeps empty pieces, because an empty query still takes up a line.
        // The last piece has no newline after it and is stored before the loop ends.
        std::vector<std::string> lines;
        size_t start = 0;
        while (true) {
            auto nl = canonical.find('\n', start);
            lines.push_back(canonical.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        for (const auto& [idx, text] : c.lines) {
            ASSERT_LT(static_cast<size_t>(idx), lines.size()) << c.name;
            EXPECT_EQ(lines[idx], text) << c.name << "\n" << canonical;
        }
    }
}

TEST(SignV4, SecurityTokenIsSignedAndSent) {
    Request req;
    req.Method = "GET";
    req.Host = "h";
    req.Path = "/";
    SignResult r = FixedSigner("tok").Sign(req);
    EXPECT_EQ(r.SignedHeaders, "date;host;x-kiv-date;x-kiv-security-token");
    EXPECT_EQ(HeaderGet(r.Headers, "X-Kiv-Security-Token"), "tok");
    // The token has to be in the signed text as well as in the sent headers.
    EXPECT_NE(r.CanonicalRequest.find("x-kiv-security-token:tok\n"), std::string::npos);
}

TEST(SignV4, PayloadHashComesFromTheContentSha256Header) {
    Request req;
    req.Method = "PUT";
    req.Host = "h";
    req.Path = "/k";
    req.Header["X-Kiv-Content-Sha256"] = {"abc123"};
    SignResult r = FixedSigner().Sign(req);
    // Takes what follows the last newline, the payload hash. "abc123" is no real digest, so a
    // match shows that the header's value is used as it stands.
    EXPECT_EQ(r.CanonicalRequest.substr(r.CanonicalRequest.rfind('\n') + 1), "abc123");
}

TEST(SignV4, DebugLinesCarryCanonicalRequestAndStringToSignButNoSecret) {
    auto logger = std::make_shared<kivtest::RecordingLogger>();
    SignV4 s = FixedSigner();
    s.SetLogger(logger);
    Request req;
    req.Method = "GET";
    req.Host = "h";
    req.Path = "/k";
    SignResult r = s.Sign(req);
    ASSERT_EQ(logger->lines.size(), 2u);
    EXPECT_EQ(logger->lines[0], "DEBUG [kiv] CanonicalString:\n" + r.CanonicalRequest + "\n");
    EXPECT_EQ(logger->lines[1], "DEBUG [kiv] StringToSign:\n" + r.StringToSign + "\n");
    // The fixed secret is itself the word "secret", so this searches both lines for the key's
    // actual value.
    for (const auto& l : logger->lines) EXPECT_EQ(l.find("secret"), std::string::npos);
}

}  // namespace
