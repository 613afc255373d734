#include "kiv_local_test_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <isa-l/crc64.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace kltest {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* d, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 15]);
    }
    return out;
}

// Returns the raw digest bytes, not hex, so that one result can serve directly as the key of the
// next call in Sign.
std::string Hmac(const std::string& key, const std::string& msg) {
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string LowerOf(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Turns each inner run of spaces and tabs into one space and drops leading and trailing runs. The
// space is written only when a later character arrives and something is already there, so "  a \t
// b " gives "a b".
std::string CollapseSpaces(const std::string& v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// Formats in UTC whatever the local zone is; time 0 gives "19700101T000000Z". Sign relies on the
// first eight characters being the date.
std::string DateTime(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

std::string UriEncode(const std::string& s, bool encodeSlash) {
    std::string out;
    // The unsigned type matters: bytes from 0x80 up must reach the format call as positive numbers
    // to give two hex digits. With encodeSlash, "a b/c" becomes "a%20b%2Fc"; without it,
    // "a%20b/c".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (c == '/' && !encodeSlash))
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string Sha256Hex(const std::string& s) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return Hex(md, 32);
}

// Builds a canonical text of the request, hashes it into a string to sign, and signs that with a
// key derived from the secret. The path and query must come in unencoded, since they are encoded
// here. Both intermediate texts are returned along with the headers to send.
SignOutput Sign(const SignInput& in) {
    const std::string dt = DateTime(in.when);
    const std::string date = dt.substr(0, 8);
    // The sorted map fixes the order of the header lines and of the name list, which have to
    // agree. Values of a repeated header gather in arrival order and are later joined with commas.
    std::map<std::string, std::vector<std::string>> signedHeaders;
    // This default stands unless the caller passes x-kiv-content-sha256, in any letter case. The
    // body itself is not hashed here.
    std::string payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    for (const auto& [name, value] : in.headers) {
        std::string l = LowerOf(name);
        if (l == "x-kiv-content-sha256") payloadHash = value;
        if (l == "content-type" || l.rfind("x-kiv", 0) == 0) signedHeaders[l].push_back(CollapseSpaces(value));
    }
    // Assignment, not appending: a date passed in by the caller under this name is replaced, so
    // the signed value equals the one returned below.
    signedHeaders["x-kiv-date"] = {dt};
    signedHeaders["date"] = {dt};
    signedHeaders["host"] = {in.host};

    std::string canonical = in.method + "\n" + (in.path.empty() ? "/" : UriEncode(in.path, false)) + "\n";
    Params query = in.query;
    // Sorts by name alone; the stable sort keeps repeated names in the order the caller gave them.
    std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < query.size(); ++i) {
        if (i) canonical += "&";
        canonical += UriEncode(query[i].first, true) + "=" + UriEncode(query[i].second, true);
    }
    canonical += "\n";
    std::string names;
    for (const auto& [name, values] : signedHeaders) {
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
        canonical += name + ":" + joined + "\n";
        names += (names.empty() ? "" : ";") + name;
    }
    // The header lines already end in a newline, so this one produces an empty line before the
    // name list.
    canonical += "\n" + names + "\n" + payloadHash;
    const std::string scope = date + "/" + in.region + "/kiv/request";
    const std::string sts = "KIV4-HMAC-SHA256\n" + dt + "\n" + scope + "\n" + Sha256Hex(canonical);
    // Each digest keys the next, using the date, region and two fixed words in the same order as
    // in the scope. A change to one must be made in the other, or the signature no longer matches
    // its stated scope.
    std::string key = Hmac(Hmac(Hmac(Hmac(in.sk, date), in.region), "kiv"), "request");
    std::string mac = Hmac(key, sts);
    std::string sig = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
    SignOutput out;
    out.canonicalRequest = canonical;
    out.stringToSign = sts;
    out.headers = {{"Authorization", fmt::format("KIV4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                                 in.ak, scope, names, sig)},
                   {"X-Kiv-Date", dt},
                   {"Date", dt}};
    return out;
}

namespace {

struct Target {
    std::string host;
    // Kept raw because both Sign and the URL builder encode it; an already encoded "%20" would
    // turn into "%2520".
    std::string path;  // unencoded
    std::string url;
};

Target TargetOf(const Client& c, const Req& req) {
    Target t;
    if (req.virtualHost) {
        t.host = fmt::format("{}.kiv-local.test:{}", req.bucket, c.port);
        t.path = "/" + req.key;
    } else {
        t.host = fmt::format("127.0.0.1:{}", c.port);
        t.path = "/" + req.bucket + (req.key.empty() ? "" : "/" + req.key);
    }
    std::string query;
    for (const auto& [n, v] : req.query) {
        query += query.empty() ? "?" : "&";
        query += UriEncode(n, true);
        // An empty value is sent as a bare name, such as "?acl", whereas Sign writes "acl=" in its
        // canonical text.
        if (!v.empty()) query += "=" + UriEncode(v, true);
    }
    t.url = fmt::format("http://127.0.0.1:{}{}{}", c.port, UriEncode(t.path, false), query);
    return t;
}

Params AllHeaders(const Client& c, const Req& req, const Target& t) {
    Params headers = req.headers;
    if (req.sign) {
        SignInput in{req.method,
                     t.host,
                     t.path,
                     req.query,
                     req.headers,
                     c.ak,
                     req.sk.empty() ? c.sk : req.sk,
                     req.region.empty() ? c.region : req.region,
                     req.when.value_or(std::time(nullptr))};
        for (auto& h : Sign(in).headers) {
            // Changes the last hex digit to one that surely differs: '0' becomes '1', and anything
            // else becomes '0'. The length and format stay valid.
            if (req.tamperSignature && h.first == "Authorization") h.second.back() = h.second.back() == '0' ? '1' : '0';
            headers.push_back(h);
        }
    }
    // Added after signing, so the signature does not cover these headers.
    for (const auto& h : req.lateHeaders) headers.push_back(h);
    headers.emplace_back("Host", t.host);
    return headers;
}

// Read position within a borrowed body, which has to outlive the transfer.
struct UploadState {
    const std::string* body;
    size_t pos = 0;
};

size_t ReadCb(char* buf, size_t size, size_t n, void* user) {
    auto* st = static_cast<UploadState*>(user);
    // Once the whole body is consumed this is 0, and returning 0 tells libcurl that the upload has
    // ended.
    size_t want = std::min(size * n, st->body->size() - st->pos);
    // Small pieces make the chunked encoding carry several chunks.
    want = std::min<size_t>(want, 300000);
    std::memcpy(buf, st->body->data() + st->pos, want);
    st->pos += want;
    return want;
}

size_t WriteCb(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // Returning any other count would make libcurl abort the transfer.
    return size * n;
}

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::multimap<std::string, std::string>*>(user);
    std::string line(data, size * n);
    // A new status line starts a new header block, so headers of an interim reply such as 100
    // Continue are dropped and the final reply's remain.
    if (line.rfind("HTTP/", 0) == 0) headers->clear();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers->emplace(LowerOf(line.substr(0, colon)), value);
    }
    return size * n;
}

}  // namespace

// Runs one request on a fresh handle. A transport failure shows in curlCode, with status 0 if no
// reply arrived; body and headers keep whatever was received before it.
Response Client::Do(const Req& req) const {
    Target t = TargetOf(*this, req);
    Params headers = AllHeaders(*this, req, t);
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
    if (req.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    Response r;
    UploadState up{&req.body};
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (req.method == "HEAD") {
        // Makes libcurl send HEAD and not wait for the body that a Content-Length in the reply may
        // announce.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.hasBody || !req.body.empty()) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCb);
        curl_easy_setopt(h, CURLOPT_READDATA, &up);
        // Gives libcurl the length to declare, including 0 when hasBody is set with an empty body.
        // With chunked encoding no length is declared.
        if (!req.chunked) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // Upload mode would send PUT by itself; this puts the requested method in its place.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    r.curlCode = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    // The list has to stay alive until the transfer is over, because the handle refers to it
    // without copying.
    curl_slist_free_all(list);
    return r;
}

// Returns the request head up to and including the blank line. The body is left out although
// Content-Length states its full size, so the caller can send it later, in part or not at all.
std::string Client::BuildRaw(const Req& req, bool expectContinue) const {
    Target t = TargetOf(*this, req);
    Params headers = AllHeaders(*this, req, t);
    std::string target = t.url.substr(t.url.find('/', std::string("http://").size()));
    std::string out = req.method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
    if (expectContinue) out += "Expect: 100-continue\r\n";
    return out + "\r\n";
}

RawConn::RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // Marks the connection as unusable, so the destructor does not close the descriptor a
        // second time.
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConn::Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A call may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Appends one read to pending_, waiting up to ten seconds. Timeout, error and end of stream all
// give false.
bool RawConn::Fill() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

// Takes one response off the front of pending_ and leaves later bytes for the next call. An
// interim 100 Continue without a Content-Length therefore comes back as its own response, and a
// second call reads the final one. If the head never completes, the result is a default Response;
// if the body stops early, it holds what arrived.
Response RawConn::ReadResponse() {
    Response r;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return r;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the code begins at offset 9.
    r.status = std::stol(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace(LowerOf(line.substr(0, colon)), v);
        }
        pos = next;
    }
    std::string cl = r.Header("content-length");
    size_t len = cl.empty() ? 0 : std::stoul(cl);
    while (pending_.size() < len)
        if (!Fill()) break;
    r.body = pending_.substr(0, std::min(len, pending_.size()));
    pending_.erase(0, r.body.size());
    return r;
}

bool RawConn::PeerClosed(int timeoutMs) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    char c;
    // Zero bytes means an orderly close by the peer. Peeking leaves unread data in the socket, and
    // such data gives false, as do a timeout and a receive error.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

uint64_t Crc64(const std::string& data) {
    return crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    // The generator's sequence is fixed by the C++ standard and no distribution is involved, so
    // equal seeds give equal bytes.
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// A file that can't be opened gives an empty list, and a final newline adds no empty entry:
// "a\nb\n" gives two lines.
std::vector<std::string> ReadLines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kltest
