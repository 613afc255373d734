// The server's signature verifier against a reference request whose canonical form and hash
// are known, and against the test signer, which is written separately from the signing rules.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "kiv_local_test_support.h"
#include "sign_check.h"

namespace {

// Every signature in these tests is made for this instant, and the verifier gets its own time as
// an argument, so results do not depend on the machine's clock.
constexpr std::time_t kExampleTime = 1735787045;  // 2025-01-02T03:04:05Z

// The parts run in a fixed order: method, path, query, one line per signed header in name order, a
// blank line, the signed names, then the payload hash, here the SHA-256 of no bytes. A slash stays
// as it is in the path but becomes %2F in a query value.
const char* kExampleCanonical =
    "GET\n"
    "/bkt1/docs/a%20b.txt\n"
    "response-content-type=application%2Fjson\n"
    "content-type:text/plain\n"
    "date:20250102T030405Z\n"
    "host:192.0.2.10:9000\n"
    "x-kiv-date:20250102T030405Z\n"
    "\n"
    "content-type;date;host;x-kiv-date\n"
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fields are filled by position, so their order must follow SignInput; the key, secret and
// region are all strings, and swapping them would still compile. User-Agent is sent but does not
// appear in kExampleCanonical, which shows that such a header stays out of the signature.
kltest::SignInput ExampleInput() {
    return {"GET",
            "192.0.2.10:9000",
            "/bkt1/docs/a b.txt",
            {{"response-content-type", "application/json"}},
            {{"Content-Type", "text/plain"}, {"User-Agent", "test-agent/1.0"}},
            "AKEXAMPLE",
            "example-secret",
            "region-1",
            kExampleTime};
}

// The request as the server sees it: the sent headers plus the signature headers and Host.
kivlocal::SignedRequestView ViewOf(const kltest::SignInput& in, const kltest::SignOutput& out) {
    kivlocal::SignedRequestView v;
    v.method = in.method;
    v.path = in.path;
    for (const auto& [n, val] : in.query) v.query.push_back({n, val});
    for (const auto& [n, val] : in.headers) v.headers.push_back({n, val});
    for (const auto& [n, val] : out.headers) v.headers.push_back({n, val});
    // SignInput keeps the host apart from its headers, and the verifier needs it among them
    // because "host" is one of the signed names.
    v.headers.push_back({"Host", in.host});
    return v;
}

TEST(SignCheck, ReferenceRequestCanonicalFormAndStringToSign) {
    auto in = ExampleInput();
    auto out = kltest::Sign(in);
    // The signer is tied to fixed text first. Comparing it only with the server's code would miss
    // a mistake that both of them make.
    EXPECT_EQ(out.canonicalRequest, kExampleCanonical);
    EXPECT_EQ(kltest::Sha256Hex(out.canonicalRequest),
              "8ee90741cf8a50413079c7d0aa1591cd65a77f32ccedf62913911a5859b38636");
    EXPECT_EQ(out.stringToSign,
              "KIV4-HMAC-SHA256\n20250102T030405Z\n20250102/region-1/kiv/request\n"
              "8ee90741cf8a50413079c7d0aa1591cd65a77f32ccedf62913911a5859b38636");

    auto view = ViewOf(in, out);
    // The signed names are given in lower case while the view holds names such as "Content-Type",
    // so this passes only if header lookup ignores case.
    auto canonical = kivlocal::CanonicalRequest(view, {"content-type", "date", "host", "x-kiv-date"},
                                                "content-type;date;host;x-kiv-date", kivlocal::kEmptyPayloadHash);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, kExampleCanonical);
    EXPECT_EQ(kivlocal::StringToSign("20250102T030405Z", "20250102/region-1/kiv/request", *canonical),
              out.stringToSign);
}

TEST(SignCheck, VerifierAcceptsExampleAtItsTimeAndRefusesItAnHourLater) {
    auto in = ExampleInput();
    auto view = ViewOf(in, kltest::Sign(in));
    kivlocal::Credential cred{"AKEXAMPLE", "example-secret", "region-1"};
    // VerifyRequest returns an empty result when it accepts and a failure when it refuses, so a
    // false value here means accepted.
    EXPECT_FALSE(kivlocal::VerifyRequest(view, cred, kExampleTime));
    // The view and the credential are unchanged; only the server's time moves, by 3600 seconds, so
    // the refusal can come from nothing else.
    auto late = kivlocal::VerifyRequest(view, cred, kExampleTime + 3600);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, "RequestTimeTooSkewed");
}

// Changes made to a correctly signed request and the refusal each one gets.
TEST(SignCheck, VerifierRefusals) {
    auto in = ExampleInput();
    const auto signedView = ViewOf(in, kltest::Sign(in));
    kivlocal::Credential cred{"AKEXAMPLE", "example-secret", "region-1"};
    auto set = [](kivlocal::SignedRequestView& v, const std::string& name, const std::string& value) {
        for (auto& h : v.headers)
            if (h.name == name) h.value = value;
    };
    // The explicit reference return type matters: with a plain deduced type the lambda would
    // return a copy, and the edits below would never reach the view.
    auto authz = [&](kivlocal::SignedRequestView& v) -> std::string& {
        for (auto& h : v.headers)
            if (h.name == "Authorization") return h.value;
        throw std::runtime_error("no Authorization");
    };
    // The text to replace must be present. Otherwise find gives npos and std::string::replace
    // throws, so a case cannot go on with an unchanged request.
    auto replace = [](std::string& text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::function<void(kivlocal::SignedRequestView&)> change;
        std::string code;
    };
    // No case signs the request again, so the codes also fix the order of the checks. With the
    // date moved to 20250103 against a scope of 20250102 the signature no longer fits either, yet
    // the scope error must be the one reported.
    const std::vector<Case> cases = {
        {"request date on another day than the scope",
         [&](auto& v) {
             set(v, "X-Kiv-Date", "20250103T030405Z");
             set(v, "Date", "20250103T030405Z");
         },
         "AuthorizationHeaderMalformed"},
        {"no request date",
         [&](auto& v) { std::erase_if(v.headers, [](auto& h) { return h.name == "X-Kiv-Date" || h.name == "Date"; }); },
         "AccessDenied"},
        {"scope of another service", [&](auto& v) { replace(authz(v), "/kiv/request", "/other/request"); },
         "AuthorizationHeaderMalformed"},
        {"another scheme", [&](auto& v) { replace(authz(v), "KIV4-HMAC-SHA256", "XYZ4-HMAC-SHA256"); },
         "AuthorizationHeaderMalformed"},
        {"host left unsigned", [&](auto& v) { replace(authz(v), ";host;", ";"); }, "AccessDenied"},
        {"path changed", [&](auto& v) { v.path = "/bkt1/docs/other.txt"; }, "SignatureDoesNotMatch"},
        {"query changed", [&](auto& v) { v.query[0].value = "text/html"; }, "SignatureDoesNotMatch"},
        {"method changed", [&](auto& v) { v.method = "DELETE"; }, "SignatureDoesNotMatch"},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so one change does not carry over into the next case.
        auto view = signedView;
        c.change(view);
        auto failure = kivlocal::VerifyRequest(view, cred, kExampleTime);
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->code, c.code) << c.name << ": " << failure->message;
    }
}

// Requests whose canonical forms exercise the encoding and header rules; each is signed by
// the test signer and must pass the server's verifier unchanged.
TEST(SignCheck, VerifierAgreesWithTestSignerOnEncodingRules) {
    struct Case {
        const char* name;
        std::string path;
        kltest::Params query;
        kltest::Params headers;
    };
    // No canonical text is expected here; a case passes when signer and verifier agree. The view
    // carries no body, so 64 letters 'a' can serve as the declared payload hash.
    const std::vector<Case> cases = {
        {"no query", "/b/k.txt", {}, {}},
        {"space plus and multibyte key", "/b/a b+c\xE4\xB8\xAD.bak", {}, {}},
        {"slash in query value", "/b/k", {{"response-content-type", "application/json"}, {"uploads", ""}}, {}},
        {"repeated header joined with comma", "/b/k", {}, {{"X-Kiv-Meta-Tag", "a"}, {"X-Kiv-Meta-Tag", "b"}}},
        {"spaces collapsed", "/b/k", {}, {{"X-Kiv-Meta-Note", "  two   inner  spaces "}}},
        {"payload hash header", "/b/k", {}, {{"X-Kiv-Content-Sha256", std::string(64, 'a')}}},
    };
    kivlocal::Credential cred{"AK", "SK", "r-1"};
    for (const auto& c : cases) {
        kltest::SignInput in{"PUT", "127.0.0.1:1", c.path, c.query, c.headers, "AK", "SK", "r-1", kExampleTime};
        auto view = ViewOf(in, kltest::Sign(in));
        auto failure = kivlocal::VerifyRequest(view, cred, kExampleTime);
        // GoogleTest evaluates the streamed text only when the expectation fails, so failure is
        // not dereferenced while it is empty.
        EXPECT_FALSE(failure) << c.name << ": " << failure->code << " " << failure->message;
    }
}

}  // namespace
