/*
 * Checks how an endpoint string and a list of options turn into a client's scheme, host, region,
 * URL mode and retry settings, and which combinations are refused. NewClientV2 returns either a
 * client or an error, and the tests read the settings back through GetClient without sending a
 * request. The remaining tests cover the name rules for buckets and keys and the choice of a media
 * type from a key's ending. Most of the checks are tables of cases run in a loop, and each test
 * builds its own objects, so the tests can run in any order.
 */
#include "kiv/client.h"

#include <gtest/gtest.h>

#include <regex>

#include "kiv/internal/check.h"
#include "kiv/consts.h"
#include "kiv/mime.h"

namespace {

using namespace kiv;

// Passing credentials makes a region necessary: a host outside the region table builds without
// either, but fails once these are given with no region.
auto Creds() { return WithCredentials(NewStaticCredentials("AK", "SK")); }

TEST(ClientConstruction, EndpointRegionSchemeAndUrlMode) {
    // The host is read from the table, so the cases follow a change of its value; at() throws if
    // the region itself is gone.
    const std::string northHost = RegionTable().at("kiv-north-1");
    // The case that takes the region from a table host passes credentials but no region, so it
    // would fail to build if the host were not looked up.
    struct Case {
        const char* name;
        std::string endpoint;
        std::vector<ClientOption> opts;
        std::string scheme, host, region;
        urlMode mode;
    } cases[] = {
        {"empty endpoint takes the region's host",
         "",
         {WithRegion("kiv-north-1")},
         "https",
         northHost,
         "kiv-north-1",
         urlModeDefault},
        {"http IPv4 with port is path style",
         "http://127.0.0.1:9000",
         {WithRegion("r")},
         "http",
         "127.0.0.1:9000",
         "r",
         urlModePath},
        {"no scheme means https",
         "store.example.net",
         {WithRegion("r")},
         "https",
         "store.example.net",
         "r",
         urlModeDefault},
        {"IPv6 with port is path style", "http://[::1]:9000", {}, "http", "[::1]:9000", "", urlModePath},
        {"a given endpoint wins over the region's",
         "https://other.example",
         {WithRegion("kiv-north-1")},
         "https",
         "other.example",
         "kiv-north-1",
         urlModeDefault},
        {"region taken from a table host",
         "https://" + northHost,
         {Creds()},
         "https",
         northHost,
         "kiv-north-1",
         urlModeDefault},
        {"trailing slash stays in the host", "http://h.example/", {}, "http", "h.example/", "", urlModeDefault},
    };
    for (auto& c : cases) {
        auto r = NewClientV2(c.endpoint, c.opts);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
        const Client& cl = (*r)->GetClient();
        EXPECT_EQ(cl.scheme, c.scheme) << c.name;
        EXPECT_EQ(cl.host, c.host) << c.name;
        EXPECT_EQ(cl.config.Region, c.region) << c.name;
        EXPECT_EQ(cl.urlMode, c.mode) << c.name;
    }
}

TEST(ClientConstruction, Failures) {
    // The scheme and host are well formed; what is wrong is that the host is not in the region
    // table and no region is given to sign with.
    auto missing = NewClientV2("https://unknown.example", {Creds()});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "kiv: request error:  Message=kiv: missing Region option, RequestID=, EC=");

    // Region and credentials are both supplied, so the endpoint is the only reason left for the
    // refusal.
    for (const auto& s3 : S3CompatibleHosts()) {
        auto r = NewClientV2("https://" + s3, {WithRegion("kiv-north-1"), Creds()});
        ASSERT_FALSE(r.has_value()) << s3;
        EXPECT_TRUE(r.error().Is(InvalidS3Endpoint()));
    }
    // Message() gives the bare sentence, while Text(), as checked above, wraps it with a prefix
    // and the request fields.
    EXPECT_EQ(InvalidS3Endpoint().As<KivClientError>()->Message(),
              "do not support s3 endpoint, please use kiv endpoint");
    // Only the argument is tested, not an endpoint an option fills in.
    EXPECT_TRUE(NewClientV2("", {WithRegion("kiv-north-1")}).has_value());
    // No endpoint and an unknown region is not a construction error.
    EXPECT_TRUE(NewClientV2("", {WithRegion("nowhere")}).has_value());
}

TEST(ClientConstruction, DefaultsAndRetryCount) {
    auto c = NewClientV2("http://127.0.0.1:1", {});
    ASSERT_TRUE(c);
    const Client& cl = (*c)->GetClient();
    using std::chrono::milliseconds;
    // The waits double from 100 ms, and three of them mean three retries unless an option says
    // otherwise.
    EXPECT_EQ(cl.retry->backoff, (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400)}));
    EXPECT_TRUE(cl.enableCRC);
    EXPECT_EQ(cl.except100ContinueThreshold, 65536);
    EXPECT_FALSE(cl.signer);
    EXPECT_EQ(cl.config.TransportConfig.HighLatencyLogThreshold, 100);
    EXPECT_EQ(cl.config.TransportConfig.MaxConnsPerHost, 1024);

    auto ten = NewClientV2("http://127.0.0.1:1", {WithMaxRetryCount(10)});
    // This is a reference into the client that ten owns, so ten has to outlive it.
    const auto& b = (*ten)->GetClient().retry->backoff;
    ASSERT_EQ(b.size(), 10u);
    EXPECT_EQ(b.front(), milliseconds(100));
    // The tenth wait is 100 ms doubled nine times, 100 * 512 = 51200 ms, so no upper limit cuts in
    // up to this point.
    EXPECT_EQ(b.back(), milliseconds(51200));
    EXPECT_TRUE((*NewClientV2("http://127.0.0.1:1", {WithMaxRetryCount(0)}))->GetClient().retry->backoff.empty());
    // A negative count keeps the default of three waits, whereas zero, checked just above, turns
    // retries off.
    EXPECT_EQ((*NewClientV2("http://127.0.0.1:1", {WithMaxRetryCount(-1)}))->GetClient().retry->backoff.size(), 3u);
}

TEST(ClientConstruction, UserAgentAndRegionTable) {
    // regex_match has to cover the whole string, so any text before the product name or after the
    // closing bracket fails the test.
    EXPECT_TRUE(std::regex_match(UserAgent(), std::regex(R"(kiv-client-sdk/v[0-9.]+ \([a-z]+/[a-z0-9]+;.+\))")))
        << UserAgent();
    auto t = SupportedRegion();
    // The table sizes are fixed numbers here, so adding or removing a region or host means
    // changing them too.
    EXPECT_EQ(t.size(), 5u);
    t.clear();
    EXPECT_EQ(SupportedRegion().size(), 5u);
    EXPECT_EQ(S3CompatibleHosts().size(), 10u);
}

TEST(NameChecks, BucketAndKey) {
    struct Case {
        std::string bucket;
        bool custom;
        // Cases hold the address of the shared error value, which works because these functions
        // return references and not temporaries.
        const Error* want;  // nullptr: passes
    } cases[] = {
        {"ab", false, &InvalidBucketNameLength()},
        {std::string(64, 'a'), false, &InvalidBucketNameLength()},
        {std::string(63, 'a'), false, nullptr},
        {"abc", false, nullptr},
        {"Abc", false, &InvalidBucketNameCharacter()},
        {"ab_c", false, &InvalidBucketNameCharacter()},
        {"ab\xC3\xA9", false, &InvalidBucketNameCharacter()},
        {"-abc", false, &InvalidBucketNameStartingOrEnding()},
        {"abc-", false, &InvalidBucketNameStartingOrEnding()},
        {"a", true, nullptr},
        {"Bad_Name", true, nullptr},
    };
    // The table pins both edges of the length rule: 2 and 64 bytes fail, 3 and 63 pass. With
    // custom set, "a" and "Bad_Name" pass although they break the length and character rules.
    for (const auto& c : cases) {
        Error e = isValidBucketName(c.bucket, c.custom);
        if (c.want) {
            EXPECT_TRUE(e.Is(*c.want)) << c.bucket << " -> " << e.Text();
        } else {
            EXPECT_FALSE(e) << c.bucket << " -> " << e.Text();
        }
    }
    EXPECT_TRUE(isValidNames("abc", "", false).Is(InvalidObjectNameLength()));
    EXPECT_TRUE(isValidNames("ab", "", false).Is(InvalidBucketNameLength()));  // bucket checked first
    // The keys in the extra list are checked as well: "k" and "x" are fine, and the empty second
    // entry causes the error.
    EXPECT_TRUE(isValidNames("abc", "k", false, {"x", ""}).Is(InvalidObjectNameLength()));
    EXPECT_FALSE(isValidNames("abc", std::string(5000, 'k'), false));
    EXPECT_EQ(InvalidBucketNameStartingOrEnding().As<KivClientError>()->Message(),
              "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'");
}

TEST(MediaTypes, ByExtension) {
    ExtensionBasedContentTypeRecognizer r;
    // An empty key gives an empty type, but an unknown or missing extension gives
    // binary/octet-stream. Matching is case-sensitive, and a dot in a directory name does not
    // count, so "a/b.c/file" has no extension.
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {
        {"", ""},
        {"a.txt", "text/plain"},
        {"a.csv", "text/csv"},
        {"a.json", "application/json"},
        {"a.xml", "application/xml"},
        {"a.html", "text/html"},
        {"a.gz", "application/gzip"},
        {"a.zip", "application/zip"},
        {"a.sql", "application/x-sql"},
        {"a.exe", "application/x-msdos-program"},
        {"a.dll", "application/x-msdos-program"},
        {"a.bin", "application/octet-stream"},
        {"data.bak", "application/x-trash"},
        {"db_20250101_LOG.trn", "binary/octet-stream"},
        {"a/b.c/file", "binary/octet-stream"},
        {"x.TXT", "binary/octet-stream"},
        {"noext", "binary/octet-stream"},
        {"font.pcf.Z", "binary/octet-stream"},
        {"dir.v2/a.tar.gz", "application/gzip"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.ContentType(c.key), c.type) << c.key;
    EXPECT_EQ(MediaTypeTableSize(), 538u);
    // The table does have this two-part entry, yet "font.pcf.Z" got the fallback type above,
    // because only the part after the last dot is looked up.
    EXPECT_FALSE(MediaTypeOfExtension("pcf.Z").empty());
}

}  // namespace
