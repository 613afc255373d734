// Request bodies: "100 Continue", Content-Length and chunked framing, the slow reading of a fault
// rule, and bodies streamed to a file while their CRC-64 (and MD5) is computed.
#include <isa-l/crc64.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "server_internal.h"

namespace kivlocal {

// Digests (CRC-64, and MD5 when wanted) and stores a body's bytes in the order they come.
class BodySink {
public:
    BodySink(int fd, bool wantMd5) : fd_(fd) {
        if (wantMd5) {
            md5_ = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
        }
    }
    ~BodySink() {
        if (md5_) EVP_MD_CTX_free(md5_);
    }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // Digests and stores one filled buffer; false (Error() says why) when the write fails.
    bool Absorb(const char* data, size_t n) {
        crc_ = crc64_ecma_refl(crc_, reinterpret_cast<const unsigned char*>(data), n);
        if (md5_) EVP_DigestUpdate(md5_, data, n);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd_, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err_ = fmt::format("write failed: {}", std::strerror(errno));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        total_ += n;
        return true;
    }
    const std::string& Error() const { return err_; }

    // The size, CRC-64 and MD5 (base64, when wanted) of what was absorbed.
    void Finish(Received& out) {
        if (md5_) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(md5_, digest, &len);
            EVP_MD_CTX_free(md5_);
            md5_ = nullptr;
            unsigned char b64[64];
            int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
            out.md5Base64.assign(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
        }
        out.size = total_;
        out.crc = crc_;
    }

private:
    int fd_;
    EVP_MD_CTX* md5_ = nullptr;
    uint64_t crc_ = 0;
    uint64_t total_ = 0;
    std::string err_;
};

namespace {

// The buffers of a pipelined receive: the reader fills empty ones, the writer stores full ones.
struct BufferRing {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<std::vector<char>*, size_t>> full;
    std::vector<std::vector<char>*> empty;
    bool readerDone = false;
    bool writeFailed = false;
};

// The writer thread: stores the full buffers in order until the reader is done or a write fails.
void StoreFullBuffers(BufferRing& ring, BodySink& sink) {
    for (;;) {
        std::pair<std::vector<char>*, size_t> slot;
        {
            std::unique_lock lock(ring.m);
            ring.cv.wait(lock, [&] { return !ring.full.empty() || ring.readerDone; });
            if (ring.full.empty()) return;
            slot = ring.full.front();
            ring.full.pop_front();
        }
        bool ok = sink.Absorb(slot.first->data(), slot.second);
        {
            std::lock_guard lock(ring.m);
            ring.empty.push_back(slot.first);
            ring.writeFailed = !ok;
        }
        ring.cv.notify_all();
        if (!ok) return;
    }
}

}  // namespace

size_t ServerImpl::ReadBody(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec) {
    if (ex.bodyDone) return 0;
    if (ex.expectContinue && !ex.continueSent) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(w.sock, asio::buffer(kContinue), ec);
        if (ec) return 0;
        ex.continueSent = true;
    }
    bool paced = ex.readRate > 0 && PaceRead(w, ex, cap);
    size_t n = ex.parser->chunked() ? ReadChunked(w, ex, dst, cap, ec) : ReadSized(w, ex, dst, cap, ec);
    if (paced) ex.ratedBytes += n;
    return n;
}

// --- Slow reading: small reads, each when the rate allows it. What the connection took in
// before its small receive buffer applied (the window it had already offered) is read at once.
// Lowers cap to the next read's size; true when the read is paced (counted against the rate).
bool ServerImpl::PaceRead(Wire& w, Exchange& ex, size_t& cap) {
    int queued = 0;
    if (w.buf.size() == 0 && ::ioctl(w.sock.Socket().native_handle(), FIONREAD, &queued) == 0 &&
        queued > 2 * kSlowReadBuffer) {
        cap = std::min<size_t>(cap, static_cast<size_t>(queued - 2 * kSlowReadBuffer));
        return false;
    }
    cap = std::min<size_t>({cap, 4096, std::max<size_t>(1, ex.readRate / 10)});
    auto due = ex.ratedSince + std::chrono::microseconds(ex.ratedBytes * 1000000 / ex.readRate);
    std::this_thread::sleep_until(due);
    return true;
}
// --- end ---

// A Content-Length body.
size_t ServerImpl::ReadSized(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec) {
    if (ex.remaining == 0) {
        ex.bodyDone = true;
        return 0;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap, ex.remaining));
    size_t n = 0;
    if (w.buf.size() > 0) {
        n = asio::buffer_copy(asio::buffer(dst, want), w.buf.data());
        w.buf.consume(n);
    } else if (w.sock.Tls()) {
        n = asio::read(w.sock, asio::buffer(dst, want), ec);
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
            got = ::recv(w.sock.Socket().native_handle(), dst, want, MSG_WAITALL);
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
    if (ex.remaining == 0) ex.bodyDone = true;
    return n;
}

// A chunked body, through the parser.
size_t ServerImpl::ReadChunked(Wire& w, Exchange& ex, char* dst, size_t cap, beast::error_code& ec) {
    auto& p = *ex.parser;
    for (;;) {
        if (p.is_done()) {
            ex.bodyDone = true;
            return 0;
        }
        auto& body = p.get().body();
        body.data = dst;
        body.size = cap;
        body.more = true;
        http::read_some(w.sock, w.buf, p, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return 0;
        size_t n = cap - body.size;
        if (n > 0) {
            ex.bodyBytes += n;
            return n;
        }
    }
}

bool ServerImpl::DrainBody(Wire& w, Exchange& ex) {
    beast::error_code ec;
    while (ReadBody(w, ex, w.io.data(), w.io.size(), ec) > 0) {}
    return !ec;
}

size_t ServerImpl::FillBuffer(Wire& w, Exchange& ex, std::vector<char>& b, beast::error_code& ec) {
    size_t filled = 0;
    while (filled < b.size()) {
        size_t n = ReadBody(w, ex, b.data() + filled, b.size() - filled, ec);
        if (ec || n == 0) break;
        filled += n;
    }
    return filled;
}

bool ServerImpl::ReceiveToFile(Wire& w, Exchange& ex, int fd, bool wantMd5, Received& out, std::string& err) {
    BodySink sink(fd, wantMd5);
    beast::error_code ec;
    bool stored = ex.bodyDone || ex.parser->chunked() || ex.remaining < kPipelineThreshold
                      ? ReceiveInTurn(w, ex, sink, ec)
                      : ReceivePipelined(w, ex, sink, ec);
    sink.Finish(out);
    if (ec) {
        err = "connection failed before the body was complete: " + ec.message();
        return false;
    }
    if (!stored) {
        err = sink.Error();
        return false;
    }
    return true;
}

// Reads a buffer, then stores it, on this thread.
bool ServerImpl::ReceiveInTurn(Wire& w, Exchange& ex, BodySink& sink, beast::error_code& ec) {
    for (;;) {
        size_t filled = FillBuffer(w, ex, w.io, ec);
        if (ec || filled == 0) return true;
        if (!sink.Absorb(w.io.data(), filled)) return false;
    }
}

// Large bodies: this thread keeps reading the socket while a helper thread digests and writes the
// buffers already filled, so the network and the disk work at the same time.
bool ServerImpl::ReceivePipelined(Wire& w, Exchange& ex, BodySink& sink, beast::error_code& ec) {
    std::vector<char> second = TakeBuffer(), third = TakeBuffer();
    BufferRing ring;
    ring.empty = {&w.io, &second, &third};
    std::thread writer([&] { StoreFullBuffers(ring, sink); });
    for (;;) {
        std::vector<char>* b;
        {
            std::unique_lock lock(ring.m);
            ring.cv.wait(lock, [&] { return !ring.empty.empty() || ring.writeFailed; });
            if (ring.writeFailed) break;
            b = ring.empty.back();
            ring.empty.pop_back();
        }
        size_t filled = FillBuffer(w, ex, *b, ec);
        {
            std::lock_guard lock(ring.m);
            if (filled > 0)
                ring.full.emplace_back(b, filled);
            else
                ring.empty.push_back(b);
        }
        ring.cv.notify_all();
        if (ec || filled < b->size()) break;
    }
    {
        std::lock_guard lock(ring.m);
        ring.readerDone = true;
    }
    ring.cv.notify_all();
    writer.join();
    GiveBuffer(std::move(second));
    GiveBuffer(std::move(third));
    return !ring.writeFailed;
}

std::optional<TempFile> ServerImpl::ReceiveBody(Wire& w, Exchange& ex, const char* what, Received& got,
                                                Reply& failure) {
    const std::string* md5 = ex.Header("Content-MD5");
    auto temp = store_.NewTempFile(ex.bucket);
    if (!temp) {
        failure = ErrorReply(ex, 500, "InternalError", fmt::format("cannot create a file for the {}", what));
        return std::nullopt;
    }
    std::string err;
    if (!ReceiveToFile(w, ex, temp->fd(), md5 != nullptr, got, err)) {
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

bool ServerImpl::ReceiveSmall(Wire& w, Exchange& ex, size_t limit, std::string& out, bool& tooLarge) {
    tooLarge = false;
    beast::error_code ec;
    for (;;) {
        size_t n = ReadBody(w, ex, w.io.data(), w.io.size(), ec);
        if (ec) return false;
        if (n == 0) return true;
        if (out.size() + n > limit) {
            tooLarge = true;
            return DrainBody(w, ex);
        }
        out.append(w.io.data(), n);
    }
}

}  // namespace kivlocal
