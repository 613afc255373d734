#include "kiv/transport.h"

#include <algorithm>
#include <type_traits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "kiv/consts.h"
#include "kiv/internal/http_trace.h"
#include "kiv/util.h"
#include "platform/net.h"

// How TransportConfig reaches libcurl:
//   MaxIdleConns, MaxIdleConnsPerHost  idle handles kept by our pool (all hosts / per scheme+host);
//                                      each pooled handle keeps at most one live connection
//                                      (CURLMOPT_MAXCONNECTS 1), so idle handles are idle connections.
//   MaxConnsPerHost                    our pool counts handles in use or idle per scheme+host and
//                                      makes a request wait (cancellable) at the limit.
//   DialTimeout, TLSHandshakeTimeout   CURLOPT_CONNECTTIMEOUT_MS = dial + TLS (libcurl's connect
//                                      timeout covers both phases); the DNS-cache dialer uses the
//                                      dial timeout alone per address.
//   KeepAlive                          CURLOPT_TCP_KEEPALIVE with TCP_KEEPIDLE/KEEPINTVL.
//   IdleConnTimeout                    CURLOPT_MAXAGE_CONN, and our pool drops older idle handles.
//   ResponseHeaderTimeout              enforced by our transfer loop from the end of the request
//                                      to the response headers, for every method: the end is when
//                                      the peer has taken the whole body (nothing of it left in
//                                      the socket's send queue), or when the request was sent
//                                      when there is no body.
//   ExpectContinueTimeout              CURLOPT_EXPECT_100_TIMEOUT_MS.
//   ReadTimeout, WriteTimeout          enforced by our transfer loop as stall limits. WriteTimeout
//                                      covers only the sending of the body: it runs from the
//                                      body's first read and is renewed by every write that makes
//                                      progress (libcurl hands bytes to the socket, or the peer
//                                      takes bytes from the send queue). After the request the
//                                      response headers may take 5 x ReadTimeout (and at most
//                                      ResponseHeaderTimeout); then no response bytes for
//                                      ReadTimeout while the caller reads.
//   Host                               sent as the request's host exactly as signed, also when it
//                                      names the scheme's default port (libcurl's own header
//                                      would leave that port out).
//   InsecureSkipVerify                 CURLOPT_SSL_VERIFYPEER/VERIFYHOST 0.
//   CAFile                             CURLOPT_CAINFO, with CURLOPT_CAPATH cleared so that only the
//                                      file is trusted; empty: libcurl's default store (the
//                                      system's bundle; the Windows store with Schannel).
//                                      Always at least TLS 1.2 (CURLOPT_SSLVERSION); revocation is
//                                      checked where the TLS library does it, best effort
//                                      (CURLSSLOPT_REVOKE_BEST_EFFORT: Schannel would otherwise
//                                      refuse a private CA's certificate without a reachable CRL).
//                                      A refused certificate or an unusable CA file is a
//                                      CertificateError, which no layer retries.
//   Proxy                              CURLOPT_PROXY (+ PROXYUSERNAME/PROXYPASSWORD); without one,
//                                      CURLOPT_PROXY "" so environment proxies are not used.
//   DNSCacheTime                       our resolver: CURLOPT_RESOLVE pins the host to a cached
//                                      address and CURLOPT_OPENSOCKETFUNCTION dials the cached
//                                      addresses in random order, dropping each one that fails.
// Always: HTTP/1.1, no redirects, no Accept-Encoding (bodies as received), no overall timeout,
// empty "Expect:" unless the request asks for 100-continue, 2 MiB upload buffer.

namespace kiv {

// ---------------------------------------------------------------------------------------------
// Request and response.

std::string Request::EscapedPath() const { return EscapePath(Path); }

std::string Request::URL() const {
    std::string url = Scheme + "://" + Host + EscapedPath();
    if (!Query.empty()) url += "?" + EncodeQuery(Query);
    return url;
}

RequestInfo Response::GetRequestInfo() const {
    RequestInfo info;
    info.RequestID = HeaderGet(Header, "X-Kiv-Request-Id");
    info.ID2 = HeaderGet(Header, "X-Kiv-Id-2");
    info.StatusCode = StatusCode;
    info.EcCode = HeaderGet(Header, "X-Kiv-Ec");
    info.Header = Header;
    return info;
}

void Response::Close() {
    if (Body) Body->Close();
}

// ---------------------------------------------------------------------------------------------
// The pool of reusable curl handles. Each pooled entry keeps (at most) one live connection to the
// host it last talked to, so the pool of handles is the connection pool.

namespace {

constexpr size_t kMaxBufferedResponse = 4 << 20;  // pause the download past this many bytes
constexpr long kUploadBufferSize = 2 << 20;       // largest upload buffer libcurl takes
constexpr long kDownloadBufferSize = 512 << 10;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct PooledConn {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string key;
    std::vector<curl_socket_t> sockets;  // open sockets of this handle's connection cache
    std::chrono::steady_clock::time_point idleSince;
};

void DestroyConn(PooledConn* c) {
    if (!c) return;
    if (c->easy) curl_easy_cleanup(c->easy);
    if (c->multi) curl_multi_cleanup(c->multi);
    delete c;
}

int64_t Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Splits "host:port", "[v6]:port" or "host" into host and port (default from the scheme).
bool SplitHostPort(const std::string& hostport, const std::string& scheme, std::string& host, int& port) {
    port = scheme == "http" ? 80 : 443;
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string::npos) return false;
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') return false;
            auto p = ParseInt64(hostport.substr(close + 2));
            if (!p || *p <= 0 || *p > 65535) return false;
            port = static_cast<int>(*p);
        }
        return true;
    }
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) {
        host = hostport;
        return true;
    }
    if (hostport.find(':') != colon) {  // bare IPv6 without brackets
        host = hostport;
        return true;
    }
    host = hostport.substr(0, colon);
    auto p = ParseInt64(hostport.substr(colon + 1));
    if (!p || *p <= 0 || *p > 65535) return false;
    port = static_cast<int>(*p);
    return true;
}

static_assert(std::is_same_v<curl_socket_t, platform::Socket>, "libcurl and the platform layer agree on sockets");

// Connects a TCP socket to ip:port within the timeout, with keep-alive when asked for.
curl_socket_t DialIP(const std::string& ip, int port, Duration timeout, Duration keepAlive) {
    auto s = platform::DialTcp(ip, port, std::chrono::ceil<std::chrono::milliseconds>(timeout));
    if (s != platform::kInvalidSocket && keepAlive > Duration::zero())
        platform::SetKeepAlive(s, std::chrono::duration_cast<std::chrono::seconds>(keepAlive));
    return s;
}

}  // namespace

struct DefaultTransport::Impl {
    TransportConfig cfg;
    CURLSH* share = nullptr;
    std::mutex shareMu[CURL_LOCK_DATA_LAST];
    std::optional<std::string> proxyUrl;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::deque<PooledConn*>> idle;
    size_t idleTotal = 0;
    std::map<std::string, int> open;  // per host: connections in use or idle

    explicit Impl(const TransportConfig& c) : cfg(c) {
        GlobalInit();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (cfg.Proxy) proxyUrl = ProxyURL(*cfg.Proxy);
    }

    ~Impl() {
        for (auto& [k, q] : idle)
            for (auto* c : q) DestroyConn(c);
        curl_share_cleanup(share);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
        static_cast<Impl*>(userp)->shareMu[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Impl*>(userp)->shareMu[data].unlock(); }

    // Evicts idle connections older than IdleConnTimeout (caller holds mu).
    void evictExpiredLocked() {
        if (cfg.IdleConnTimeout <= Duration::zero()) return;
        auto now = std::chrono::steady_clock::now();
        for (auto& [key, q] : idle) {
            while (!q.empty() && now - q.front()->idleSince > cfg.IdleConnTimeout) {
                DestroyConn(q.front());
                q.pop_front();
                --idleTotal;
                --open[key];
            }
        }
    }

    std::expected<PooledConn*, Error> acquire(const std::string& key, const Context& ctx) {
        std::unique_lock lk(mu);
        evictExpiredLocked();
        while (true) {
            auto& q = idle[key];
            if (!q.empty()) {
                PooledConn* c = q.back();
                q.pop_back();
                --idleTotal;
                return c;
            }
            if (cfg.MaxConnsPerHost <= 0 || open[key] < cfg.MaxConnsPerHost) break;
            if (auto err = ctx.Err()) return std::unexpected(err);
            cv.wait_for(lk, std::chrono::milliseconds(50));
        }
        ++open[key];
        lk.unlock();
        auto* c = new PooledConn;
        c->key = key;
        c->easy = curl_easy_init();
        c->multi = curl_multi_init();
        if (!c->easy || !c->multi) {
            DestroyConn(c);
            std::lock_guard g(mu);
            --open[key];
            cv.notify_all();
            return std::unexpected(NewError("kiv: cannot create an HTTP handle"));
        }
        curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 1L);
        return c;
    }

    void release(PooledConn* c, bool reusable) {
        std::lock_guard lk(mu);
        auto& q = idle[c->key];
        if (reusable && cfg.MaxIdleConns > 0 && cfg.MaxIdleConnsPerHost > 0 &&
            idleTotal < static_cast<size_t>(cfg.MaxIdleConns) &&
            q.size() < static_cast<size_t>(cfg.MaxIdleConnsPerHost)) {
            c->idleSince = std::chrono::steady_clock::now();
            q.push_back(c);
            ++idleTotal;
        } else {
            --open[c->key];
            DestroyConn(c);
        }
        cv.notify_all();
    }
};

// ---------------------------------------------------------------------------------------------
// One exchange in flight.

namespace {

struct Call : std::enable_shared_from_this<Call> {
    std::shared_ptr<DefaultTransport::Impl> impl;  // keeps the pool alive while a body is open
    const TransportConfig* cfg = nullptr;
    std::shared_ptr<kiv::resolver> resolverRef;
    kiv::resolver* resolver = nullptr;
    PooledConn* conn = nullptr;
    Context ctx;
    std::string method, url, host, escapedPath, dialHost;
    int dialPort = 0;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Upload.
    ReaderPtr body;
    int64_t length = -1;  // body length; negative: sent chunked
    int64_t bodyStart = 0;
    bool bodySeekable = false;
    int64_t slowSize = 0;  // bytes read from the body (slow-upload detection)
    bool countSlow = false;
    bool bodyStarted = false;  // the body is being sent: the write limit runs
    bool uploadDone = false;   // the body reader reached its end
    curl_off_t sentSeen = 0;   // body bytes libcurl had handed to the socket at the last look
    int64_t unsentSeen = -1;   // the send queue at the last look; -1: not looked at
    Error readErr;
    Error pendingReadErr;  // a body read failure that follows bytes already handed to libcurl
    std::chrono::steady_clock::time_point start, lastSend, lastRecv, written;
    bool writtenSet = false;  // the whole request was sent: the response-header limit runs

    // Response.
    int status = 0;
    HeaderMap respHeaders;
    bool headersDone = false;
    std::chrono::steady_clock::time_point headersAt;
    std::string buf;
    size_t bufPos = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool inMulti = false;
    Error abortErr;

    ~Call() { finish(false); }

    static size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
        auto* c = static_cast<Call*>(userp);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            c->respHeaders.clear();
            c->status = 0;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto code = ParseInt64(line.substr(sp + 1, 3));
                if (code) c->status = static_cast<int>(*code);
            }
        } else if (line.empty()) {
            if (c->status >= 200) {
                c->headersDone = true;
                c->headersAt = std::chrono::steady_clock::now();
                c->lastRecv = c->headersAt;
            }
        } else if (line[0] != ' ' && line[0] != '\t') {
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                HeaderAdd(c->respHeaders, line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
            }
        }
        return size * n;
    }

    static size_t OnWrite(char* data, size_t size, size_t n, void* userp) {
        auto* c = static_cast<Call*>(userp);
        if (c->buf.size() - c->bufPos >= kMaxBufferedResponse) {
            c->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (c->bufPos > 0 && c->bufPos == c->buf.size()) {
            c->buf.clear();
            c->bufPos = 0;
        }
        c->buf.append(data, size * n);
        c->lastRecv = std::chrono::steady_clock::now();
        return size * n;
    }

    static size_t OnRead(char* data, size_t size, size_t n, void* userp) {
        auto* c = static_cast<Call*>(userp);
        c->bodyStarted = true;
        c->lastSend = std::chrono::steady_clock::now();
        // Body wrappers read at most 512 KiB at a time (the progress step); several whole pieces
        // fill the upload buffer, so that the bytes leave in large sends and the pieces stay
        // aligned to the step. A failure after some bytes hands those over first and is reported
        // by the next call.
        const size_t want = size * n;
        constexpr auto piece = static_cast<size_t>(DefaultProgressCallbackSize);
        size_t got = 0;
        std::expected<size_t, Error> r = size_t{0};
        if (c->pendingReadErr) {
            r = std::unexpected(std::exchange(c->pendingReadErr, Error()));
        } else {
            while (got < want && (got == 0 || want - got >= piece)) {
                auto k = c->body->Read(data + got, want - got);
                if (!k) {
                    if (got == 0)
                        r = std::unexpected(k.error());
                    else
                        c->pendingReadErr = k.error();
                    break;
                }
                if (*k == 0) break;
                got += *k;
                c->lastSend = std::chrono::steady_clock::now();
            }
            if (r) r = got;
        }
        c->lastSend = std::chrono::steady_clock::now();
        if (!r) {
            c->readErr = r.error();
            return CURL_READFUNC_ABORT;
        }
        if (*r == 0) {
            c->uploadDone = true;
        } else if (c->countSlow) {
            c->slowSize += static_cast<int64_t>(*r);
        }
        return *r;
    }

    static int OnSeek(void* userp, curl_off_t offset, int origin) {
        auto* c = static_cast<Call*>(userp);
        if (!c->bodySeekable || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        auto r = c->body->Seek(c->bodyStart + offset, Whence::Start);
        if (!r) return CURL_SEEKFUNC_FAIL;
        c->pendingReadErr = Error();
        c->uploadDone = false;
        c->writtenSet = false;
        c->sentSeen = 0;
        c->unsentSeen = -1;
        return CURL_SEEKFUNC_OK;
    }

    // Dials the way the DNS cache wants: the cached IPs in random order, dropping each one that
    // fails from the cache, then the address itself.
    static curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr*) {
        auto* c = static_cast<Call*>(userp);
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        auto ips = c->resolver->GetIpList(c->dialHost);
        if (ips) {
            std::vector<std::string> order = *ips;
            static thread_local std::mt19937 rng{std::random_device{}()};
            std::shuffle(order.begin(), order.end(), rng);
            for (const auto& ip : order) {
                auto fd = DialIP(ip, c->dialPort, c->cfg->DialTimeout, c->cfg->KeepAlive);
                if (fd != CURL_SOCKET_BAD) return fd;
                c->resolver->Cache().Remove(c->dialHost, ip);
            }
        }
        auto sys = SystemLookup(c->dialHost);
        if (sys) {
            for (const auto& ip : *sys) {
                auto fd = DialIP(ip, c->dialPort, c->cfg->DialTimeout, c->cfg->KeepAlive);
                if (fd != CURL_SOCKET_BAD) return fd;
            }
        }
        return CURL_SOCKET_BAD;
    }

    // Notes each new connection's socket; a socket from the DNS-cache dialer is already connected.
    static int OnSockopt(void* userp, curl_socket_t fd, curlsocktype purpose) {
        auto* c = static_cast<Call*>(userp);
        if (purpose == CURLSOCKTYPE_IPCXN) c->conn->sockets.push_back(fd);
        return c->resolver ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
    }

    // libcurl keeps this per connection, with the pooled handle as `userp`.
    static int OnCloseSocket(void* userp, curl_socket_t fd) {
        auto& socks = static_cast<PooledConn*>(userp)->sockets;
        socks.erase(std::remove(socks.begin(), socks.end(), fd), socks.end());
        return platform::CloseSocket(fd);
    }

    // The send queue of the connection, when its socket is known.
    std::optional<int64_t> unsent() const {
        if (conn->sockets.size() != 1) return std::nullopt;
        return platform::UnsentBytes(conn->sockets.front());
    }

    // While the body is sent: renews the write limit on progress, and marks the end of the
    // request once the peer has taken every byte. The send queue is looked at only when libcurl
    // made no progress, or has handed over the whole body, so a fast upload costs no system call.
    void watchBody(std::chrono::steady_clock::time_point now) {
        curl_off_t sent = 0;
        curl_easy_getinfo(conn->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        bool moved = sent != sentSeen;
        if (moved) {
            sentSeen = sent;
            lastSend = now;
            unsentSeen = -1;
        }
        bool handedOver = length >= 0 ? sent >= length : uploadDone;
        if (moved && !handedOver) return;
        auto q = unsent();
        if (!q) {
            if (handedOver) markWritten(now);
            return;
        }
        if (handedOver && *q == 0) {
            markWritten(now);
            return;
        }
        if (unsentSeen >= 0 && *q < unsentSeen) lastSend = now;
        unsentSeen = *q;
    }

    void markWritten(std::chrono::steady_clock::time_point now) {
        written = now;
        writtenSet = true;
    }

    // libcurl's answers that mean the endpoint's certificate, or our trust settings, were refused.
    static bool IsCertificateCode(CURLcode code) {
        switch (code) {
            case CURLE_PEER_FAILED_VERIFICATION:  // untrusted, expired, wrong host (also CURLE_SSL_CACERT)
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
                return true;
            default:
                return false;
        }
    }

    Error networkError(const std::string& what, bool timeout, int code) const {
        return MakeError<NetworkError>(code, fmt::format("{} \"{}\": {}", Capitalized(method), url, what), timeout);
    }

    static std::string Capitalized(const std::string& m) {
        if (m.empty()) return m;
        std::string out = ToLower(m);
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
        return out;
    }

    // The failure of a finished or aborted exchange.
    Error failure() const {
        if (abortErr) return abortErr;
        if (readErr) return networkError(readErr.Text(), false, CURLE_ABORTED_BY_CALLBACK);
        std::string what = curl_easy_strerror(result);
        if (errbuf[0]) what += std::string(": ") + errbuf;
        if (IsCertificateCode(result)) {
            return MakeError<CertificateError>(result,
                                               fmt::format("{} \"{}\": the TLS certificate of {} is not accepted: {}",
                                                           Capitalized(method), url, host, what),
                                               host);
        }
        return networkError(what, result == CURLE_OPERATION_TIMEDOUT, result);
    }

    void abort(Error err) {
        abortErr = std::move(err);
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
    }

    // Runs the transfer until `until` holds or the transfer ends.
    template <class Pred>
    void drive(Pred until) {
        while (!until() && !done) {
            if (auto err = ctx.Err()) {
                abort(networkError(err.Text(), false, CURLE_ABORTED_BY_CALLBACK));
                return;
            }
            auto now = std::chrono::steady_clock::now();
            if (!headersDone && !writtenSet) {
                if (length == 0 || !body) {
                    curl_off_t pre = 0;
                    if (curl_easy_getinfo(conn->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0)
                        markWritten(now);
                } else if (bodyStarted) {
                    watchBody(now);
                    if (!writtenSet && cfg->WriteTimeout > Duration::zero() && now - lastSend > cfg->WriteTimeout) {
                        abort(networkError("write: i/o timeout", true, CURLE_OPERATION_TIMEDOUT));
                        return;
                    }
                }
            }
            if (!headersDone && writtenSet) {
                auto waited = now - written;
                if ((cfg->ResponseHeaderTimeout > Duration::zero() && waited > cfg->ResponseHeaderTimeout) ||
                    (cfg->ReadTimeout > Duration::zero() && waited > 5 * cfg->ReadTimeout)) {
                    abort(networkError("timeout awaiting response headers", true, CURLE_OPERATION_TIMEDOUT));
                    return;
                }
            }
            if (headersDone && cfg->ReadTimeout > Duration::zero() && now - lastRecv > cfg->ReadTimeout) {
                abort(networkError("read: i/o timeout", true, CURLE_OPERATION_TIMEDOUT));
                return;
            }
            int running = 0;
            curl_multi_perform(conn->multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(conn->multi, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    done = true;
                    result = m->data.result;
                }
            }
            if (done || until()) return;
            curl_multi_poll(conn->multi, nullptr, 0, 50, nullptr);
        }
    }

    // Ends the exchange: the handle goes back to the pool only after a clean, complete transfer.
    void finish(bool) {
        if (!conn) return;
        bool clean = done && result == CURLE_OK && !abortErr && !readErr;
        if (inMulti) curl_multi_remove_handle(conn->multi, conn->easy);
        inMulti = false;
        curl_easy_reset(conn->easy);
        impl->release(conn, clean);
        conn = nullptr;
        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
        if (resolve) curl_slist_free_all(resolve);
        resolve = nullptr;
    }
};

// The response body: reads drive the transfer further.
class CurlBody final : public Reader {
public:
    explicit CurlBody(std::shared_ptr<Call> call) : call_(std::move(call)) {}
    ~CurlBody() override { Close(); }

    std::expected<size_t, Error> Read(char* out, size_t n) override {
        if (!call_) return std::unexpected(NewError("http: read on closed response body"));
        auto& c = *call_;
        if (c.bufPos == c.buf.size() && !c.done) {
            c.lastRecv = std::chrono::steady_clock::now();
            if (c.paused) {
                c.paused = false;
                curl_easy_pause(c.conn->easy, CURLPAUSE_CONT);
            }
            c.drive([&] { return c.bufPos < c.buf.size(); });
        }
        if (c.bufPos < c.buf.size()) {
            size_t k = std::min(n, c.buf.size() - c.bufPos);
            std::memcpy(out, c.buf.data() + c.bufPos, k);
            c.bufPos += k;
            if (c.paused && c.buf.size() - c.bufPos < kMaxBufferedResponse / 2) {
                c.paused = false;
                curl_easy_pause(c.conn->easy, CURLPAUSE_CONT);
            }
            return k;
        }
        if (c.done && (c.result != CURLE_OK || c.abortErr)) return std::unexpected(c.failure());
        return 0;
    }

    void Close() override {
        if (!call_) return;
        call_->finish(false);
        call_.reset();
    }

private:
    std::shared_ptr<Call> call_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

DefaultTransport::DefaultTransport(const TransportConfig& cfg, LookupFunc lookup)
    : cfg_(cfg), highLatencyLogThreshold_(cfg.HighLatencyLogThreshold.value_or(DefaultHighLatencyLogThreshold)) {
    if (cfg_.DNSCacheTime >= std::chrono::seconds(60)) {
        resolver_ = std::make_shared<kiv::resolver>(cfg_.DNSCacheTime, SystemClock(), std::move(lookup));
    }
    impl_ = std::make_shared<Impl>(cfg_);
}

DefaultTransport::~DefaultTransport() = default;

std::shared_ptr<DefaultTransport> NewDefaultTransport(const TransportConfig& cfg) {
    return std::make_shared<DefaultTransport>(cfg);
}

size_t DefaultTransport::IdleConnections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->idleTotal;
}

std::expected<Response, Error> DefaultTransport::RoundTrip(const Context& ctx, Request& req) {
    const std::string url = req.URL();
    auto clientError = [&](const Error& cause) { return NewClientError(cause.Text(), cause, url); };

    if (req.Host.empty()) {
        return std::unexpected(
            clientError(NewError(fmt::format("{} \"{}\": http: no Host in request URL", req.Method, url))));
    }
    auto connRes = impl_->acquire(req.Scheme + "://" + req.Host, ctx);
    if (!connRes) return std::unexpected(clientError(connRes.error()));

    auto call = std::make_shared<Call>();
    call->impl = impl_;
    call->cfg = &impl_->cfg;
    call->conn = *connRes;
    call->ctx = ctx;
    call->method = req.Method;
    call->url = url;
    call->host = req.Host;
    call->escapedPath = req.EscapedPath();
    CURL* e = call->conn->easy;

    // Timing hooks and slow-upload accounting.
    const bool timed = logger_ || req.enableSlowLog;
    accessLogRequest timing;
    Clock& wall = *SystemClock();
    if (timed) timing.actionStartMs = WallMillis(wall.Now());
    call->start = std::chrono::steady_clock::now();
    call->body = req.Content;
    call->countSlow = req.enableSlowLog && req.Content != nullptr;

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    auto connectTimeout = cfg_.DialTimeout + (req.Scheme == "https" ? cfg_.TLSHandshakeTimeout : Duration::zero());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(connectTimeout).count()));
    if (cfg_.KeepAlive > Duration::zero()) {
        long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.KeepAlive).count());
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (cfg_.IdleConnTimeout > Duration::zero()) {
        curl_easy_setopt(
            e, CURLOPT_MAXAGE_CONN,
            std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.IdleConnTimeout).count()));
    }
    curl_easy_setopt(
        e, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.ExpectContinueTimeout).count()));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!cfg_.CAFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, cfg_.CAFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (cfg_.InsecureSkipVerify) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (impl_->proxyUrl) {
        curl_easy_setopt(e, CURLOPT_PROXY, impl_->proxyUrl->c_str());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!cfg_.Proxy->proxyUserName.empty()) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, cfg_.Proxy->proxyUserName.c_str());
            if (!cfg_.Proxy->proxyPassword.empty())
                curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, cfg_.Proxy->proxyPassword.c_str());
        }
    } else {
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct, whatever the environment says
    }

    // DNS cache: pin curl's resolution to a cached address and dial through the cache ourselves.
    if (resolver_) {
        std::string h;
        int port = 0;
        if (!SplitHostPort(req.Host, req.Scheme, h, port)) {
            return std::unexpected(clientError(NewError(fmt::format("address {}: missing port in address", req.Host))));
        }
        if (!platform::IsIpLiteral(h)) {
            auto ips = resolver_->GetIpList(h);
            if (!ips)
                return std::unexpected(
                    clientError(call->networkError(ips.error().Text(), false, CURLE_COULDNT_RESOLVE_HOST)));
            call->resolverRef = resolver_;
            call->resolver = resolver_.get();
            call->dialHost = h;
            call->dialPort = port;
            std::string pin =
                fmt::format("{}:{}:{}", h, port,
                            ips->front().find(':') != std::string::npos ? "[" + ips->front() + "]" : ips->front());
            call->resolve = curl_slist_append(nullptr, pin.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, call->resolve);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Call::OnOpenSocket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, call.get());
        }
    }

    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Call::OnSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, call.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Call::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, call->conn);

    // Method and body.
    int64_t length = req.ContentLength.value_or(-1);
    if (req.Method == "GET" && !req.Content) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.Content || req.Method == "PUT" || req.Method == "POST") {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        if (req.Method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        if (!req.Content) {
            call->body = std::make_shared<StringReader>(std::string());
            length = 0;
        }
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Call::OnRead);
        curl_easy_setopt(e, CURLOPT_READDATA, call.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Call::OnSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, call.get());
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length >= 0 ? length : -1));
        if (call->body->CanSeek()) {
            auto pos = call->body->Seek(0, Whence::Current);
            if (pos) {
                call->bodySeekable = true;
                call->bodyStart = *pos;
            }
        }
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }

    call->length = call->body ? length : 0;

    // Headers: every value as given; curl's own defaults are removed. The Host header is the
    // signed host.
    bool hasExpect = false, hasHost = false;
    for (const auto& [name, values] : req.Header) {
        if (ToLower(name) == "expect") hasExpect = true;
        if (ToLower(name) == "host") hasHost = true;
        for (const auto& v : values) {
            std::string line = v.empty() ? name + ";" : name + ": " + v;
            call->headers = curl_slist_append(call->headers, line.c_str());
        }
    }
    if (!hasHost) call->headers = curl_slist_append(call->headers, ("Host: " + req.Host).c_str());
    if (!hasExpect) call->headers = curl_slist_append(call->headers, "Expect:");
    call->headers = curl_slist_append(call->headers, "Accept:");
    if (call->body && length < 0) call->headers = curl_slist_append(call->headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, call->headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Call::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, call.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Call::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, call.get());

    curl_multi_add_handle(call->conn->multi, e);
    call->inMulti = true;
    call->drive([&] { return call->headersDone; });

    // Phase timings from libcurl's clocks (microseconds from the start of the transfer).
    const bool failed = !call->headersDone;
    if (timed) {
        curl_off_t dns = 0, connect = 0, app = 0, pre = 0, first = 0;
        long connects = 0;
        curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &dns);
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect);
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app);
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre);
        curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &first);
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
        if (connects > 0) {
            std::string h;
            int port = 0;
            if (SplitHostPort(req.Host, req.Scheme, h, port) && !platform::IsIpLiteral(h))
                timing.clientDnsCost = dns / 1000;
            if (connect > 0) timing.clientDialCost = (connect - dns) / 1000;
            if (req.Scheme == "https" && app > 0) timing.clientTlsHandShakeCost = (app - connect) / 1000;
        }
        if (pre > 0) {
            int64_t writtenUs = pre;
            if (call->writtenSet) {
                writtenUs = std::chrono::duration_cast<std::chrono::microseconds>(call->written - call->start).count();
                writtenUs = std::max<int64_t>(writtenUs, pre);
            }
            timing.clientSendHeadersAndBodyCost = (writtenUs - pre) / 1000;
            if (first > 0) timing.clientWaitResponseCost = std::max<int64_t>(0, first - writtenUs) / 1000;
        }
    }

    traceFacts facts;
    facts.method = req.Method;
    facts.host = req.Host;
    facts.escapedPath = call->escapedPath;
    facts.hasResponse = !failed;
    if (!failed) {
        facts.statusCode = call->status;
        facts.requestId = HeaderGet(call->respHeaders, "X-Kiv-Request-Id");
    } else {
        facts.httpError = call->failure().Text();
    }
    auto elapsed = std::chrono::steady_clock::now() - call->start;
    facts.costMs = Ms(elapsed);
    bool slow = call->countSlow && IsSlowUpload(highLatencyLogThreshold_, elapsed, call->slowSize);
    if (slow) {
        WriteSlowLog(logger_.get(), timing, facts, WallMillis(wall.Now()));
    } else if (timed) {
        WriteAccessLog(logger_.get(), timing, facts, WallMillis(wall.Now()));
    }

    if (failed) {
        Error cause = call->failure();
        call->finish(false);
        return std::unexpected(NewClientError(cause.Text(), cause, url));
    }

    Response resp;
    resp.StatusCode = call->status;
    resp.Header = call->respHeaders;
    auto cl = ParseInt64(HeaderGet(resp.Header, "Content-Length"));
    resp.ContentLength = cl && *cl >= 0 && !HeaderHas(resp.Header, "Transfer-Encoding") ? *cl : -1;
    resp.RequestUrl = url;
    resp.Body = std::make_shared<CurlBody>(call);
    return resp;
}

}  // namespace kiv
