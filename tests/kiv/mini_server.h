// A small HTTP/1.1 responder on 127.0.0.1 for transport tests: it records every request and
// answers from a handler, with keep-alive, chunked request bodies and interim 100 answers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/util.h"
#include "loopback_socket.h"

namespace kivtest {

namespace loopback = testsupport::loopback;

struct MiniRequest {
    std::string method, target, body;
    kiv::HeaderMap header;
    int connection = 0;       // which accepted connection carried it
    bool beforeBody = false;  // asked before an expected body arrives (100-continue)
};

// A default-built value is an empty 200 that keeps the connection open. respond adds
// Content-Length itself, and Connection: close when close is set, so headers need not list them.
struct MiniResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool sendContinue = true;  // answer "Expect: 100-continue" with an interim 100
    bool close = false;
};

// One thread accepts and one thread serves each connection, so the handler runs on a server thread
// and, with several connections open, on several at once: state it shares with the test needs its
// own guard. mu_ covers the request, connection and worker lists.
class MiniServer {
    using Socket = testsupport::loopback::Socket;

public:
    using Handler = std::function<MiniResponse(const MiniRequest&)>;
    // Listens before the accept thread starts, so the port is known and clients can connect as
    // soon as the constructor returns.
    explicit MiniServer(Handler h) : handler_(std::move(h)) {
        fd_ = loopback::Listen(port_);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~MiniServer() {
        // Set before the listener is shut, so the failed accept ends the loop instead of being
        // retried; after the join no new worker can be added.
        stop_ = true;
        loopback::Shutdown(fd_);
        loopback::Close(fd_);
        thread_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lk(mu_);
            for (Socket c : conns_) loopback::Shutdown(c);
            // The workers are moved out so that they are joined without mu_: one still in record
            // needs that lock to finish, and joining under it would deadlock.
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    int Port() const { return port_; }
    std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<MiniRequest> Requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    int Connections() const { return accepted_.load(); }

private:
    void acceptLoop() {
        while (!stop_) {
            Socket c = loopback::Accept(fd_);
            if (c == loopback::kInvalid) {
                if (stop_) return;
                continue;
            }
            int id = ++accepted_;
            std::lock_guard lk(mu_);
            conns_.push_back(c);
            workers_.emplace_back([this, c, id] { serve(c, id); });
        }
    }

    static bool ReadMore(Socket c, std::string& buf) {
        char tmp[65536];
        long n = loopback::Recv(c, tmp, sizeof(tmp));
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    static void SendAll(Socket c, const std::string& s) {
        size_t off = 0;
        // Send may take fewer bytes than offered, so the rest is sent from off. A failure ends the
        // loop and is not reported.
        while (off < s.size()) {
            long n = loopback::Send(c, s.data() + off, s.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    void serve(Socket c, int id) {
        // Outlives a single request: bytes received past the end of one request are the start of
        // the next on the same connection.
        std::string buf;
        while (true) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!ReadMore(c, buf)) {
                    loopback::Close(c);
                    return;
                }
            }
            MiniRequest req;
            req.connection = id;
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            // The target lies between the first and the last space: in PUT /a HTTP/1.1 these are
            // at 3 and 6, which gives the two characters from 4.
            auto sp1 = first.find(' '), sp2 = first.rfind(' ');
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
                auto colon = line.find(':');
                if (colon != std::string::npos)
                    kiv::HeaderAdd(req.header, line.substr(0, colon), kiv::TrimSpace(line.substr(colon + 1)));
                if (e == std::string::npos) break;
                pos = e + 2;
            }
            if (kiv::ToLower(kiv::HeaderGet(req.header, "Expect")) == "100-continue") {
                req.beforeBody = true;
                // The handler is asked twice for such a request, here with an empty body and
                // beforeBody set, and again once the body is in, so one that counts calls has to
                // look at beforeBody.
                MiniResponse early = handler_(req);
                req.beforeBody = false;
                // A refusal closes the connection, since body bytes the client may still send
                // would otherwise be read as the next request.
                if (!early.sendContinue) {
                    MiniResponse& resp = early;
                    respond(c, resp);
                    loopback::Close(c);
                    record(req);
                    return;
                }
                SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (kiv::ToLower(kiv::HeaderGet(req.header, "Transfer-Encoding")) == "chunked") {
                while (true) {
                    size_t le;
                    while ((le = buf.find("\r\n")) == std::string::npos)
                        if (!ReadMore(c, buf)) return closeConn(c);
                    // The size is hexadecimal. For 5\r\nhello\r\n le is 1 and n is 5, so 1 + 2 + 5
                    // + 2 = 10 bytes must be in before the chunk is cut out; a size of 0 ends the
                    // body.
                    size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
                    while (buf.size() < le + 2 + n + 2)
                        if (!ReadMore(c, buf)) return closeConn(c);
                    req.body += buf.substr(le + 2, n);
                    buf.erase(0, le + 2 + n + 2);
                    if (n == 0) break;
                }
            } else {
                size_t n =
                    static_cast<size_t>(kiv::ParseInt64(kiv::HeaderGet(req.header, "Content-Length")).value_or(0));
                while (buf.size() < n)
                    if (!ReadMore(c, buf)) return closeConn(c);
                req.body = buf.substr(0, n);
                buf.erase(0, n);
            }
            MiniResponse resp = handler_(req);
            // Recorded before the answer goes out, so a test that has this response finds the
            // request in the list.
            record(req);
            respond(c, resp);
            if (resp.close) return closeConn(c);
        }
    }

    void closeConn(Socket c) { loopback::Close(c); }

    void record(const MiniRequest& r) {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
    }

    void respond(Socket c, const MiniResponse& resp) {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
        for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        if (resp.close) out += "Connection: close\r\n";
        out += "\r\n" + resp.body;
        SendAll(c, out);
    }

    Handler handler_;
    Socket fd_ = loopback::kInvalid;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<Socket> conns_;
    std::vector<std::thread> workers_;
    std::vector<MiniRequest> requests_;
};

}  // namespace kivtest
