/*
 * Computes the signature of a request and the headers that carry it. Sign filters and sorts
 * headers and query, writes them into a canonical text, and signs the hash of that text with a key
 * derived from the secret, day and region. The server has to arrive at the same bytes, so
 * separators, sorting and escaping here are part of the protocol. The signed date and token are
 * returned as headers and must be sent with the request.
 */
#include "kiv/sign_v4.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "kiv/internal/crypto.h"
#include "kiv/util.h"
#include "platform/time.h"

namespace kiv {

namespace {

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// Inner runs of white space become one space; the ends are trimmed.
std::string CollapseSpaces(std::string_view v) {
    // A space is held back until the next visible character, so trailing ones are never written,
    // and leading ones are dropped because out is still empty: " a \t b " gives "a b".
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The view borrows the array and must not outlive it.
std::string_view AsView(const std::array<unsigned char, 32>& a) {
    return {reinterpret_cast<const char*>(a.data()), a.size()};
}

}  // namespace

// Expects a lowercase name. Content-Type counts as a header but not as a query parameter; names
// starting with "x-kiv" count in both.
bool defaultSigningHeaderV4(std::string_view lowerName, bool isQuery) {
    return (lowerName == "content-type" && !isQuery) || lowerName.substr(0, 5) == "x-kiv";
}

// The signature cannot cover itself, so its own parameter is left out.
bool defaultSigningQueryV4(std::string_view lowerName) { return lowerName != "x-kiv-signature"; }

Time UTCNow() { return std::chrono::system_clock::now(); }

// Letters, digits and - _ . ~ stay; other bytes become % and two uppercase digits. "a b/c" gives
// "a%20b/c", or "a%20b%2Fc" when encodeSlash is set. Iterating as unsigned char keeps bytes from
// 0x80 up valid as indexes into hex.
std::string URIEncode(std::string_view s, bool encodeSlash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string HexSHA256(std::string_view data) {
    const auto md = crypto::Sha256(data);
    return Hex(md.data(), md.size());
}

std::array<unsigned char, 32> HmacSHA256(std::string_view key, std::string_view data) {
    return crypto::HmacSha256(key, data);
}

std::string SigningDateTime(Time t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = platform::UtcTm(tt);
    // tm counts years from 1900 and months from 0, so 125 and 0 print as 2025 and 01.
    return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Each result is the key of the next step, which ties the final key to one day and one region. The
// order matches the scope text in Sign.
std::array<unsigned char, 32> SigningKey(const SigningKeyInfo& info) {
    auto k = HmacSHA256(info.Credential.AccessKeySecret, info.Date);
    k = HmacSHA256(AsView(k), info.Region);
    k = HmacSHA256(AsView(k), "kiv");
    return HmacSHA256(AsView(k), "request");
}

SignV4::SignV4(std::shared_ptr<Credentials> credentials, std::string region)
    : credentials_(std::move(credentials)), region_(std::move(region)), signingKey_(SigningKey) {}

SignResult SignV4::Sign(const Request& req) const {
    // The clock is read once, so the day in the scope and key agrees with the full time even
    // around midnight.
    const std::string dateTime = SigningDateTime(now_());
    const std::string date = dateTime.substr(0, 8);

    // The body is not read here: a hash the request already carries is used as given, otherwise
    // the constant stands in.
    std::string payloadHash = kEmptyPayloadHash;
    if (HeaderHas(req.Header, "X-Kiv-Content-Sha256")) payloadHash = HeaderGet(req.Header, "X-Kiv-Content-Sha256");

    KVs signedHeaders;
    for (const auto& [name, values] : req.Header) {
        std::string lower = ToLower(name);
        if (!signingHeader_(lower, false)) continue;
        KV kv{lower, {}};
        for (const auto& v : values) kv.Values.push_back(CollapseSpaces(v));
        signedHeaders.push_back(std::move(kv));
    }
    // Date and host do not pass the default filter, so they are added by hand. The transport sends
    // the same host unless the request sets a Host header of its own.
    signedHeaders.push_back({"x-kiv-date", {dateTime}});
    signedHeaders.push_back({"date", {dateTime}});
    signedHeaders.push_back({"host", {req.Host}});
    // Fetched once, so that token, key ID and secret belong together.
    const kiv::Credential cred = credentials_->Credential();
    if (!cred.SecurityToken.empty()) signedHeaders.push_back({"x-kiv-security-token", {cred.SecurityToken}});
    // Makes the text independent of the map's order; entries with equal names keep the order in
    // which they were added.
    std::stable_sort(signedHeaders.begin(), signedHeaders.end(),
                     [](const KV& a, const KV& b) { return a.Key < b.Key; });

    KVs signedQuery;
    for (const auto& [name, values] : req.Query) {
        // The filter sees a lowercase name, but the text keeps the original case, unlike header
        // names.
        if (signingQuery_(ToLower(name))) signedQuery.push_back({name, values});
    }
    std::stable_sort(signedQuery.begin(), signedQuery.end(), [](const KV& a, const KV& b) { return a.Key < b.Key; });

    std::string canonical;
    canonical += req.Method;
    canonical += '\n';
    canonical += req.Path.empty() ? std::string("/") : URIEncode(req.Path, false);
    canonical += '\n';
    // Each value gets its own pair: a with values 1 and 2, then b with an empty value, give
    // "a=1&a=2&b=".
    bool firstPair = true;
    for (const auto& kv : signedQuery) {
        for (const auto& v : kv.Values) {
            if (!firstPair) canonical += '&';
            firstPair = false;
            canonical += URIEncode(kv.Key, true);
            canonical += '=';
            canonical += URIEncode(v, true);
        }
    }
    canonical += '\n';
    std::string names;
    // Values of one header share a line, as in "name:v1,v2", and the names are gathered in the
    // same order for the list that follows.
    for (const auto& kv : signedHeaders) {
        canonical += kv.Key;
        canonical += ':';
        for (size_t i = 0; i < kv.Values.size(); ++i) {
            if (i) canonical += ',';
            canonical += kv.Values[i];
        }
        canonical += '\n';
        if (!names.empty()) names += ';';
        names += kv.Key;
    }
    canonical += '\n';
    canonical += names;
    canonical += '\n';
    canonical += payloadHash;

    // For 2 January 2025 and region "r" this is "20250102/r/kiv/request".
    const std::string scope = fmt::format("{}/{}/kiv/request", date, region_);
    std::string stringToSign = fmt::format("{}\n{}\n{}\n{}", kSignPrefix, dateTime, scope, HexSHA256(canonical));

    auto key = signingKey_(SigningKeyInfo{date, region_, cred});
    auto sig = HmacSHA256(AsView(key), stringToSign);
    std::string signature = Hex(sig.data(), sig.size());

    SignResult out;
    HeaderSet(out.Headers, "Authorization",
              fmt::format("{} Credential={},SignedHeaders={},Signature={}", kSignPrefix,
                          fmt::format("{}/{}/{}/kiv/request", cred.AccessKeyID, date, region_), names, signature));
    HeaderSet(out.Headers, "X-Kiv-Date", dateTime);
    HeaderSet(out.Headers, "Date", dateTime);
    if (!cred.SecurityToken.empty()) HeaderSet(out.Headers, "X-Kiv-Security-Token", cred.SecurityToken);

    if (logger_) {
        logger_->Debug("[kiv] CanonicalString:\n" + canonical + "\n");
        logger_->Debug("[kiv] StringToSign:\n" + stringToSign + "\n");
    }
    // Moved out last, since the signature and the log above still need these strings.
    out.CanonicalRequest = std::move(canonical);
    out.StringToSign = std::move(stringToSign);
    out.SignedHeaders = std::move(names);
    return out;
}

}  // namespace kiv
