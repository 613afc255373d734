// Verification of the KIV4-HMAC-SHA256 request signature on the server side.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivlocal {

// One decoded query parameter, in the order it appeared on the request line.
struct QueryParam {
    std::string name;
    std::string value;
};

// A request header as received (name as sent, raw value).
struct HeaderField {
    std::string name;
    std::string value;
};

// What the verifier needs to know about a request.
struct SignedRequestView {
    std::string method;
    std::string path;  // percent-decoded path, starting with "/"
    std::vector<QueryParam> query;
    std::vector<HeaderField> headers;
};

// The parts of an Authorization header of the KIV4-HMAC-SHA256 scheme.
struct AuthorizationParts {
    std::string accessKey;
    std::string date;  // scope date, yyyymmdd
    std::string region;
    std::string service;     // "kiv"
    std::string terminator;  // "request"
    std::vector<std::string> signedHeaders;
    std::string signedHeadersText;
    std::string signature;
};

struct Credential {
    std::string accessKey;
    std::string secretKey;
    std::string region;
};

// A refusal of the verifier: error code and message for the error body.
struct AuthFailure {
    std::string code;
    std::string message;
};

inline constexpr std::string_view kSignAlgorithm = "KIV4-HMAC-SHA256";
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encoding of the signature scheme: unreserved bytes stay, "/" stays unless
// encodeSlash is set, everything else becomes %XX with upper-case hex.
std::string UriEncode(std::string_view text, bool encodeSlash);

// Percent-decoding; with plusIsSpace a "+" becomes a space (query component form).
// Returns nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

// Splits a raw query string ("a=1&b") into decoded parameters.
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view raw);

std::optional<AuthorizationParts> ParseAuthorization(std::string_view value);

// The canonical request for the given signed header names and payload hash.
// Returns nullopt when a signed header is missing from the request.
std::optional<std::string> CanonicalRequest(const SignedRequestView& req, const std::vector<std::string>& signedHeaders,
                                            const std::string& signedHeadersText, std::string_view payloadHash);

std::string StringToSign(std::string_view dateTime, std::string_view scope, std::string_view canonicalRequest);

// 32-byte signing key derived from the secret, date and region.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region);

std::string HexSha256(std::string_view data);
std::string HexHmacSha256(std::string_view key, std::string_view data);

// Parses yyyymmddThhmmssZ into seconds since the epoch.
std::optional<std::time_t> ParseSignDateTime(std::string_view text);

// Checks a request's signature; `now` is the server's clock. Returns nullopt when
// the request is correctly signed with the credential.
std::optional<AuthFailure> VerifyRequest(const SignedRequestView& req, const Credential& cred, std::time_t now);

}  // namespace kivlocal
