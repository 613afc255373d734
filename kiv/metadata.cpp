/*
 * Turns response headers into object metadata. ParseObjectMeta fills one ObjectMetaV2 and hands
 * the two parts that need real parsing to ParseUserMeta and ParseRestoreInfo; no state survives a
 * call. None of them reports an error: a number or date that cannot be parsed ends as zero or an
 * empty Time, and text that cannot be decoded stays as received.
 */
#include "kiv/internal/metadata.h"

#include "kiv/util.h"

namespace kiv {

namespace {

Time HttpDateOrZero(const std::string& s) {
    auto t = ParseHTTPDate(s);
    return t ? *t : Time{};
}

// Only these six spellings count as true; an empty header, "yes" or "tRUE" gives false.
bool ParseBoolFlag(const std::string& s) {
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Strips c from both ends and leaves inner ones. The e > b test stops a string made only of c at
// empty: for two quotes b reaches 2 and e stays 2.
std::string Trim(std::string_view s, char c) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == c) ++b;
    while (e > b && s[e - 1] == c) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::map<std::string, std::string> ParseUserMeta(const HeaderMap& h, bool disableEncodingMeta) {
    static const std::string prefix = "X-Kiv-Meta-";
    std::map<std::string, std::string> meta;
    for (const auto& [name, values] : h) {
        // The prefix test is case-sensitive, so the name is brought to canonical form first. A
        // header that is just the prefix, with no key after it, is skipped.
        std::string canon = CanonicalHeaderKey(name);
        if (canon.size() <= prefix.size() || canon.compare(0, prefix.size(), prefix) != 0) continue;
        std::string key = canon.substr(prefix.size());
        std::string value = values.empty() ? std::string() : values.front();
        if (!disableEncodingMeta) {
            // Key and value are decoded independently; if one fails, its raw text is kept and the
            // entry is not lost.
            if (auto k = QueryUnescape(key)) key = *k;
            if (auto v = QueryUnescape(value)) value = *v;
        }
        // Lower-casing follows decoding so that escaped capitals are folded too: "%41b" becomes
        // "Ab", then "ab". When two headers end as the same key, the later one in map order wins.
        meta[ToLower(key)] = value;
    }
    return meta;
}

std::optional<RestoreInfo> ParseRestoreInfo(const HeaderMap& h) {
    std::string restore = HeaderGet(h, "X-Kiv-Restore");
    if (restore.empty()) return std::nullopt;
    RestoreInfo info;
    std::vector<std::string> items;
    // Splits at the first comma only, because an HTTP date has a comma of its own: in
    // ongoing-request="false", expiry-date="Fri, 21 Dec 2012 00:00:00 GMT" the second item keeps
    // its date whole.
    auto comma = restore.find(',');
    if (comma == std::string::npos) {
        items.push_back(restore);
    } else {
        items.push_back(restore.substr(0, comma + 1));
        items.push_back(restore.substr(comma + 1));
    }
    for (auto item : items) {
        if (!item.empty() && item.back() == ',') item.pop_back();
        auto eq = item.find('=');
        // An item without exactly one '=' is ignored and its field keeps its default.
        if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos) continue;
        std::string key = TrimSpace(item.substr(0, eq));
        std::string value = Trim(item.substr(eq + 1), '"');
        if (key == "ongoing-request") info.Status.OngoingRequest = value == "true";
        if (key == "expiry-date") info.Status.ExpiryDate = HttpDateOrZero(value);
    }
    // Any one of the three headers is enough to set Param.
    if (HeaderHas(h, "X-Kiv-Restore-Request-Date") || HeaderHas(h, "X-Kiv-Restore-Tier") ||
        HeaderHas(h, "X-Kiv-Restore-Expiry-Days")) {
        RestoreParam p;
        p.RequestDate = HttpDateOrZero(HeaderGet(h, "X-Kiv-Restore-Request-Date"));
        p.Tier = HeaderGet(h, "X-Kiv-Restore-Tier");
        if (auto d = ParseInt64(HeaderGet(h, "X-Kiv-Restore-Expiry-Days"))) p.ExpiryDays = static_cast<int>(*d);
        info.Param = p;
    }
    return info;
}

ObjectMetaV2 ParseObjectMeta(const HeaderMap& h, bool disableEncodingMeta) {
    ObjectMetaV2 m;
    m.ETag = HeaderGet(h, "ETag");
    m.LastModified = HttpDateOrZero(HeaderGet(h, "Last-Modified"));
    m.DeleteMarker = ParseBoolFlag(HeaderGet(h, "X-Kiv-Delete-Marker"));
    m.SSECAlgorithm = HeaderGet(h, "X-Kiv-Server-Side-Encryption-Customer-Algorithm");
    m.SSECKeyMD5 = HeaderGet(h, "X-Kiv-Server-Side-Encryption-Customer-Key-MD5");
    m.VersionID = HeaderGet(h, "X-Kiv-Version-Id");
    m.WebsiteRedirectLocation = HeaderGet(h, "X-Kiv-Website-Redirect-Location");
    m.ObjectType = HeaderGet(h, "X-Kiv-Object-Type");
    m.HashCrc64ecma = ParseUint64(HeaderGet(h, "X-Kiv-Hash-Crc64ecma")).value_or(0);
    m.StorageClass = HeaderGet(h, "X-Kiv-Storage-Class");
    m.Meta = ParseUserMeta(h, disableEncodingMeta);
    m.ContentLength = ParseInt64(HeaderGet(h, "Content-Length")).value_or(0);
    m.ContentType = HeaderGet(h, "Content-Type");
    m.CacheControl = HeaderGet(h, "Cache-Control");
    std::string cd = HeaderGet(h, "Content-Disposition");
    m.ContentDisposition = cd;
    if (!disableEncodingMeta) {
        if (auto d = QueryUnescape(cd)) m.ContentDisposition = *d;
    }
    m.ContentEncoding = HeaderGet(h, "Content-Encoding");
    m.ContentLanguage = HeaderGet(h, "Content-Language");
    m.Expires = HttpDateOrZero(HeaderGet(h, "Expires"));
    m.ServerSideEncryption = HeaderGet(h, "X-Kiv-Server-Side-Encryption");
    m.ServerSideEncryptionKeyID = HeaderGet(h, "X-Kiv-Server-Side-Encryption-Kms-Key-Id");
    m.ReplicationStatus = HeaderGet(h, "X-Kiv-Replication-Status");
    m.RestoreInfo = ParseRestoreInfo(h);
    // Stricter than ParseBoolFlag: "1" or "True" does not mark a directory.
    m.IsDirectory = HeaderGet(h, "X-Kiv-Directory") == "true";
    m.Expiration = HeaderGet(h, "X-Kiv-Expiration");
    if (HeaderHas(h, "X-Kiv-Tagging-Count"))
        m.TaggingCount = ParseInt64(HeaderGet(h, "X-Kiv-Tagging-Count")).value_or(0);
    return m;
}

}  // namespace kiv
