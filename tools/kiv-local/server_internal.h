// The parts of the kiv-local server that its source files share: one request's exchange, the
// reply it gets, the connection it travels on and the server's state. Used only by the server's
// own files:
//   server.cpp         listening, connections, sending replies, the request and handshake logs
//   request.cpp        one request from its header to its answer: addressing, checks, fault
//                      rules, and the table from method and query to the operation's handler
//   body.cpp           reading request bodies (100-continue, chunked, slow reads, to a file)
//   object_ops.cpp     put, get, head and delete of an object
//   multipart_ops.cpp  create, part, complete and abort of a multipart upload
#pragma once

#include <utility>  // before Asio, which uses std::exchange without including it

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "server.h"
#include "sign_check.h"
#include "store.h"

namespace kivlocal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr size_t kIoBufferSize = 4 * 1024 * 1024;
inline constexpr uint64_t kPipelineThreshold = 16 * 1024 * 1024;
inline constexpr size_t kMaxCompleteBody = 4 * 1024 * 1024;
inline constexpr size_t kMaxKeyLength = 1024;
inline constexpr int kMaxPartNumber = 10000;
inline constexpr int kSlowReadBuffer = 4096;  // receive buffer of a connection read slowly (fault rule)

std::string Lower(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);
std::string HttpDate(std::time_t t);
std::string ReasonOf(int status);
std::optional<uint64_t> ParseU64(std::string_view s);
// A JSON answer; a key that is not UTF-8 shows its invalid bytes as U+FFFD.
std::string AnswerJson(const nlohmann::json& j);

// Receive buffers (kIoBufferSize) outlive their connections: touching fresh memory is costly,
// and most connections are short.
std::vector<char> TakeBuffer();
void GiveBuffer(std::vector<char> b);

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

// One request as it is handled: what was asked, how far its body has been read, and what the
// fault rule applied to it asks for.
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
    int64_t answerDelayMs = 0;  // fault rule delay_after_body_ms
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

// The headers a write stores with an object (or an upload, for the object it makes).
HeaderList StoredHeaders(const Exchange& ex);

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

// The connection a request is read from: its stream, the bytes read ahead of the parser and the
// connection's receive buffer.
struct Wire {
    Conn& sock;
    beast::flat_buffer& buf;
    std::vector<char>& io;
};

// A request body as it was stored.
struct Received {
    uint64_t size = 0;
    uint64_t crc = 0;
    std::string md5Base64;
};

class BodySink;

class ServerImpl {
public:
    explicit ServerImpl(ServerConfig cfg)
        : cfg_(std::move(cfg)),
          store_(cfg_.dataDir, cfg_.buckets),
          faults_(cfg_.faultsFile),
          hostId_(RandomHex(24)),
          requestPrefix_(RandomHex(6)) {}

    ~ServerImpl();

    int Run();
    void ServeConnection(tcp::socket sock);
    void LogHandshake(Conn& sock, const beast::error_code& ec);

    // Request handling (one call per request on the connection's thread). False when the
    // connection is not to be used again.
    bool Handle(Conn& sock, beast::flat_buffer& buf, std::vector<char>& io,
                http::request_parser<http::buffer_body>& parser);

private:
    // An operation on an object: the request shape that selects it and its handler. An
    // operation that does not read the request body itself gets it drained before it runs.
    struct Operation {
        const char* method;
        bool (*matches)(const Exchange& ex);  // the query's shape
        const char* name;                     // as fault rules and the request log name it
        Reply (ServerImpl::*run)(Wire& w, Exchange& ex, const FaultAction* fault);
        bool readsBody;
    };

    // --- server.cpp ---
    bool OpenLogs();
    bool LoadTls();
    bool SendReply(Conn& sock, Exchange& ex, Reply& reply);
    Reply ErrorReply(const Exchange& ex, int status, const std::string& code, const std::string& message);
    void Log(const Exchange& ex, int status, const std::string& note);
    // Appends one JSON line to a log file (the request or the handshake log).
    void AppendLine(int fd, const nlohmann::json& line);
    std::string NewRequestId();

    // --- request.cpp ---
    Exchange StartExchange(http::request_parser<http::buffer_body>& parser);
    std::optional<Reply> Address(Exchange& ex);
    const Operation* Classify(Exchange& ex);
    std::optional<Reply> Admit(const Exchange& ex);
    bool Refuse(Wire& w, Exchange& ex, Reply r);
    std::optional<bool> ApplyFault(Wire& w, Exchange& ex, const FaultAction& fault);
    void ReadSlowly(Wire& w, Exchange& ex, const FaultAction& fault);
    bool AnswerFixedBody(Wire& w, Exchange& ex, const FaultAction& fault);
    bool CutBody(Wire& w, Exchange& ex, uint64_t bytes);
    Reply FaultStatusReply(const Exchange& ex, const FaultAction& fault);
    Reply Perform(Wire& w, Exchange& ex, const Operation& op, const FaultAction* fault);
    bool Answer(Wire& w, Exchange& ex, Reply r, const FaultAction* fault);

    // --- body.cpp ---
    // Reads up to cap body bytes into dst; 0 at the end of the body or on a failure (ec).
    size_t ReadBody(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec);
    bool PaceRead(Wire& w, Exchange& ex, size_t& cap);
    size_t ReadSized(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec);
    size_t ReadChunked(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec);
    bool DrainBody(Wire& w, Exchange& ex);
    // Reads until the buffer is full or the body ends; returns the bytes read.
    size_t FillBuffer(Wire& w, Exchange& ex, std::vector<char>& b, beast::error_code& ec);
    // Streams the request body into fd, computing its CRC-64 (and MD5 when wanted).
    bool ReceiveToFile(Wire& w, Exchange& ex, int fd, bool wantMd5, Received& out, std::string& err);
    // The two ways of ReceiveToFile: in turn on this thread, or pipelined with a writer thread
    // (large bodies). False when a write failed; ec is set when the connection failed.
    bool ReceiveInTurn(Wire& w, Exchange& ex, BodySink& sink, beast::error_code& ec);
    bool ReceivePipelined(Wire& w, Exchange& ex, BodySink& sink, beast::error_code& ec);
    // Receives the request body into a new temporary file of the bucket (`what` names it in the
    // refusal), checking Content-MD5 when one is sent. On failure `failure` holds the reply.
    std::optional<TempFile> ReceiveBody(Wire& w, Exchange& ex, const char* what, Received& got, Reply& failure);
    // Reads a small body whole; false on a connection failure or when it is over `limit`.
    bool ReceiveSmall(Wire& w, Exchange& ex, size_t limit, std::string& out, bool& tooLarge);

    // --- object_ops.cpp ---
    Reply DoPut(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoGet(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoHead(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoDelete(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply ReadObject(Exchange& ex, const FaultAction* fault, bool head);

    // --- multipart_ops.cpp ---
    Reply DoCreate(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoPart(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoComplete(Wire& w, Exchange& ex, const FaultAction* fault);
    Reply DoAbort(Wire& w, Exchange& ex, const FaultAction* fault);
    std::optional<Reply> ReadPartList(const Exchange& ex, const std::string& uploadId, const std::string& body,
                                      std::vector<std::pair<int, std::string>>& parts);
    std::optional<Reply> CompleteRefusal(const Exchange& ex, CompleteError e);

    // The X-Kiv-Hash-Crc64ecma header, as a fault rule may falsify it.
    void AddCrc(Reply& r, uint64_t crc, const FaultAction* fault);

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

}  // namespace kivlocal
