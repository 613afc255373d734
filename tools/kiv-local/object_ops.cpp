// Operations on whole objects: put, get, head and delete.
#include <fmt/format.h>

#include <map>

#include "server_internal.h"

namespace kivlocal {
namespace {

// Headers kept with an object and returned when it is read.
bool IsStoredHeader(const std::string& lname) {
    static const char* names[] = {"content-type",
                                  "cache-control",
                                  "content-disposition",
                                  "content-encoding",
                                  "content-language",
                                  "expires",
                                  "x-kiv-storage-class",
                                  "x-kiv-website-redirect-location",
                                  "x-kiv-server-side-encryption",
                                  "x-kiv-server-side-encryption-kms-key-id",
                                  "x-kiv-server-side-encryption-customer-algorithm",
                                  "x-kiv-server-side-encryption-customer-key-md5"};
    for (const char* n : names)
        if (lname == n) return true;
    // Passing position 0 to rfind makes this a prefix test that never searches further into the
    // name. The comparisons are case-sensitive, so the caller has to lower the name first, as
    // StoredHeaders does.
    return lname.rfind("x-kiv-meta-", 0) == 0;
}

// Canonical capitalisation of a header name: each dash-separated word capitalised.
std::string CanonicalName(std::string_view name) {
    std::string out(name);
    bool up = true;
    for (auto& c : out) {
        c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                                 : std::tolower(static_cast<unsigned char>(c)));
        // Only a dash starts a new word, so "x-kiv-meta-fooBAR" becomes "X-Kiv-Meta-Foobar": the
        // client's own capitals inside a word are lost.
        up = c == '-';
    }
    return out;
}

// A parsed "Range" header against an object of the given size.
enum class RangeKind { None, Satisfiable, Unsatisfiable };
// Both offsets are inclusive and mean something only when kind is Satisfiable. The default, None,
// makes ReadObject send the whole object with status 200 semantics instead of a 206.
struct RangeResult {
    RangeKind kind = RangeKind::None;
    uint64_t first = 0;
    uint64_t last = 0;
};

// Single byte ranges are honoured; a malformed header or a list of ranges is ignored and
// the whole object is sent, as HTTP allows.
RangeResult ParseRange(std::string_view value, uint64_t size) {
    RangeResult r;
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.substr(0, 6) != "bytes=") return r;
    value.remove_prefix(6);
    if (value.find(',') != std::string_view::npos) return r;
    size_t dash = value.find('-');
    if (dash == std::string_view::npos) return r;
    std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
    if (a.empty()) {
        auto n = ParseU64(b);
        if (!n) return r;
        // The last zero bytes, or a suffix of an empty object, select nothing. Leaving here for
        // size 0 also keeps size - 1 below from wrapping round.
        if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, 0, 0};
        // A suffix longer than the object means all of it: "bytes=-500" gives 500 to 999 for 1000
        // bytes, but 0 to 199 for 200 bytes.
        uint64_t len = std::min(*n, size);
        return {RangeKind::Satisfiable, size - len, size - 1};
    }
    auto first = ParseU64(a);
    if (!first) return r;
    // An open range such as "bytes=100-" runs to the last byte. Size 0 is handled apart because
    // size - 1 would wrap; the check against size below then refuses the range.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = ParseU64(b);
        // An end before the start, as in "bytes=5-3", counts as malformed and is ignored, not
        // refused with 416.
        if (!l || *l < *first) return r;
        // An end past the object is cut to its last byte: "bytes=900-2000" on 1000 bytes gives 900
        // to 999.
        last = std::min(*l, last);
    }
    if (*first >= size) return {RangeKind::Unsatisfiable, 0, 0};
    return {RangeKind::Satisfiable, *first, last};
}

// The stored headers of an object as a read answers with them: the response-* parameters of
// the request override them, and Content-Type has a default.
HeaderList AnswerHeaders(const ObjectMeta& meta, const Exchange& ex) {
    HeaderList out;
    bool contentType = false;
    // Keyed by the canonical spelling that StoredHeaders gives stored names, so the exact
    // comparison below finds the header to replace.
    std::map<std::string, std::string> overrides;
    static const std::pair<const char*, const char*> responseParams[] = {
        {"response-content-type", "Content-Type"},         {"response-content-encoding", "Content-Encoding"},
        {"response-cache-control", "Cache-Control"},       {"response-content-disposition", "Content-Disposition"},
        {"response-content-language", "Content-Language"}, {"response-expires", "Expires"}};
    for (const auto& [param, header] : responseParams)
        if (const std::string* v = ex.Query(param)) overrides[header] = *v;
    for (const auto& [n, v] : meta.headers) {
        // The stored value is left out here and the override added after this loop, so that the
        // header does not go out with both values.
        if (overrides.count(n)) continue;
        if (n == "Content-Type") contentType = true;
        out.emplace_back(n, v);
    }
    for (const auto& [n, v] : overrides) {
        if (n == "Content-Type") contentType = true;
        out.emplace_back(n, v);
    }
    if (!contentType) out.emplace_back("Content-Type", "application/octet-stream");
    return out;
}

}  // namespace

// Picks the request headers to keep in an object's metadata. Names are made canonical, which
// AnswerHeaders relies on; order and repeated headers are preserved, and a request without a
// storage class gets STANDARD.
HeaderList StoredHeaders(const Exchange& ex) {
    HeaderList out;
    bool storageClass = false;
    for (const auto& h : ex.headers) {
        std::string l = Lower(h.name);
        if (!IsStoredHeader(l)) continue;
        if (l == "x-kiv-storage-class") storageClass = true;
        out.emplace_back(CanonicalName(h.name), h.value);
    }
    if (!storageClass) out.emplace_back("X-Kiv-Storage-Class", "STANDARD");
    return out;
}

// ReceiveBody reads the body into a temporary and fills got with its size and CRC; CommitObject
// then stores that temporary with the metadata. Size, CRC and ETag therefore come from the bytes
// received, not from what the client declared.
Reply ServerImpl::DoPut(Wire& w, Exchange& ex, const FaultAction* fault) {
    // Tested before the body is read, so a refused upload is not received first. Answer sees the
    // unread body and passes the reply to Refuse, which drains it or closes the connection.
    if (IEquals(ex.HeaderOr("X-Kiv-Forbid-Overwrite"), "true") && store_.Exists(ex.bucket, ex.key))
        return ErrorReply(ex, 409, "FileAlreadyExists", "Object already exists.");
    Received got;
    Reply failure;
    auto temp = ReceiveBody(w, ex, "object", got, failure);
    if (!temp) return failure;
    ObjectMeta meta;
    meta.key = ex.key;
    meta.size = got.size;
    meta.crc64 = got.crc;
    meta.etag = EtagOfCrc(got.crc);
    meta.lastModified = std::time(nullptr);
    meta.acl = ex.HeaderOr("X-Kiv-Acl", "private");
    meta.headers = StoredHeaders(ex);
    if (!store_.CommitObject(ex.bucket, meta, *temp))
        return ErrorReply(ex, 500, "InternalError", "cannot store the object");
    Reply r;
    r.headers.emplace_back("ETag", meta.etag);
    // A fault rule can falsify only this answer header; the metadata committed above holds the CRC
    // as computed.
    AddCrc(r, got.crc, fault);
    return r;
}

Reply ServerImpl::DoGet(Wire&, Exchange& ex, const FaultAction* fault) { return ReadObject(ex, fault, false); }

Reply ServerImpl::DoHead(Wire&, Exchange& ex, const FaultAction* fault) { return ReadObject(ex, fault, true); }

// GET and HEAD: the whole object or one range of it, with its stored headers.
Reply ServerImpl::ReadObject(Exchange& ex, const FaultAction* fault, bool head) {
    auto obj = store_.Open(ex.bucket, ex.key);
    if (!obj) {
        Reply r = ErrorReply(ex, 404, "NoSuchKey", "The specified key does not exist.");
        // Error replies carry a JSON body, which a HEAD answer must not send, so the flag is set
        // on the error paths too.
        r.headOnly = head;
        return r;
    }
    const uint64_t size = obj->meta.size;
    RangeResult range;
    if (const std::string* rh = ex.Header("Range")) range = ParseRange(*rh, size);
    if (range.kind == RangeKind::Unsatisfiable) {
        Reply r = ErrorReply(ex, 416, "InvalidRange", "The requested range is not satisfiable");
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        r.headOnly = head;
        return r;
    }
    Reply r;
    r.headOnly = head;
    r.headers = AnswerHeaders(obj->meta, ex);
    r.headers.emplace_back("ETag", obj->meta.etag);
    r.headers.emplace_back("Last-Modified", HttpDate(static_cast<std::time_t>(obj->meta.lastModified)));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Kiv-Object-Type", "Normal");
    AddCrc(r, obj->meta.crc64, fault);
    if (range.kind == RangeKind::Satisfiable) {
        r.status = 206;
        r.fileOffset = range.first;
        // Both ends are included, hence the 1: bytes 500 to 999 are 500 bytes.
        r.fileLength = range.last - range.first + 1;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    } else {
        r.fileOffset = 0;
        r.fileLength = size;
    }
    // Moved last because the metadata above is read through obj. The reply then keeps the object
    // open until SendReply has sent its bytes.
    r.file = std::move(obj);
    return r;
}

Reply ServerImpl::DoDelete(Wire&, Exchange& ex, const FaultAction*) {
    // The answer is 204 whether or not the key existed, so repeating a delete gives the client the
    // same result.
    store_.Delete(ex.bucket, ex.key);
    Reply r;
    r.status = 204;
    return r;
}

}  // namespace kivlocal
