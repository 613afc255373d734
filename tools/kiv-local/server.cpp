#include "server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <isa-l/crc64.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "faults.h"
#include "store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace kivlocal {
namespace {

constexpr size_t kIoBufferSize = 4 * 1024 * 1024;
constexpr uint64_t kPipelineThreshold = 16 * 1024 * 1024;
constexpr size_t kMaxCompleteBody = 4 * 1024 * 1024;
constexpr size_t kMaxKeyLength = 1024;
constexpr int kMaxPartNumber = 10000;
constexpr int kSlowReadBuffer = 4096;  // receive buffer of a connection read slowly (fault rule)

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IEquals(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string IsoTime() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03d}Z", buf, ms);
}

// Error codes of the service and the EC text that accompanies each.
std::string EcOf(std::string_view code) {
    static const std::pair<const char*, const char*> table[] = {
        {"AccessDenied", "0003-00000001"},
        {"AuthorizationHeaderMalformed", "0003-00000002"},
        {"InvalidAccessKeyId", "0003-00000003"},
        {"SignatureDoesNotMatch", "0003-00000004"},
        {"RequestTimeTooSkewed", "0003-00000005"},
        {"NoSuchBucket", "0006-00000001"},
        {"NoSuchKey", "0017-00000001"},
        {"InvalidRange", "0017-00000002"},
        {"NoSuchUpload", "0018-00000001"},
        {"InvalidPart", "0018-00000002"},
        {"InvalidPartOrder", "0018-00000003"},
        {"EntityTooSmall", "0018-00000004"},
        {"InvalidArgument", "0005-00000001"},
        {"InvalidURI", "0005-00000002"},
        {"KeyTooLongError", "0005-00000003"},
        {"BadDigest", "0005-00000004"},
        {"InvalidDigest", "0005-00000005"},
        {"MalformedJSON", "0005-00000006"},
        {"MethodNotAllowed", "0005-00000007"},
        {"FileAlreadyExists", "0017-00000003"},
        {"TooManyRequests", "0009-00000001"},
        {"InternalError", "0000-00000001"},
        {"ServiceUnavailable", "0000-00000002"},
    };
    for (const auto& [c, ec] : table)
        if (code == c) return ec;
    return "0000-00000000";
}

// Receive buffers outlive their connections: touching fresh memory is costly, and most
// connections are short.
class BufferPool {
public:
    std::vector<char> Take() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::vector<char>(kIoBufferSize);
        std::vector<char> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void Give(std::vector<char> b) {
        std::lock_guard lock(mu_);
        if (free_.size() < 16) free_.push_back(std::move(b));
    }

private:
    std::mutex mu_;
    std::vector<std::vector<char>> free_;
};

BufferPool& Buffers() {
    static BufferPool pool;
    return pool;
}

struct Reply {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::optional<OpenObject> file;
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;
    bool headOnly = false;
    std::optional<uint64_t> cutAfter;  // close after this many body bytes (fault)
    bool close = false;
    bool abandon = false;  // no reply at all: the connection is dropped
    std::string note;      // why a connection was dropped, for the request log
};

struct Exchange {
    http::request_parser<http::buffer_body>* parser = nullptr;
    std::string requestId;
    std::string method;
    std::string rawPath;
    std::string rawQuery;
    std::string path;
    std::vector<QueryParam> query;
    std::vector<HeaderField> headers;
    std::string bucket;
    std::string key;
    std::string op;
    int partNumber = 0;
    bool expectContinue = false;
    bool continueSent = false;
    bool keepAlive = true;
    uint64_t remaining = 0;  // bytes of a Content-Length body still unread
    bool bodyDone = false;
    uint64_t bodyBytes = 0;
    // --- Slow reading (fault rule read_bytes_per_second). ---
    uint64_t readRate = 0;  // body bytes per second; 0: full speed
    uint64_t ratedBytes = 0;
    std::chrono::steady_clock::time_point ratedSince;
    // --- end ---

    const std::string* Header(std::string_view name) const {
        for (const auto& h : headers)
            if (IEquals(h.name, name)) return &h.value;
        return nullptr;
    }
    std::string HeaderOr(std::string_view name, std::string def = {}) const {
        const std::string* v = Header(name);
        return v ? *v : def;
    }
    const std::string* Query(std::string_view name) const {
        for (const auto& q : query)
            if (q.name == name) return &q.value;
        return nullptr;
    }
    std::string Resource() const { return rawPath.empty() ? "/" : rawPath; }
};

bool IsIpLiteral(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string HostWithoutPort(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) return host.substr(0, colon);
    return host;
}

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
    return lname.rfind("x-kiv-meta-", 0) == 0;
}

// Canonical capitalisation of a header name: each dash-separated word capitalised.
std::string CanonicalName(std::string_view name) {
    std::string out(name);
    bool up = true;
    for (auto& c : out) {
        c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                                 : std::tolower(static_cast<unsigned char>(c)));
        up = c == '-';
    }
    return out;
}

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

// A parsed "Range" header against an object of the given size.
enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct RangeResult {
    RangeKind kind = RangeKind::None;
    uint64_t first = 0;
    uint64_t last = 0;
};

std::optional<uint64_t> ParseU64(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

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
        if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, 0, 0};
        uint64_t len = std::min(*n, size);
        return {RangeKind::Satisfiable, size - len, size - 1};
    }
    auto first = ParseU64(a);
    if (!first) return r;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        auto l = ParseU64(b);
        if (!l || *l < *first) return r;
        last = std::min(*l, last);
    }
    if (*first >= size) return {RangeKind::Unsatisfiable, 0, 0};
    return {RangeKind::Satisfiable, *first, last};
}

std::string ReasonOf(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string("Unknown") : std::string(r.data(), r.size());
}

std::string DefaultCodeOf(int status) {
    switch (status) {
        case 400:
            return "InvalidArgument";
        case 403:
            return "AccessDenied";
        case 404:
            return "NoSuchKey";
        case 405:
            return "MethodNotAllowed";
        case 409:
            return "FileAlreadyExists";
        case 429:
            return "TooManyRequests";
        case 500:
            return "InternalError";
        case 503:
            return "ServiceUnavailable";
        default:
            return fmt::format("Status{}", status);
    }
}

std::string DefaultMessageOf(int status) {
    switch (status) {
        case 404:
            return "The specified key does not exist.";
        case 429:
            return "The service is busy; retry later.";
        case 500:
            return "Internal error; retry later.";
        case 503:
            return "The service is busy; retry later.";
        default:
            return ReasonOf(status);
    }
}

// A JSON answer; a key that is not UTF-8 shows its invalid bytes as U+FFFD.
std::string AnswerJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Fault "drop_headers": the answer goes out without the named headers.
void DropHeaders(Reply& r, const std::vector<std::string>& names) {
    std::string dropped;
    std::erase_if(r.headers, [&](const auto& h) {
        const bool drop = std::any_of(names.begin(), names.end(), [&](const auto& n) { return IEquals(h.first, n); });
        if (drop) dropped += (dropped.empty() ? "" : ", ") + h.first;
        return drop;
    });
    if (r.note.empty()) r.note = "fault: headers left out: " + (dropped.empty() ? std::string("none") : dropped);
}

}  // namespace

// One accepted connection, in clear or in TLS. It is a synchronous stream for Beast and Asio;
// the fault rules and the fast paths reach the TCP socket under it with Socket().
class Conn {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Conn(tcp::socket sock) : plain_(std::move(sock)) {}

    // Takes the socket into TLS with `ctx` and runs the server's handshake.
    void StartTls(asio::ssl::context& ctx, beast::error_code& ec) {
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*plain_), ctx);
        plain_.reset();
        tls_->handshake(asio::ssl::stream_base::server, ec);
    }
    bool Tls() const { return tls_ != nullptr; }
    SSL* NativeTls() { return tls_ ? tls_->native_handle() : nullptr; }
    tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
    executor_type get_executor() { return Socket().get_executor(); }

    template <class Buffers>
    size_t read_some(const Buffers& b, beast::error_code& ec) {
        return tls_ ? tls_->read_some(b, ec) : plain_->read_some(b, ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& b) {
        beast::error_code ec;
        size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& b, beast::error_code& ec) {
        return tls_ ? tls_->write_some(b, ec) : plain_->write_some(b, ec);
    }
    template <class Buffers>
    size_t write_some(const Buffers& b) {
        beast::error_code ec;
        size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Ends the connection: a TLS one with its close_notify unless `abrupt` (a cut).
    void Close(bool abrupt) {
        beast::error_code ec;
        if (tls_ && !abrupt) tls_->shutdown(ec);
        Socket().shutdown(tcp::socket::shutdown_both, ec);
        Socket().close(ec);
    }

private:
    std::optional<tcp::socket> plain_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

class ServerImpl {
public:
    explicit ServerImpl(ServerConfig cfg)
        : cfg_(std::move(cfg)),
          store_(cfg_.dataDir, cfg_.buckets),
          faults_(cfg_.faultsFile),
          hostId_(RandomHex(24)),
          requestPrefix_(RandomHex(6)) {}

    ~ServerImpl() {
        if (logFd_ >= 0) ::close(logFd_);
        if (handshakeFd_ >= 0) ::close(handshakeFd_);
    }

    int Run();
    void ServeConnection(tcp::socket sock);
    void LogHandshake(Conn& sock, const beast::error_code& ec);

    // Request handling (one call per request on the connection's thread).
    bool Handle(Conn& sock, beast::flat_buffer& buf, std::vector<char>& io,
                http::request_parser<http::buffer_body>& parser);

private:
    size_t ReadBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex, char* dst, size_t cap, beast::error_code& ec);
    bool DrainBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io);
    bool SendReply(Conn& sock, Exchange& ex, Reply& reply);
    Reply ErrorReply(const Exchange& ex, int status, const std::string& code, const std::string& message);
    void Log(const Exchange& ex, int status, const std::string& note);
    std::string NewRequestId() {
        return fmt::format("{}{:010x}{:08x}", requestPrefix_, counter_.fetch_add(1) + 1,
                           static_cast<uint32_t>(std::time(nullptr)));
    }

    struct Received {
        uint64_t size = 0;
        uint64_t crc = 0;
        std::string md5Base64;
    };
    // Streams the request body into fd, computing its CRC-64 (and MD5 when wanted).
    bool ReceiveToFile(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, int fd, bool wantMd5,
                       Received& out, std::string& err);
    // Receives the request body into a new temporary file of the bucket (`what` names it in the
    // refusal), checking Content-MD5 when one is sent. On failure `failure` holds the reply.
    std::optional<TempFile> ReceiveBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io,
                                        const char* what, Received& got, Reply& failure);
    // Reads a small body whole; false on a connection failure or when it is over `limit`.
    bool ReceiveSmall(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, size_t limit,
                      std::string& out, bool& tooLarge);

    Reply DoPut(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, const FaultAction* fault);
    Reply DoGet(Exchange& ex, const FaultAction* fault, bool head);
    Reply DoCreate(Exchange& ex);
    Reply DoPart(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, const FaultAction* fault);
    Reply DoComplete(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io,
                     const FaultAction* fault);
    Reply DoAbort(Exchange& ex);
    Reply DoDelete(Exchange& ex);

    void AddCrc(Reply& r, uint64_t crc, const FaultAction* fault) {
        std::string text = fmt::format("{}", crc);
        if (fault && fault->wrongCrc) text = fmt::format("{}", crc ^ 1);
        if (fault && fault->crcText) text = *fault->crcText;
        r.headers.emplace_back("X-Kiv-Hash-Crc64ecma", text);
    }

    ServerConfig cfg_;
    Store store_;
    FaultRules faults_;
    std::string hostId_;
    std::string requestPrefix_;
    std::atomic<uint64_t> counter_{0};
    int logFd_ = -1;
    int handshakeFd_ = -1;
    std::mutex logMu_;
    std::unique_ptr<asio::ssl::context> tls_;  // serves TLS when set
};

Server::Server(ServerConfig cfg) : impl_(std::make_unique<ServerImpl>(std::move(cfg))) {}
Server::~Server() = default;
int Server::Run() { return impl_->Run(); }

int ServerImpl::Run() {
    std::string err;
    if (!store_.Init(err)) {
        std::cerr << "kiv-local: " << err << "\n";
        return 1;
    }
    if (cfg_.requestLog) {
        logFd_ = ::open(cfg_.requestLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd_ < 0) {
            std::cerr << "kiv-local: cannot open request log " << cfg_.requestLog->string() << "\n";
            return 1;
        }
    }
    if (cfg_.handshakeLog) {
        handshakeFd_ = ::open(cfg_.handshakeLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (handshakeFd_ < 0) {
            std::cerr << "kiv-local: cannot open handshake log " << cfg_.handshakeLog->string() << "\n";
            return 1;
        }
    }
    if (cfg_.tlsCert) {
        tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        boost::system::error_code tlsErr;
        tls_->use_certificate_chain_file(cfg_.tlsCert->string(), tlsErr);
        if (!tlsErr) tls_->use_private_key_file(cfg_.tlsKey->string(), asio::ssl::context::pem, tlsErr);
        if (tlsErr) {
            std::cerr << "kiv-local: cannot use the TLS certificate " << cfg_.tlsCert->string() << " and key "
                      << cfg_.tlsKey->string() << ": " << tlsErr.message() << "\n";
            return 1;
        }
    }
    asio::io_context ioc;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(cfg_.listenHost, ec);
    if (ec) {
        std::cerr << "kiv-local: invalid listen address " << cfg_.listenHost << "\n";
        return 1;
    }
    tcp::acceptor acceptor(ioc);
    tcp::endpoint ep(addr, cfg_.port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "kiv-local: cannot listen on " << cfg_.listenHost << ":" << cfg_.port << ": " << ec.message()
                  << "\n";
        return 1;
    }
    auto local = acceptor.local_endpoint();
    std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    std::cout << "listening on " << shown << ":" << local.port() << std::endl;
    for (;;) {
        tcp::socket sock(ioc);
        acceptor.accept(sock, ec);
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        std::thread([this, s = std::move(sock)]() mutable { ServeConnection(std::move(s)); }).detach();
    }
}

void ServerImpl::ServeConnection(tcp::socket tcpSock) {
    boost::system::error_code ec;
    tcpSock.set_option(tcp::no_delay(true), ec);
    Conn sock(std::move(tcpSock));
    if (tls_) {
        sock.StartTls(*tls_, ec);
        LogHandshake(sock, ec);
        if (ec) {
            sock.Close(true);
            return;
        }
    }
    beast::flat_buffer buf;
    std::vector<char> io = Buffers().Take();
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read_header(sock, buf, parser, ec);
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                buf.size() > 0) {
                std::string body = "{\"Code\":\"InvalidArgument\",\"Message\":\"Malformed HTTP request\"}";
                std::string head = fmt::format(
                    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    body.size());
                asio::write(sock, asio::buffer(head + body), ec);
            }
            break;
        }
        if (!Handle(sock, buf, io, parser)) break;
    }
    // No TLS close_notify: answers are framed by their lengths, and waiting for the peer's
    // close_notify could hold the thread.
    sock.Close(true);
    Buffers().Give(std::move(io));
}

void ServerImpl::LogHandshake(Conn& sock, const beast::error_code& ec) {
    if (handshakeFd_ < 0) return;
    json line{{"time", IsoTime()}, {"ok", !ec}};
    if (SSL* ssl = sock.NativeTls(); ssl && !ec) {
        line["resumed"] = SSL_session_reused(ssl) == 1;
        line["protocol"] = SSL_get_version(ssl);
        line["cipher"] = SSL_get_cipher_name(ssl);
    }
    if (ec) line["error"] = ec.message();
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(logMu_);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(handshakeFd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

size_t ServerImpl::ReadBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex, char* dst, size_t cap,
                            beast::error_code& ec) {
    if (ex.bodyDone) return 0;
    if (ex.expectContinue && !ex.continueSent) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(sock, asio::buffer(kContinue), ec);
        if (ec) return 0;
        ex.continueSent = true;
    }
    auto& p = *ex.parser;
    // --- Slow reading: small reads, each when the rate allows it. What the connection took in
    // before its small receive buffer applied (the window it had already offered) is read at once.
    bool paced = false;
    if (ex.readRate > 0) {
        int queued = 0;
        if (buf.size() == 0 && ::ioctl(sock.Socket().native_handle(), FIONREAD, &queued) == 0 &&
            queued > 2 * kSlowReadBuffer) {
            cap = std::min<size_t>(cap, static_cast<size_t>(queued - 2 * kSlowReadBuffer));
        } else {
            paced = true;
            cap = std::min<size_t>({cap, 4096, std::max<size_t>(1, ex.readRate / 10)});
            auto due = ex.ratedSince + std::chrono::microseconds(ex.ratedBytes * 1000000 / ex.readRate);
            std::this_thread::sleep_until(due);
        }
    }
    // --- end ---
    if (!p.chunked()) {
        if (ex.remaining == 0) {
            ex.bodyDone = true;
            return 0;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(cap, ex.remaining));
        size_t n = 0;
        if (buf.size() > 0) {
            n = asio::buffer_copy(asio::buffer(dst, want), buf.data());
            buf.consume(n);
        } else if (sock.Tls()) {
            n = asio::read(sock, asio::buffer(dst, want), ec);
            if (n == 0) {
                if (!ec) ec = asio::error::eof;
                return 0;
            }
            ec = {};
        } else {
            // The body is known to hold at least `want` more bytes: wait for all of them in one
            // call, which saves wake-ups and system calls on large bodies.
            ssize_t got;
            do {
                got = ::recv(sock.Socket().native_handle(), dst, want, MSG_WAITALL);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                ec = got == 0 ? beast::error_code(asio::error::eof)
                              : beast::error_code(errno, boost::system::system_category());
                return 0;
            }
            n = static_cast<size_t>(got);
        }
        ex.remaining -= n;
        ex.bodyBytes += n;
        if (paced) ex.ratedBytes += n;
        if (ex.remaining == 0) ex.bodyDone = true;
        return n;
    }
    for (;;) {
        if (p.is_done()) {
            ex.bodyDone = true;
            return 0;
        }
        auto& body = p.get().body();
        body.data = dst;
        body.size = cap;
        body.more = true;
        http::read_some(sock, buf, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return 0;
        size_t n = cap - body.size;
        if (n > 0) {
            ex.bodyBytes += n;
            if (paced) ex.ratedBytes += n;
            return n;
        }
    }
}

bool ServerImpl::DrainBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io) {
    beast::error_code ec;
    while (ReadBody(sock, buf, ex, io.data(), io.size(), ec) > 0) {}
    return !ec;
}

bool ServerImpl::ReceiveToFile(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, int fd,
                               bool wantMd5, Received& out, std::string& err) {
    EVP_MD_CTX* md5 = nullptr;
    if (wantMd5) {
        md5 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    }
    uint64_t crc = 0, total = 0;
    std::string writeErr;
    // Digests and stores one filled buffer.
    auto absorb = [&](const char* data, size_t n) {
        crc = crc64_ecma_refl(crc, reinterpret_cast<const unsigned char*>(data), n);
        if (md5) EVP_DigestUpdate(md5, data, n);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                writeErr = fmt::format("write failed: {}", std::strerror(errno));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        total += n;
        return true;
    };
    // Reads from the socket until the buffer is full or the body ends.
    auto fill = [&](std::vector<char>& b, beast::error_code& ec) {
        size_t filled = 0;
        while (filled < b.size()) {
            size_t n = ReadBody(sock, buf, ex, b.data() + filled, b.size() - filled, ec);
            if (ec || n == 0) break;
            filled += n;
        }
        return filled;
    };

    beast::error_code ec;
    bool writeFailed = false;
    if (ex.bodyDone || ex.parser->chunked() || ex.remaining < kPipelineThreshold) {
        for (;;) {
            size_t filled = fill(io, ec);
            if (ec || filled == 0) break;
            if (!absorb(io.data(), filled)) {
                writeFailed = true;
                break;
            }
        }
    } else {
        // Large bodies: this thread keeps reading the socket while a helper thread digests and
        // writes the buffers already filled, so the network and the disk work at the same time.
        std::vector<char> second = Buffers().Take(), third = Buffers().Take();
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::pair<std::vector<char>*, size_t>> full;
        std::vector<std::vector<char>*> empty{&io, &second, &third};
        bool readerDone = false;
        std::thread writer([&] {
            for (;;) {
                std::pair<std::vector<char>*, size_t> slot;
                {
                    std::unique_lock lock(m);
                    cv.wait(lock, [&] { return !full.empty() || readerDone; });
                    if (full.empty()) return;
                    slot = full.front();
                    full.pop_front();
                }
                bool ok = absorb(slot.first->data(), slot.second);
                {
                    std::lock_guard lock(m);
                    empty.push_back(slot.first);
                    writeFailed = !ok;
                }
                cv.notify_all();
                if (!ok) return;
            }
        });
        for (;;) {
            std::vector<char>* b;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !empty.empty() || writeFailed; });
                if (writeFailed) break;
                b = empty.back();
                empty.pop_back();
            }
            size_t filled = fill(*b, ec);
            {
                std::lock_guard lock(m);
                if (filled > 0)
                    full.emplace_back(b, filled);
                else
                    empty.push_back(b);
            }
            cv.notify_all();
            if (ec || filled < b->size()) break;
        }
        {
            std::lock_guard lock(m);
            readerDone = true;
        }
        cv.notify_all();
        writer.join();
        Buffers().Give(std::move(second));
        Buffers().Give(std::move(third));
    }

    if (md5) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md5, digest, &len);
        EVP_MD_CTX_free(md5);
        unsigned char b64[64];
        int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
        out.md5Base64.assign(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
    }
    out.size = total;
    out.crc = crc;
    if (ec) {
        err = "connection failed before the body was complete: " + ec.message();
        return false;
    }
    if (writeFailed) {
        err = writeErr;
        return false;
    }
    return true;
}

bool ServerImpl::ReceiveSmall(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io, size_t limit,
                              std::string& out, bool& tooLarge) {
    tooLarge = false;
    beast::error_code ec;
    for (;;) {
        size_t n = ReadBody(sock, buf, ex, io.data(), io.size(), ec);
        if (ec) return false;
        if (n == 0) return true;
        if (out.size() + n > limit) {
            tooLarge = true;
            return DrainBody(sock, buf, ex, io);
        }
        out.append(io.data(), n);
    }
}

Reply ServerImpl::ErrorReply(const Exchange& ex, int status, const std::string& code, const std::string& message) {
    Reply r;
    r.status = status;
    std::string ec = EcOf(code);
    json body{{"Code", code},      {"Message", message},        {"RequestId", ex.requestId},
              {"HostId", hostId_}, {"Resource", ex.Resource()}, {"EC", ec}};
    r.body = AnswerJson(body);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("X-Kiv-Ec", ec);
    return r;
}

bool ServerImpl::SendReply(Conn& sock, Exchange& ex, Reply& r) {
    uint64_t bodyLen = r.file ? r.fileLength : r.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonOf(r.status));
    for (const auto& [n, v] : r.headers) head += fmt::format("{}: {}\r\n", n, v);
    head += fmt::format("X-Kiv-Request-Id: {}\r\nX-Kiv-Id-2: {}\r\nDate: {}\r\nServer: kiv-local\r\n", ex.requestId,
                        hostId_, HttpDate(std::time(nullptr)));
    if (r.status != 204 && !(r.status >= 100 && r.status < 200))
        head += fmt::format("Content-Length: {}\r\n", r.headOnly ? (r.file ? r.fileLength : 0) : bodyLen);
    bool close = r.close || !ex.keepAlive || r.cutAfter.has_value();
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    boost::system::error_code ec;
    uint64_t limit = r.cutAfter.value_or(std::numeric_limits<uint64_t>::max());
    if (r.headOnly || r.status == 204) {
        asio::write(sock, asio::buffer(head), ec);
    } else if (!r.file) {
        std::string_view body = r.body;
        if (body.size() > limit) body = body.substr(0, static_cast<size_t>(limit));
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
        asio::write(sock, bufs, ec);
    } else {
        asio::write(sock, asio::buffer(head), ec);
        uint64_t pos = r.fileOffset;
        uint64_t left = std::min(r.fileLength, limit);
        std::vector<char> chunk(sock.Tls() && left > 0 ? 256 * 1024 : 0);
        while (!ec && left > 0) {
            // A multipart object is several files: send from the one holding pos up to its end.
            OpenObject::At at = r.file->Locate(pos);
            off_t off = static_cast<off_t>(at.fileOffset);
            ssize_t n;
            if (sock.Tls()) {
                // TLS encrypts in user space: read the file and write through the stream.
                n = ::pread(at.fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>({left, at.left, chunk.size()})),
                            off);
                if (n > 0) asio::write(sock, asio::buffer(chunk.data(), static_cast<size_t>(n)), ec);
                if (ec) n = -1;
            } else {
                n = ::sendfile(sock.Socket().native_handle(), at.fd, &off,
                               static_cast<size_t>(std::min<uint64_t>({left, at.left, 1 << 30})));
            }
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close = true;
                break;
            }
            pos += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
        }
    }
    if (ec) close = true;
    return !close;
}

void ServerImpl::Log(const Exchange& ex, int status, const std::string& note) {
    if (logFd_ < 0) return;
    json headers = json::object();
    for (const auto& h : ex.headers) {
        std::string l = Lower(h.name);
        // Credentials never reach the log.
        if (l == "authorization" || l == "x-kiv-security-token" || l == "x-kiv-server-side-encryption-customer-key")
            continue;
        if (headers.contains(h.name))
            headers[h.name] = headers[h.name].get<std::string>() + ", " + h.value;
        else
            headers[h.name] = h.value;
    }
    json query = json::object();
    for (const auto& q : ex.query) {
        if (!query.contains(q.name))
            query[q.name] = q.value;
        else if (query[q.name].is_array())
            query[q.name].push_back(q.value);
        else
            query[q.name] = json::array({query[q.name], q.value});
    }
    json line{{"time", IsoTime()}, {"request_id", ex.requestId}, {"method", ex.method},        {"path", ex.rawPath},
              {"query", query},    {"headers", headers},         {"body_bytes", ex.bodyBytes}, {"status", status},
              {"op", ex.op}};
    if (!note.empty()) line["note"] = note;
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(logMu_);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(logFd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

bool ServerImpl::Handle(Conn& sock, beast::flat_buffer& buf, std::vector<char>& io,
                        http::request_parser<http::buffer_body>& parser) {
    auto& req = parser.get();
    Exchange ex;
    ex.parser = &parser;
    ex.requestId = NewRequestId();
    ex.method = std::string(req.method_string());
    std::string target(req.target());
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    size_t qm = target.find('?');
    ex.rawPath = target.substr(0, qm);
    ex.rawQuery = qm == std::string::npos ? std::string() : target.substr(qm + 1);
    for (const auto& f : req) ex.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    ex.expectContinue = IEquals(ex.HeaderOr("Expect"), "100-continue");
    ex.keepAlive = req.keep_alive();
    if (!parser.chunked()) ex.remaining = parser.content_length().value_or(0);
    if (ex.remaining == 0 && !parser.chunked()) ex.bodyDone = true;

    // Answers a request refused before its body was read: the body is skipped when the
    // client still waits for "100 Continue", else read and dropped to keep the connection.
    int64_t answerDelayMs = 0;  // fault rule delay_after_body_ms
    auto refuse = [&](Reply r) {
        if (!ex.bodyDone) {
            if (ex.expectContinue && !ex.continueSent)
                r.close = true;
            else if (!DrainBody(sock, buf, ex, io))
                r.close = true;
        }
        if (answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
        // The line is written before the answer, so a client that has its answer finds it.
        Log(ex, r.status, r.note);
        return SendReply(sock, ex, r);
    };

    auto decodedPath = PercentDecode(ex.rawPath, false);
    auto query = ParseQuery(ex.rawQuery);
    if (!decodedPath || !query || ex.rawPath.empty() || ex.rawPath.front() != '/')
        return refuse(ErrorReply(ex, 400, "InvalidURI", "The request URI cannot be decoded."));
    ex.path = *decodedPath;
    ex.query = std::move(*query);

    // Addressing: an IP endpoint (or a host without dots) is path style; otherwise the first
    // label of the host names the bucket, unless it is no bucket and the path starts with one.
    std::string host = HostWithoutPort(ex.HeaderOr("Host"));
    bool virtualHosted = false;
    std::string hostBucket;
    if (!host.empty() && !IsIpLiteral(host) && host.find('.') != std::string::npos) {
        hostBucket = Lower(host.substr(0, host.find('.')));
        std::string first = ex.path.substr(1, ex.path.find('/', 1) - 1);
        virtualHosted = store_.HasBucket(hostBucket) || !store_.HasBucket(first);
    }
    if (virtualHosted) {
        ex.bucket = hostBucket;
        ex.key = ex.path.substr(1);
    } else {
        size_t slash = ex.path.find('/', 1);
        ex.bucket = ex.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        ex.key = slash == std::string::npos ? std::string() : ex.path.substr(slash + 1);
    }

    bool hasUploads = ex.Query("uploads") != nullptr;
    const std::string* uploadId = ex.Query("uploadId");
    const std::string* partNumber = ex.Query("partNumber");
    if (!ex.key.empty()) {
        if (ex.method == "PUT")
            ex.op = uploadId || partNumber ? "part" : "put";
        else if (ex.method == "GET")
            ex.op = "get";
        else if (ex.method == "HEAD")
            ex.op = "head";
        else if (ex.method == "POST" && hasUploads)
            ex.op = "create";
        else if (ex.method == "POST" && uploadId)
            ex.op = "complete";
        else if (ex.method == "DELETE")
            ex.op = uploadId ? "abort" : "delete";
    }
    if (ex.op == "part" && partNumber) {
        auto n = ParseU64(*partNumber);
        ex.partNumber = n && *n <= static_cast<uint64_t>(kMaxPartNumber) ? static_cast<int>(*n) : 0;
    }

    if (!cfg_.noAuth) {
        SignedRequestView view{ex.method, ex.path, ex.query, ex.headers};
        if (auto failure = VerifyRequest(view, cfg_.credential, std::time(nullptr)))
            return refuse(ErrorReply(ex, 403, failure->code, failure->message));
    }
    if (ex.bucket.empty() || !store_.HasBucket(ex.bucket)) {
        if (ex.bucket.empty())
            return refuse(ErrorReply(ex, 405, "MethodNotAllowed", "The method is not allowed on this resource."));
        return refuse(ErrorReply(ex, 404, "NoSuchBucket", "The specified bucket does not exist."));
    }
    if (ex.op.empty())
        return refuse(ErrorReply(ex, 405, "MethodNotAllowed", "The method is not allowed on this resource."));
    if (ex.key.size() > kMaxKeyLength)
        return refuse(ErrorReply(ex, 400, "KeyTooLongError", "The object key is longer than 1024 bytes."));

    std::string faultErr;
    auto fault = faults_.Match({ex.method, ex.op, ex.key, ex.partNumber}, faultErr);
    if (!faultErr.empty()) return refuse(ErrorReply(ex, 500, "InternalError", "kiv-local fault file: " + faultErr));
    if (fault) {
        if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        // --- Late answers, slow reading and fixed answer bodies. ---
        answerDelayMs = fault->delayAfterBodyMs;
        if (fault->readBytesPerSecond > 0 && !ex.bodyDone) {
            // A small receive buffer makes the client feel the rate; the connection is not kept.
            int small = kSlowReadBuffer;
            ::setsockopt(sock.Socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            ex.readRate = static_cast<uint64_t>(fault->readBytesPerSecond);
            ex.ratedSince = std::chrono::steady_clock::now();
            ex.keepAlive = false;
        }
        if (fault->body && !fault->closeAfterBytes) {
            if (!ex.bodyDone && !DrainBody(sock, buf, ex, io)) {
                Log(ex, 0, "connection failed while reading the body");
                return false;
            }
            Reply r;
            r.status = fault->status.value_or(200);
            r.body = *fault->body;
            r.headOnly = ex.method == "HEAD";
            r.note = "fault: body";
            return refuse(std::move(r));
        }
        // --- end ---
        if (fault->closeAfterBytes && !ex.bodyDone) {
            beast::error_code ec;
            uint64_t left = *fault->closeAfterBytes;
            while (left > 0) {
                size_t n =
                    ReadBody(sock, buf, ex, io.data(), static_cast<size_t>(std::min<uint64_t>(left, io.size())), ec);
                if (ec || n == 0) break;
                left -= n;
            }
            Log(ex, 0, fmt::format("fault: connection closed after {} body bytes", ex.bodyBytes));
            return false;
        }
        if (fault->status) {
            int status = *fault->status;
            Reply r;
            if (status >= 400) {
                r = ErrorReply(ex, status, fault->code.empty() ? DefaultCodeOf(status) : fault->code,
                               fault->message.empty() ? DefaultMessageOf(status) : fault->message);
            } else {
                r.status = status;
            }
            if (fault->retryAfter) r.headers.emplace_back("Retry-After", fmt::format("{}", *fault->retryAfter));
            r.headOnly = ex.method == "HEAD";
            r.note = "fault: status";
            return refuse(std::move(r));
        }
    }
    const FaultAction* f = fault ? &*fault : nullptr;

    Reply r;
    if (ex.op == "put")
        r = DoPut(sock, buf, ex, io, f);
    else if (ex.op == "part")
        r = DoPart(sock, buf, ex, io, f);
    else if (ex.op == "complete")
        r = DoComplete(sock, buf, ex, io, f);
    else {
        if (!ex.bodyDone && !DrainBody(sock, buf, ex, io)) {
            Log(ex, 0, "connection failed while reading the body");
            return false;
        }
        if (ex.op == "get" || ex.op == "head")
            r = DoGet(ex, f, ex.op == "head");
        else if (ex.op == "create")
            r = DoCreate(ex);
        else if (ex.op == "abort")
            r = DoAbort(ex);
        else
            r = DoDelete(ex);
    }
    if (r.abandon) {
        Log(ex, 0, r.note);
        return false;
    }
    if (f && !f->dropHeaders.empty()) DropHeaders(r, f->dropHeaders);
    if (!ex.bodyDone) return refuse(std::move(r));
    if (f && f->closeAfterBytes) r.cutAfter = f->closeAfterBytes;
    if (answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
    Log(ex, r.status, r.cutAfter ? fmt::format("fault: connection closed after {} body bytes", *r.cutAfter) : r.note);
    return SendReply(sock, ex, r);
}

std::optional<TempFile> ServerImpl::ReceiveBody(Conn& sock, beast::flat_buffer& buf, Exchange& ex,
                                                std::vector<char>& io, const char* what, Received& got,
                                                Reply& failure) {
    const std::string* md5 = ex.Header("Content-MD5");
    auto temp = store_.NewTempFile(ex.bucket);
    if (!temp) {
        failure = ErrorReply(ex, 500, "InternalError", fmt::format("cannot create a file for the {}", what));
        return std::nullopt;
    }
    std::string err;
    if (!ReceiveToFile(sock, buf, ex, io, temp->fd(), md5 != nullptr, got, err)) {
        if (!ex.bodyDone) {
            failure = Reply();
            failure.abandon = true;
            failure.note = err;
        } else {
            failure = ErrorReply(ex, 500, "InternalError", err);
        }
        return std::nullopt;
    }
    if (md5 && got.md5Base64 != *md5) {
        failure = ErrorReply(ex, 400, "BadDigest", "The Content-MD5 does not match the received body.");
        return std::nullopt;
    }
    return temp;
}

Reply ServerImpl::DoPut(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io,
                        const FaultAction* fault) {
    if (IEquals(ex.HeaderOr("X-Kiv-Forbid-Overwrite"), "true") && store_.Exists(ex.bucket, ex.key))
        return ErrorReply(ex, 409, "FileAlreadyExists", "Object already exists.");
    Received got;
    Reply failure;
    auto temp = ReceiveBody(sock, buf, ex, io, "object", got, failure);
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
    AddCrc(r, got.crc, fault);
    return r;
}

Reply ServerImpl::DoGet(Exchange& ex, const FaultAction* fault, bool head) {
    auto obj = store_.Open(ex.bucket, ex.key);
    if (!obj) {
        Reply r = ErrorReply(ex, 404, "NoSuchKey", "The specified key does not exist.");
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
    bool contentType = false;
    std::map<std::string, std::string> overrides;
    static const std::pair<const char*, const char*> responseParams[] = {
        {"response-content-type", "Content-Type"},         {"response-content-encoding", "Content-Encoding"},
        {"response-cache-control", "Cache-Control"},       {"response-content-disposition", "Content-Disposition"},
        {"response-content-language", "Content-Language"}, {"response-expires", "Expires"}};
    for (const auto& [param, header] : responseParams)
        if (const std::string* v = ex.Query(param)) overrides[header] = *v;
    for (const auto& [n, v] : obj->meta.headers) {
        if (overrides.count(n)) continue;
        if (n == "Content-Type") contentType = true;
        r.headers.emplace_back(n, v);
    }
    for (const auto& [n, v] : overrides) {
        if (n == "Content-Type") contentType = true;
        r.headers.emplace_back(n, v);
    }
    if (!contentType) r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("ETag", obj->meta.etag);
    r.headers.emplace_back("Last-Modified", HttpDate(static_cast<std::time_t>(obj->meta.lastModified)));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Kiv-Object-Type", "Normal");
    AddCrc(r, obj->meta.crc64, fault);
    if (range.kind == RangeKind::Satisfiable) {
        r.status = 206;
        r.fileOffset = range.first;
        r.fileLength = range.last - range.first + 1;
        r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    } else {
        r.fileOffset = 0;
        r.fileLength = size;
    }
    r.file = std::move(obj);
    return r;
}

Reply ServerImpl::DoCreate(Exchange& ex) {
    UploadInfo info;
    info.key = ex.key;
    info.acl = ex.HeaderOr("X-Kiv-Acl", "private");
    info.headers = StoredHeaders(ex);
    auto id = store_.CreateUpload(ex.bucket, info);
    if (!id) return ErrorReply(ex, 500, "InternalError", "cannot create the upload");
    Reply r;
    r.body = AnswerJson(json{{"Bucket", ex.bucket}, {"Key", ex.key}, {"UploadId", *id}});
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

Reply ServerImpl::DoPart(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io,
                         const FaultAction* fault) {
    const std::string* uploadId = ex.Query("uploadId");
    if (ex.partNumber < 1)
        return ErrorReply(ex, 400, "InvalidArgument", "The part number must be an integer from 1 to 10000.");
    auto info = uploadId ? store_.GetUpload(ex.bucket, *uploadId) : std::nullopt;
    const char* noUpload = "The multipart upload does not exist; it may have been completed or aborted.";
    if (!info || info->key != ex.key) return ErrorReply(ex, 404, "NoSuchUpload", noUpload);
    Received got;
    Reply failure;
    auto temp = ReceiveBody(sock, buf, ex, io, "part", got, failure);
    if (!temp) return failure;
    PartInfo part{ex.partNumber, got.size, got.crc, EtagOfCrc(got.crc)};
    if (!store_.CommitPart(ex.bucket, *uploadId, part, *temp)) return ErrorReply(ex, 404, "NoSuchUpload", noUpload);
    Reply r;
    r.headers.emplace_back("ETag", part.etag);
    AddCrc(r, got.crc, fault);
    return r;
}

Reply ServerImpl::DoComplete(Conn& sock, beast::flat_buffer& buf, Exchange& ex, std::vector<char>& io,
                             const FaultAction* fault) {
    std::string body;
    bool tooLarge = false;
    if (!ReceiveSmall(sock, buf, ex, io, kMaxCompleteBody, body, tooLarge)) {
        Reply r;
        r.abandon = true;
        r.note = "connection failed while reading the body";
        return r;
    }
    const std::string uploadId = ex.Query("uploadId") ? *ex.Query("uploadId") : std::string();
    auto info = store_.GetUpload(ex.bucket, uploadId);
    const char* noUpload = "The multipart upload does not exist; it may have been completed or aborted.";
    if (!info || info->key != ex.key) return ErrorReply(ex, 404, "NoSuchUpload", noUpload);
    if (tooLarge) return ErrorReply(ex, 400, "InvalidArgument", "The part list is too large.");

    std::vector<std::pair<int, std::string>> parts;
    bool completeAll = IEquals(ex.HeaderOr("X-Kiv-Complete-All"), "yes");
    bool emptyBody = body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (completeAll) {
        if (!emptyBody) return ErrorReply(ex, 400, "InvalidArgument", "Should not specify both complete all and Parts");
        for (const auto& [n, p] : store_.ListParts(ex.bucket, uploadId)) parts.emplace_back(n, p.etag);
    } else {
        json j = json::parse(body, nullptr, false);
        const char* malformed =
            "The part list is not a JSON object with a \"Parts\" list of part numbers and entity tags.";
        if (j.is_discarded() || !j.is_object()) return ErrorReply(ex, 400, "MalformedJSON", malformed);
        const json* list = nullptr;
        for (const auto& [k, v] : j.items())
            if (IEquals(k, "Parts")) list = &v;
        if (!list || !list->is_array()) return ErrorReply(ex, 400, "MalformedJSON", malformed);
        for (const auto& p : *list) {
            if (!p.is_object()) return ErrorReply(ex, 400, "MalformedJSON", malformed);
            std::optional<int64_t> number;
            std::optional<std::string> etag;
            for (const auto& [k, v] : p.items()) {
                if (IEquals(k, "PartNumber") && v.is_number_integer()) number = v.get<int64_t>();
                if (IEquals(k, "ETag") && v.is_string()) etag = v.get<std::string>();
            }
            if (!number || !etag || *number < 1 || *number > kMaxPartNumber)
                return ErrorReply(ex, 400, "MalformedJSON", malformed);
            parts.emplace_back(static_cast<int>(*number), *etag);
        }
    }
    if (parts.empty()) return ErrorReply(ex, 400, "InvalidArgument", "You must specify at least one part");

    ObjectMeta meta;
    switch (store_.Complete(ex.bucket, uploadId, parts, meta)) {
        case CompleteError::None:
            break;
        case CompleteError::NoSuchUpload:
            return ErrorReply(ex, 404, "NoSuchUpload", noUpload);
        case CompleteError::NoParts:
            return ErrorReply(ex, 400, "InvalidArgument", "You must specify at least one part");
        case CompleteError::InvalidPart:
            return ErrorReply(ex, 400, "InvalidPart",
                              "A listed part was not uploaded, or its entity tag does not match the part.");
        case CompleteError::InvalidPartOrder:
            return ErrorReply(ex, 400, "InvalidPartOrder", "The part list must be in ascending order of part numbers.");
        case CompleteError::EntityTooSmall:
            return ErrorReply(ex, 400, "EntityTooSmall", "Every part but the last must be at least 5 MiB.");
        case CompleteError::Io:
            return ErrorReply(ex, 500, "InternalError", "cannot assemble the object");
    }
    Reply r;
    json answer{{"Bucket", ex.bucket},
                {"Key", ex.key},
                {"ETag", meta.etag},
                {"Location", fmt::format("/{}/{}", ex.bucket, ex.key)}};
    r.body = AnswerJson(answer);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("ETag", meta.etag);
    AddCrc(r, meta.crc64, fault);
    return r;
}

Reply ServerImpl::DoAbort(Exchange& ex) {
    const std::string* uploadId = ex.Query("uploadId");
    auto info = uploadId ? store_.GetUpload(ex.bucket, *uploadId) : std::nullopt;
    if (!info || info->key != ex.key || !store_.Abort(ex.bucket, *uploadId))
        return ErrorReply(ex, 404, "NoSuchUpload",
                          "The multipart upload does not exist; it may have been completed or aborted.");
    Reply r;
    r.status = 204;
    return r;
}

Reply ServerImpl::DoDelete(Exchange& ex) {
    store_.Delete(ex.bucket, ex.key);
    Reply r;
    r.status = 204;
    return r;
}

}  // namespace kivlocal
