// kiv-local's server: the listener, one thread per connection, the replies as they go on the wire
// and the request and handshake logs. Requests themselves are handled in request.cpp.
#include "server.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <thread>

#include "server_internal.h"

using nlohmann::json;

namespace kivlocal {
namespace {

// Listens for connections and serves each on its own detached thread, which reads request headers
// in a loop and passes each request to Handle until that returns false. Replies come back through
// SendReply, which writes the head itself and sends the body from memory or from the object's
// files. Logs, certificate and listener are set up in that order before the first accept, and a
// failure there ends Run with 1. Connection threads share the buffer pool, the request counter and
// the log descriptors, which a mutex or an atomic operation guards where they change or write. The
// small text, date and number helpers also serve the other sources.
std::string IsoTime() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts cannot disagree; the format
    // pads 7 milliseconds to ".007".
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
    // A code without an entry, such as the "Status418" that a fault rule's default can produce,
    // still gets a well-formed EC text.
    return "0000-00000000";
}

// Keeps I/O buffers for reuse between connections. Take hands out the buffer returned last, or a
// new one when none is free, and neither clears nor resizes it, so a buffer has to come back at
// its full size and its old contents mean nothing.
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
        // At most 16 idle buffers are kept; a further one is freed when b goes out of scope, so a
        // burst of connections does not hold its memory for good.
        if (free_.size() < 16) free_.push_back(std::move(b));
    }

private:
    std::mutex mu_;
    std::vector<std::vector<char>> free_;
};

BufferPool& Buffers() {
    // A function-local static is initialised once even when several connection threads get here
    // first together.
    static BufferPool pool;
    return pool;
}

}  // namespace

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IEquals(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string HttpDate(std::time_t t) {
    std::tm tm{};
    // gmtime_r fills the caller's own struct; gmtime would share one static result among the
    // connection threads.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop cannot
    // overflow. Longer text is refused even when its value would fit, as with leading zeros; signs
    // and spaces fail the digit test.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string ReasonOf(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? std::string("Unknown") : std::string(r.data(), r.size());
}

// A JSON answer; a key that is not UTF-8 shows its invalid bytes as U+FFFD.
std::string AnswerJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<char> TakeBuffer() { return Buffers().Take(); }
void GiveBuffer(std::vector<char> b) { Buffers().Give(std::move(b)); }

Server::Server(ServerConfig cfg) : impl_(std::make_unique<ServerImpl>(std::move(cfg))) {}
// Defined here, where ServerImpl is a complete type, because unique_ptr needs the full type to
// delete it.
Server::~Server() = default;
int Server::Run() { return impl_->Run(); }

ServerImpl::~ServerImpl() {
    if (logFd_ >= 0) ::close(logFd_);
    if (handshakeFd_ >= 0) ::close(handshakeFd_);
}

// Returns 1 when the start fails, with the reason on standard error. Once listening it stays in
// the accept loop, which keeps ioc and this object alive for the detached threads that use them.
int ServerImpl::Run() {
    std::string err;
    if (!store_.Init(err)) {
        std::cerr << "kiv-local: " << err << "\n";
        return 1;
    }
    if (!OpenLogs() || !LoadTls()) return 1;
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
    // Each step runs only if the ones before it succeeded, so ec holds the first failure for the
    // single message below. Address reuse has to be set before bind to let a restarted server take
    // a port whose old connections are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "kiv-local: cannot listen on " << cfg_.listenHost << ":" << cfg_.port << ": " << ec.message()
                  << "\n";
        return 1;
    }
    // Read back from the socket because with port 0 the system chooses the port. The line is
    // flushed by std::endl, so a process reading this output through a pipe sees the port at once;
    // IPv6 addresses get brackets to set them off from it.
    auto local = acceptor.local_endpoint();
    std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    std::cout << "listening on " << shown << ":" << local.port() << std::endl;
    for (;;) {
        tcp::socket sock(ioc);
        acceptor.accept(sock, ec);
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
                // With descriptors or buffers used up, accept would fail again at once; the pause
                // gives other connections time to end instead of spinning. Other accept errors are
                // retried without a wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        std::thread([this, s = std::move(sock)]() mutable { ServeConnection(std::move(s)); }).detach();
    }
}

// Opens the request and handshake logs that the command line names; false (said on standard
// error) when one cannot be opened.
bool ServerImpl::OpenLogs() {
    if (cfg_.requestLog) {
        // O_APPEND puts each write at the current end of the file, so earlier content is kept and
        // several processes can log to it. When a later step fails, the destructor closes what was
        // opened.
        logFd_ = ::open(cfg_.requestLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd_ < 0) {
            std::cerr << "kiv-local: cannot open request log " << cfg_.requestLog->string() << "\n";
            return false;
        }
    }
    if (cfg_.handshakeLog) {
        handshakeFd_ = ::open(cfg_.handshakeLog->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (handshakeFd_ < 0) {
            std::cerr << "kiv-local: cannot open handshake log " << cfg_.handshakeLog->string() << "\n";
            return false;
        }
    }
    return true;
}

// With --tls-cert: the TLS context with the certificate chain and key; false (said on standard
// error) when they cannot be used.
bool ServerImpl::LoadTls() {
    // Without a certificate tls_ stays null, which is how ServeConnection knows to speak plain
    // HTTP. With one, cfg_.tlsKey has to be set as well, since it is dereferenced below.
    if (!cfg_.tlsCert) return true;
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    boost::system::error_code tlsErr;
    tls_->use_certificate_chain_file(cfg_.tlsCert->string(), tlsErr);
    if (!tlsErr) tls_->use_private_key_file(cfg_.tlsKey->string(), asio::ssl::context::pem, tlsErr);
    if (tlsErr) {
        std::cerr << "kiv-local: cannot use the TLS certificate " << cfg_.tlsCert->string() << " and key "
                  << cfg_.tlsKey->string() << ": " << tlsErr.message() << "\n";
        return false;
    }
    return true;
}

// Runs on the connection's own thread, so the blocking reads, writes and fault delays hold up this
// client only. A failed handshake is logged and ends the connection before a buffer is taken from
// the pool.
void ServerImpl::ServeConnection(tcp::socket tcpSock) {
    boost::system::error_code ec;
    // Switches off Nagle's algorithm, which could hold back a small write while earlier data is
    // unacknowledged. A failure is harmless to the exchange, and ec is overwritten by the next
    // call that uses it.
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
    // Lives as long as the connection, because reading one header can also bring in body bytes or
    // the start of the next request. The parser is new for each request.
    beast::flat_buffer buf;
    std::vector<char> io = TakeBuffer();
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(64 * 1024);
        // Beast's default limit for a request body is 1 MiB, too small for object uploads. The
        // body is not collected in memory here: buffer_body lets Handle read it in pieces.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read_header(sock, buf, parser, ec);
        if (ec) {
            // A client that closes or resets between requests gets no answer. The 400 is for input
            // that arrived but could not be parsed; the connection then ends, as the start of a
            // next request could not be found.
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
    GiveBuffer(std::move(io));
}

void ServerImpl::LogHandshake(Conn& sock, const beast::error_code& ec) {
    if (handshakeFd_ < 0) return;
    json line{{"time", IsoTime()}, {"ok", !ec}};
    // The session details exist only after a completed handshake; a failed one is logged with its
    // error text instead.
    if (SSL* ssl = sock.NativeTls(); ssl && !ec) {
        line["resumed"] = SSL_session_reused(ssl) == 1;
        line["protocol"] = SSL_get_version(ssl);
        line["cipher"] = SSL_get_cipher_name(ssl);
    }
    if (ec) line["error"] = ec.message();
    AppendLine(handshakeFd_, line);
}

// Builds the JSON error answer. The request id in the body is the one SendReply puts in the
// X-Kiv-Request-Id header and Log writes, so an error can be matched to its log line; the EC text
// goes in both the body and a header.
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

// Writes the reply and returns whether the connection can take another request. It cannot when the
// reply or the client asks for a close, when a fault cuts the body, or when sending fails.
bool ServerImpl::SendReply(Conn& sock, Exchange& ex, Reply& r) {
    uint64_t bodyLen = r.file ? r.fileLength : r.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonOf(r.status));
    for (const auto& [n, v] : r.headers) head += fmt::format("{}: {}\r\n", n, v);
    head += fmt::format("X-Kiv-Request-Id: {}\r\nX-Kiv-Id-2: {}\r\nDate: {}\r\nServer: kiv-local\r\n", ex.requestId,
                        hostId_, HttpDate(std::time(nullptr)));
    // HTTP forbids Content-Length on 204 and 1xx answers. A HEAD answer gives the length that the
    // file or range would have, though no body follows.
    if (r.status != 204 && !(r.status >= 100 && r.status < 200))
        head += fmt::format("Content-Length: {}\r\n", r.headOnly ? (r.file ? r.fileLength : 0) : bodyLen);
    bool close = r.close || !ex.keepAlive || r.cutAfter.has_value();
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    boost::system::error_code ec;
    // Content-Length above still states the full length: with a cut after 10 bytes of a 100-byte
    // body, the client is promised 100, gets 10 and sees the connection close.
    uint64_t limit = r.cutAfter.value_or(std::numeric_limits<uint64_t>::max());
    if (r.headOnly || r.status == 204) {
        asio::write(sock, asio::buffer(head), ec);
    } else if (!r.file) {
        std::string_view body = r.body;
        if (body.size() > limit) body = body.substr(0, static_cast<size_t>(limit));
        // Head and body go out in one gathered write, without copying the body behind the head.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
        asio::write(sock, bufs, ec);
    } else {
        asio::write(sock, asio::buffer(head), ec);
        uint64_t pos = r.fileOffset;
        uint64_t left = std::min(r.fileLength, limit);
        // Only TLS needs memory for the file's bytes; on a plain connection sendfile moves them
        // inside the kernel and the vector stays empty.
        std::vector<char> chunk(sock.Tls() && left > 0 ? 256 * 1024 : 0);
        while (!ec && left > 0) {
            // A multipart object is several files: send from the one holding pos up to its end.
            OpenObject::At at = r.file->Locate(pos);
            // Worked out afresh from pos in each round, so the change sendfile makes to off does
            // not matter, and a short transfer simply continues at the next unsent byte.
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
            // Zero means the file ended before the promised length. The connection has to close,
            // or the client would take the next answer's first bytes for the rest of this body.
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

// Writes one JSON line for a request. Status 0 stands for a request that got no answer, as when a
// fault drops the connection. The path is logged as received, before decoding.
void ServerImpl::Log(const Exchange& ex, int status, const std::string& note) {
    if (logFd_ < 0) return;
    json headers = json::object();
    for (const auto& h : ex.headers) {
        std::string l = Lower(h.name);
        // Credentials never reach the log.
        if (l == "authorization" || l == "x-kiv-security-token" || l == "x-kiv-server-side-encryption-customer-key")
            continue;
        // A header sent twice under the same spelling becomes one value joined with a comma, so
        // "a" and "b" are logged as "a, b".
        if (headers.contains(h.name))
            headers[h.name] = headers[h.name].get<std::string>() + ", " + h.value;
        else
            headers[h.name] = h.value;
    }
    json query = json::object();
    for (const auto& q : ex.query) {
        // A repeated parameter turns into an array: a=1&a=2&a=3 is first "1", then ["1","2"], then
        // ["1","2","3"]. A parameter given once stays a plain string.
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
    AppendLine(logFd_, line);
}

void ServerImpl::AppendLine(int fd, const json& line) {
    // With the replace handler, bytes that are not UTF-8, which a client can send in a path or
    // header, become U+FFFD; the default handler would throw.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Held until the whole line is written, since one write may take only part of it and another
    // thread's line could land in between. Both logs share this mutex.
    std::lock_guard lock(logMu_);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A failed write drops the rest of the line; logging does not change the outcome of the
        // request.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

std::string ServerImpl::NewRequestId() {
    // The atomic counter gives concurrent requests different ids. It is padded to ten hex digits
    // and followed by eight for the time in seconds: a previous count of 25 gives 26, written
    // "000000001a".
    return fmt::format("{}{:010x}{:08x}", requestPrefix_, counter_.fetch_add(1) + 1,
                       static_cast<uint32_t>(std::time(nullptr)));
}

void ServerImpl::AddCrc(Reply& r, uint64_t crc, const FaultAction* fault) {
    std::string text = fmt::format("{}", crc);
    // Flipping the lowest bit always gives a different number, 6 becoming 7 and 7 becoming 6. A
    // rule's crcText is applied after this and wins when both are set.
    if (fault && fault->wrongCrc) text = fmt::format("{}", crc ^ 1);
    if (fault && fault->crcText) text = *fault->crcText;
    r.headers.emplace_back("X-Kiv-Hash-Crc64ecma", text);
}

}  // namespace kivlocal
