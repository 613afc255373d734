// One request from its header to its answer: the target and the addressing style, the operation
// chosen from a table by method and query, the checks in their order (signature, bucket,
// operation, fault rules), the fault rule's shaping of the exchange, and the operation itself.
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "server_internal.h"

namespace kivlocal {
namespace {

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

// Shapes of the query that select an operation.
bool AnyQuery(const Exchange&) { return true; }
bool PartQuery(const Exchange& ex) { return ex.Query("uploadId") || ex.Query("partNumber"); }
bool UploadsQuery(const Exchange& ex) { return ex.Query("uploads") != nullptr; }
bool UploadIdQuery(const Exchange& ex) { return ex.Query("uploadId") != nullptr; }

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

bool ServerImpl::Handle(Conn& sock, beast::flat_buffer& buf, std::vector<char>& io,
                        http::request_parser<http::buffer_body>& parser) {
    Wire w{sock, buf, io};
    Exchange ex = StartExchange(parser);
    if (auto refusal = Address(ex)) return Refuse(w, ex, std::move(*refusal));
    const Operation* op = Classify(ex);
    if (auto refusal = Admit(ex)) return Refuse(w, ex, std::move(*refusal));

    std::string faultErr;
    auto fault = faults_.Match({ex.method, ex.op, ex.key, ex.partNumber}, faultErr);
    if (!faultErr.empty())
        return Refuse(w, ex, ErrorReply(ex, 500, "InternalError", "kiv-local fault file: " + faultErr));
    if (fault) {
        if (auto outcome = ApplyFault(w, ex, *fault)) return *outcome;
    }
    const FaultAction* f = fault ? &*fault : nullptr;
    return Answer(w, ex, Perform(w, ex, *op, f), f);
}

// The request as the parser read its header: method, target, headers and how its body comes.
Exchange ServerImpl::StartExchange(http::request_parser<http::buffer_body>& parser) {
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
    return ex;
}

// Decodes the path and the query, and finds the bucket and the key. Addressing: an IP endpoint
// (or a host without dots) is path style; otherwise the first label of the host names the
// bucket, unless it is no bucket and the path starts with one.
std::optional<Reply> ServerImpl::Address(Exchange& ex) {
    auto decodedPath = PercentDecode(ex.rawPath, false);
    auto query = ParseQuery(ex.rawQuery);
    if (!decodedPath || !query || ex.rawPath.empty() || ex.rawPath.front() != '/')
        return ErrorReply(ex, 400, "InvalidURI", "The request URI cannot be decoded.");
    ex.path = *decodedPath;
    ex.query = std::move(*query);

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
    return std::nullopt;
}

// The operation on the key that the method and the query's shape select (the first entry that
// matches), or none; sets ex.op and, for a part upload, ex.partNumber (0 when out of range).
const ServerImpl::Operation* ServerImpl::Classify(Exchange& ex) {
    static const Operation kOperations[] = {
        {"PUT", PartQuery, "part", &ServerImpl::DoPart, true},
        {"PUT", AnyQuery, "put", &ServerImpl::DoPut, true},
        {"GET", AnyQuery, "get", &ServerImpl::DoGet, false},
        {"HEAD", AnyQuery, "head", &ServerImpl::DoHead, false},
        {"POST", UploadsQuery, "create", &ServerImpl::DoCreate, false},
        {"POST", UploadIdQuery, "complete", &ServerImpl::DoComplete, true},
        {"DELETE", UploadIdQuery, "abort", &ServerImpl::DoAbort, false},
        {"DELETE", AnyQuery, "delete", &ServerImpl::DoDelete, false},
    };
    if (ex.key.empty()) return nullptr;
    const Operation* op = nullptr;
    for (const auto& o : kOperations) {
        if (ex.method == o.method && o.matches(ex)) {
            op = &o;
            break;
        }
    }
    if (!op) return nullptr;
    ex.op = op->name;
    const std::string* partNumber = ex.Query("partNumber");
    if (ex.op == "part" && partNumber) {
        auto n = ParseU64(*partNumber);
        ex.partNumber = n && *n <= static_cast<uint64_t>(kMaxPartNumber) ? static_cast<int>(*n) : 0;
    }
    return op;
}

// The checks before fault rules and the operation: signature, bucket, operation, key length.
std::optional<Reply> ServerImpl::Admit(const Exchange& ex) {
    if (!cfg_.noAuth) {
        SignedRequestView view{ex.method, ex.path, ex.query, ex.headers};
        if (auto failure = VerifyRequest(view, cfg_.credential, std::time(nullptr)))
            return ErrorReply(ex, 403, failure->code, failure->message);
    }
    if (ex.bucket.empty())
        return ErrorReply(ex, 405, "MethodNotAllowed", "The method is not allowed on this resource.");
    if (!store_.HasBucket(ex.bucket))
        return ErrorReply(ex, 404, "NoSuchBucket", "The specified bucket does not exist.");
    if (ex.op.empty()) return ErrorReply(ex, 405, "MethodNotAllowed", "The method is not allowed on this resource.");
    if (ex.key.size() > kMaxKeyLength)
        return ErrorReply(ex, 400, "KeyTooLongError", "The object key is longer than 1024 bytes.");
    return std::nullopt;
}

// Answers a request refused before its body was read: the body is skipped when the client
// still waits for "100 Continue", else read and dropped to keep the connection.
bool ServerImpl::Refuse(Wire& w, Exchange& ex, Reply r) {
    if (!ex.bodyDone) {
        if (ex.expectContinue && !ex.continueSent)
            r.close = true;
        else if (!DrainBody(w, ex))
            r.close = true;
    }
    if (ex.answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ex.answerDelayMs));
    // The line is written before the answer, so a client that has its answer finds it.
    Log(ex, r.status, r.note);
    return SendReply(w.sock, ex, r);
}

// Applies what a fault rule does before the operation runs. Returns the request's outcome
// (true: the connection goes on) when the rule answered it, nullopt when the operation runs.
std::optional<bool> ServerImpl::ApplyFault(Wire& w, Exchange& ex, const FaultAction& fault) {
    if (fault.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
    // --- Late answers, slow reading and fixed answer bodies. ---
    ex.answerDelayMs = fault.delayAfterBodyMs;
    if (fault.readBytesPerSecond > 0 && !ex.bodyDone) ReadSlowly(w, ex, fault);
    if (fault.body && !fault.closeAfterBytes) return AnswerFixedBody(w, ex, fault);
    // --- end ---
    if (fault.closeAfterBytes && !ex.bodyDone) return CutBody(w, ex, *fault.closeAfterBytes);
    if (fault.status) return Refuse(w, ex, FaultStatusReply(ex, fault));
    return std::nullopt;
}

// Fault "read_bytes_per_second". A small receive buffer makes the client feel the rate; the
// connection is not kept.
void ServerImpl::ReadSlowly(Wire& w, Exchange& ex, const FaultAction& fault) {
    int small = kSlowReadBuffer;
    ::setsockopt(w.sock.Socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ex.readRate = static_cast<uint64_t>(fault.readBytesPerSecond);
    ex.ratedSince = std::chrono::steady_clock::now();
    ex.keepAlive = false;
}

// Fault "body": the request body is read, then answered with the rule's body.
bool ServerImpl::AnswerFixedBody(Wire& w, Exchange& ex, const FaultAction& fault) {
    if (!ex.bodyDone && !DrainBody(w, ex)) {
        Log(ex, 0, "connection failed while reading the body");
        return false;
    }
    Reply r;
    r.status = fault.status.value_or(200);
    r.body = *fault.body;
    r.headOnly = ex.method == "HEAD";
    r.note = "fault: body";
    return Refuse(w, ex, std::move(r));
}

// Fault "close_after_bytes" on a request with a body: that many body bytes are read, then the
// connection is dropped without an answer.
bool ServerImpl::CutBody(Wire& w, Exchange& ex, uint64_t bytes) {
    beast::error_code ec;
    uint64_t left = bytes;
    while (left > 0) {
        size_t n = ReadBody(w, ex, w.io.data(), static_cast<size_t>(std::min<uint64_t>(left, w.io.size())), ec);
        if (ec || n == 0) break;
        left -= n;
    }
    Log(ex, 0, fmt::format("fault: connection closed after {} body bytes", ex.bodyBytes));
    return false;
}

// Fault "status": the answer instead of the operation (a JSON error body from 400 on).
Reply ServerImpl::FaultStatusReply(const Exchange& ex, const FaultAction& fault) {
    int status = *fault.status;
    Reply r;
    if (status >= 400) {
        r = ErrorReply(ex, status, fault.code.empty() ? DefaultCodeOf(status) : fault.code,
                       fault.message.empty() ? DefaultMessageOf(status) : fault.message);
    } else {
        r.status = status;
    }
    if (fault.retryAfter) r.headers.emplace_back("Retry-After", fmt::format("{}", *fault.retryAfter));
    r.headOnly = ex.method == "HEAD";
    r.note = "fault: status";
    return r;
}

// Runs the operation, draining the request body first for one that does not read it.
Reply ServerImpl::Perform(Wire& w, Exchange& ex, const Operation& op, const FaultAction* fault) {
    if (!op.readsBody && !ex.bodyDone && !DrainBody(w, ex)) {
        Reply r;
        r.abandon = true;
        r.note = "connection failed while reading the body";
        return r;
    }
    return (this->*op.run)(w, ex, fault);
}

// Sends the operation's reply as the fault rule shapes it: headers left out, a cut body, a
// late answer.
bool ServerImpl::Answer(Wire& w, Exchange& ex, Reply r, const FaultAction* fault) {
    if (r.abandon) {
        Log(ex, 0, r.note);
        return false;
    }
    if (fault && !fault->dropHeaders.empty()) DropHeaders(r, fault->dropHeaders);
    if (!ex.bodyDone) return Refuse(w, ex, std::move(r));
    if (fault && fault->closeAfterBytes) r.cutAfter = fault->closeAfterBytes;
    if (ex.answerDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ex.answerDelayMs));
    Log(ex, r.status, r.cutAfter ? fmt::format("fault: connection closed after {} body bytes", *r.cutAfter) : r.note);
    return SendReply(w.sock, ex, r);
}

}  // namespace kivlocal
