/*
 * Checks that a request was signed with the server's credential, by computing the signature again
 * from the request and comparing it with the one sent. VerifyRequest drives the path: the
 * Authorization header is split into its parts, those are checked against the credential and the
 * clock, then CanonicalRequest, StringToSign and SigningKey feed one final HMAC. The encoding here
 * must match the client's byte for byte, since a single differing byte changes the signature.
 * Nothing is kept between calls, so the result depends on the arguments alone.
 */
#include "sign_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kivlocal {
namespace {

// Digests and signatures are written in lower-case hex, percent escapes in upper case; both end up
// in hashed or compared text, so the two tables are not interchangeable.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::time_t kMaxSkewSeconds = 15 * 60;

std::string ToHex(const unsigned char* data, size_t n) {
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0xf];
    }
    return out;
}

// Internal linkage keeps this and IEquals apart from the functions of the same names declared in
// server_internal.h. The cast to unsigned char is needed because tolower is undefined for negative
// values, which bytes above 0x7F can be.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Trims the ends and turns inner runs of white space into one space.
std::string NormalizeValue(std::string_view v) {
    v = Trim(v);
    std::string out;
    out.reserve(v.size());
    bool inSpace = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            inSpace = true;
            continue;
        }
        // A run of white space is only remembered and written as one space before the next visible
        // character, so a run at either end leaves nothing: "a \t b" becomes "a b".
        if (inSpace && !out.empty()) out.push_back(' ');
        inSpace = false;
        out.push_back(c);
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns the first header of that name, ignoring case, or null. The pointer refers into the
// request's headers and is valid only as long as they are.
const std::string* FindHeader(const SignedRequestView& req, std::string_view name) {
    for (const auto& h : req.headers)
        if (IEquals(h.name, name)) return &h.value;
    return nullptr;
}

AuthFailure Malformed(std::string detail) {
    return {"AuthorizationHeaderMalformed", "The authorization header is malformed; " + detail};
}

}  // namespace

// Keeps letters, digits and - _ . ~ and escapes each other byte. With encodeSlash "a b/c" gives
// "a%20b%2Fc"; without it, as for paths, "a%20b/c".
std::string UriEncode(std::string_view text, bool encodeSlash) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xf]);
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while
            // "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::vector<QueryParam>> ParseQuery(std::string_view raw) {
    std::vector<QueryParam> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view item = raw.substr(0, amp);
        // The text is cut at '&' and '=' before decoding, so an escaped %26 or %3D stays part of
        // its name or value. "a=1&&b" gives a with "1" and b with an empty value; the empty item
        // is skipped.
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        auto name = PercentDecode(item.substr(0, eq), true);
        auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        out.push_back({std::move(*name), std::move(*value)});
    }
    return out;
}

// Parses the algorithm name followed by comma-separated Credential, SignedHeaders and Signature
// items, in whatever order they come. An unknown item, one without '=' or a missing one of the
// three gives nullopt.
std::optional<AuthorizationParts> ParseAuthorization(std::string_view value) {
    value = Trim(value);
    if (value.substr(0, kSignAlgorithm.size()) != kSignAlgorithm) return std::nullopt;
    value.remove_prefix(kSignAlgorithm.size());
    // Without this test a longer scheme name that merely starts with the algorithm's name would be
    // accepted.
    if (value.empty() || value.front() != ' ') return std::nullopt;
    AuthorizationParts parts;
    bool haveCred = false, haveHeaders = false, haveSig = false;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = Trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = item.substr(0, eq);
        std::string_view val = item.substr(eq + 1);
        if (key == "Credential") {
            std::vector<std::string> fields;
            size_t start = 0;
            while (true) {
                size_t slash = val.find('/', start);
                // On the last field slash is npos, and substr clamps the huge count to the end of
                // the text.
                fields.emplace_back(val.substr(start, slash - start));
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            // The fields are access key, date, region, service and terminator. An access key
            // containing a slash would yield more than five and is refused.
            if (fields.size() != 5) return std::nullopt;
            parts.accessKey = fields[0];
            parts.date = fields[1];
            parts.region = fields[2];
            parts.service = fields[3];
            parts.terminator = fields[4];
            haveCred = true;
        } else if (key == "SignedHeaders") {
            // The list is kept as sent as well as split, because the canonical request repeats
            // this exact text.
            parts.signedHeadersText = std::string(val);
            size_t start = 0;
            // The <= lets an empty list or a trailing ';' reach the empty-name test and be
            // refused.
            while (start <= val.size()) {
                size_t semi = val.find(';', start);
                std::string_view name = val.substr(start, semi - start);
                if (name.empty()) return std::nullopt;
                parts.signedHeaders.emplace_back(name);
                if (semi == std::string_view::npos) break;
                start = semi + 1;
            }
            haveHeaders = true;
        } else if (key == "Signature") {
            parts.signature = std::string(val);
            haveSig = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveCred || !haveHeaders || !haveSig) return std::nullopt;
    return parts;
}

// Builds the text both sides hash: method, path, query, one line per signed header, an empty line,
// the header list and the payload hash. GET of "/b/a b" with y and x=1, signing host, starts
// "GET\n/b/a%20b\nx=1&y=\nhost:". Returns nullopt when a signed header is absent from the request.
std::optional<std::string> CanonicalRequest(const SignedRequestView& req, const std::vector<std::string>& signedHeaders,
                                            const std::string& signedHeadersText, std::string_view payloadHash) {
    std::string out = req.method;
    out += '\n';
    // The path must come in decoded form: an existing escape would have its '%' encoded again as
    // %25.
    out += req.path.empty() ? std::string("/") : UriEncode(req.path, false);
    out += '\n';

    std::vector<const QueryParam*> params;
    // A signature cannot cover itself, so its own query parameter is left out.
    for (const auto& q : req.query)
        if (Lower(q.name) != "x-kiv-signature") params.push_back(&q);
    // Sorting makes the result independent of the order of different names; being stable, it
    // leaves repeated names in request order.
    std::stable_sort(params.begin(), params.end(),
                     [](const QueryParam* a, const QueryParam* b) { return a->name < b->name; });
    bool first = true;
    for (const auto* q : params) {
        if (!first) out += '&';
        first = false;
        out += UriEncode(q->name, true);
        out += '=';
        out += UriEncode(q->value, true);
    }
    out += '\n';

    for (const auto& name : signedHeaders) {
        std::string joined;
        bool found = false;
        // Headers sent several times under one name are joined with commas in request order, each
        // value normalized first.
        for (const auto& h : req.headers) {
            if (!IEquals(h.name, name)) continue;
            if (found) joined += ',';
            joined += NormalizeValue(h.value);
            found = true;
        }
        if (!found) return std::nullopt;
        out += Lower(name);
        out += ':';
        out += joined;
        out += '\n';
    }
    out += '\n';
    out += signedHeadersText;
    out += '\n';
    out += payloadHash;
    return out;
}

std::string StringToSign(std::string_view dateTime, std::string_view scope, std::string_view canonicalRequest) {
    std::string out(kSignAlgorithm);
    out += '\n';
    out += dateTime;
    out += '\n';
    out += scope;
    out += '\n';
    out += HexSha256(canonicalRequest);
    return out;
}

namespace {
// Returns the raw 32 bytes, which may include zero bytes; the explicit length keeps them, and the
// result can serve directly as the next key.
std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}
}  // namespace

// Each HMAC keys the next, from secret through date, region and "kiv" to "request", so the
// resulting key fits one day and one region only.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region) {
    std::string k = Hmac(secret, date);
    k = Hmac(k, region);
    k = Hmac(k, "kiv");
    return Hmac(k, "request");
}

std::string HexSha256(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return ToHex(md, sizeof md);
}

std::string HexHmacSha256(std::string_view key, std::string_view data) {
    std::string mac = Hmac(key, data);
    return ToHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

// Accepts exactly the form 20240131T235959Z and reads it as UTC.
std::optional<std::time_t> ParseSignDateTime(std::string_view t) {
    if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
    auto num = [&](size_t pos, size_t len) -> int {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            // A non-digit yields -1, which each of the range checks below refuses.
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Returns nullopt when the request is accepted, otherwise the code and message of the first check
// that fails. The order of the checks therefore decides which error a client sees.
std::optional<AuthFailure> VerifyRequest(const SignedRequestView& req, const Credential& cred, std::time_t now) {
    const std::string* authz = FindHeader(req, "Authorization");
    if (!authz) return AuthFailure{"AccessDenied", "The request is not signed."};
    auto parts = ParseAuthorization(*authz);
    if (!parts) return Malformed("expected KIV4-HMAC-SHA256 Credential=...,SignedHeaders=...,Signature=...");
    if (parts->accessKey != cred.accessKey)
        return AuthFailure{"InvalidAccessKeyId", "The access key ID is not known to this service."};
    if (parts->region != cred.region)
        return Malformed("the credential scope names the region '" + parts->region + "', this service is '" +
                         cred.region + "'");
    if (parts->service != "kiv" || parts->terminator != "request")
        return Malformed("the credential scope must end with /kiv/request");

    const std::string* dateHeader = FindHeader(req, "X-Kiv-Date");
    // The Date header is only a fallback and must use the same compact form; the usual HTTP date
    // fails to parse.
    if (!dateHeader) dateHeader = FindHeader(req, "Date");
    std::optional<std::time_t> when = dateHeader ? ParseSignDateTime(Trim(*dateHeader)) : std::nullopt;
    if (!when) return AuthFailure{"AccessDenied", "KIV authentication requires a valid X-Kiv-Date header."};
    std::string dateTime(Trim(*dateHeader));
    // The signing key is derived from the scope's date, so it has to be the day of the request:
    // its first eight characters.
    if (parts->date != dateTime.substr(0, 8))
        return Malformed("the credential date '" + parts->date + "' does not match the request date");
    // A difference of exactly 900 seconds, either way, still passes.
    if (*when > now + kMaxSkewSeconds || *when < now - kMaxSkewSeconds)
        return AuthFailure{"RequestTimeTooSkewed",
                           "The request time differs from the server time by more than 15 minutes."};

    bool hostSigned = false;
    for (const auto& name : parts->signedHeaders) {
        // The comparisons with "host" and lname below are case-sensitive, so they rely on
        // lower-case names here.
        if (name != Lower(name)) return Malformed("signed header names must be lower case");
        if (name == "host") hostSigned = true;
    }
    if (!hostSigned) return AuthFailure{"AccessDenied", "The host header must be signed."};
    // Each header starting with x-kiv must be in the signed list, so one added after signing is
    // refused. This also covers the payload hash header read below.
    for (const auto& h : req.headers) {
        std::string lname = Lower(h.name);
        if (lname.rfind("x-kiv", 0) != 0) continue;
        if (std::find(parts->signedHeaders.begin(), parts->signedHeaders.end(), lname) == parts->signedHeaders.end())
            return AuthFailure{"AccessDenied",
                               "There were headers present in the request which were not signed: " + lname};
    }

    const std::string* sha = FindHeader(req, "X-Kiv-Content-Sha256");
    // The hash is the one the client declares; the body is not read here.
    std::string payloadHash = sha ? std::string(Trim(*sha)) : std::string(kEmptyPayloadHash);
    auto canonical = CanonicalRequest(req, parts->signedHeaders, parts->signedHeadersText, payloadHash);
    const AuthFailure mismatch{"SignatureDoesNotMatch",
                               "The request signature does not match the one computed with the secret key."};
    if (!canonical) return mismatch;
    // Service and terminator were compared with these literals above, so the rebuilt scope equals
    // the one the client sent.
    std::string scope = parts->date + "/" + parts->region + "/kiv/request";
    std::string expected = HexHmacSha256(SigningKey(cred.secretKey, parts->date, parts->region),
                                         StringToSign(dateTime, scope, *canonical));
    // CRYPTO_memcmp needs equal lengths, hence the size test first, and its running time does not
    // depend on where the bytes differ. The comparison is exact, so a signature in upper-case hex
    // does not match.
    if (expected.size() != parts->signature.size() ||
        CRYPTO_memcmp(expected.data(), parts->signature.data(), expected.size()) != 0)
        return mismatch;
    return std::nullopt;
}

}  // namespace kivlocal
