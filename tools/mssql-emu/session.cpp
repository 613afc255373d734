// The connection's loop and its transport: TDS packets in and out, inside TLS while it is on.
#include "session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "session_internal.h"

namespace emu {

// A pre-login message is optional, but a login must be accepted before any request is served.
// Returning is the way each failure ends the session; RunSession then closes the socket.
void Session::Run() {
    uint8_t type;
    std::string msg;
    if (!ReadMessage(&type, &msg)) return;
    if (type == kPrelogin) {
        if (!Prelogin(msg)) return;
        if (!ReadMessage(&type, &msg)) return;
    }
    if (type != kLogin7 || !Login(msg)) return;
    while (ReadMessage(&type, &msg)) {
        // A new writer for each request keeps the tokens of one reply out of the next; what the
        // handler leaves in it is sent after the switch.
        TokenWriter w;
        switch (type) {
            case kSqlBatch:
                Batch(msg, &w);
                break;
            case kAttention:
                w.Done(kDoneAttn, 0, 0);
                break;
            case kTransMgr:
                w.Done(kDoneFinal, 0, 0);
                break;
            case kRpc:
                Rpc(msg, &w);
                break;
            default:
                return;
        }
        // Interrupted() can set closed_ while a handler is running, and then there is nobody left
        // to answer.
        if (closed_ || !Send(w)) return;
    }
}

// Bytes as they come off the socket.
ssize_t Session::RecvSome(char* p, size_t n) {
    // A signal only repeats the call. Zero, the peer's orderly close, goes back to the callers,
    // which treat it like an error.
    for (;;) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool Session::SendAll(std::string_view b) {
    size_t sent = 0;
    while (sent < b.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the whole process.
        ssize_t r = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

// Succeeds only once all n bytes are in. Under TLS, a Read result of 0 means more wire bytes are
// needed: they are fetched, fed in, and the read is tried again.
bool Session::ReadFull(char* p, size_t n) {
    while (n > 0) {
        ssize_t r;
        if (tlsOn_) {
            long got = tls_->Read(p, n);
            if (got < 0) return false;
            if (got == 0) {
                char wire[16384];
                ssize_t w = RecvSome(wire, sizeof wire);
                if (w <= 0) return false;
                tls_->Feed(std::string_view(wire, static_cast<size_t>(w)));
                continue;
            }
            r = got;
        } else {
            r = RecvSome(p, n);
            if (r <= 0) return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool Session::ReadMessage(uint8_t* type, std::string* msg) {
    msg->clear();
    for (;;) {
        char h[8];
        if (!ReadFull(h, 8)) return false;
        // The length is big-endian and includes the header: bytes 0x10 0x00 give 4096, so 4088
        // bytes of body follow. Without the unsigned casts, a byte from 0x80 up could be
        // sign-extended and spoil the sum.
        size_t len = (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
        // A smaller length would make the unsigned len - 8 wrap round to a huge size.
        if (len < 8) return false;
        *type = static_cast<uint8_t>(h[0]);
        size_t at = msg->size();
        msg->resize(at + len - 8);
        if (!ReadFull(msg->data() + at, len - 8)) return false;
        // The limit covers the joined message, not one packet, so a client cannot grow it without
        // end by withholding the last-packet bit.
        if (msg->size() > 64 * 1024 * 1024) return false;
        if (loginOnly_) {
            // Only the first packet of the login travels encrypted; the rest of the
            // session is in clear.
            loginOnly_ = false;
            tlsOn_ = false;
        }
        if (h[1] & 0x01) return true;
    }
}

// Splits the reply into packets of at most packetSize_ bytes, header included. With 4096, a reply
// of 10000 bytes goes out as bodies of 4088, 4088 and 1824, and only the third has the last-packet
// bit. The do-while sends one bare header for an empty writer.
bool Session::Send(const TokenWriter& w, uint8_t type) {
    const std::string& b = w.Bytes();
    size_t maxBody = packetSize_ - 8;
    size_t off = 0;
    do {
        size_t n = std::min(maxBody, b.size() - off);
        bool last = off + n == b.size();
        std::string pkt;
        pkt.reserve(n + 8);
        pkt.push_back(static_cast<char>(type));
        pkt.push_back(last ? 1 : 0);
        pkt.push_back(static_cast<char>((n + 8) >> 8));
        pkt.push_back(static_cast<char>((n + 8) & 0xFF));
        pkt.push_back(static_cast<char>(id_ >> 8));
        pkt.push_back(static_cast<char>(id_ & 0xFF));
        pkt.push_back(static_cast<char>(packetId_++));
        pkt.push_back(0);
        pkt.append(b, off, n);
        if (tlsOn_) {
            if (!tls_->Write(pkt) || !SendAll(tls_->TakeOutput())) return false;
        } else if (!SendAll(pkt)) {
            return false;
        }
        off += n;
    } while (off < b.size());
    return true;
}

// Looks for input without waiting for it, but once some is there ReadMessage blocks until the
// message is complete. Pending() is asked first because poll sees only the socket, not bytes
// already taken off it.
bool Session::Interrupted() {
    pollfd p{fd_, POLLIN, 0};
    if (!(tlsOn_ && tls_->Pending()) && ::poll(&p, 1, 0) <= 0) return false;
    uint8_t type;
    std::string msg;
    if (!ReadMessage(&type, &msg)) {
        // A lost connection counts as an interruption too, so that a long statement stops working
        // for a client that has gone.
        closed_ = true;
        return true;
    }
    if (type == kAttention) {
        attention_ = true;
        return true;
    }
    return false;
}

void Session::StmtDone(TokenWriter* w, uint16_t status, uint16_t curCmd, uint64_t rows) {
    // Inside a procedure the statement's DONE is not the last token of the reply, so the more flag
    // is forced whatever the caller passed.
    if (inProc_) status = static_cast<uint16_t>(status | kDoneMore);
    w->Done(status, curCmd, rows, inProc_ ? 0xFF : 0xFD);
}

// Sends one message per error and then a single DONE for the whole list, so callers must not add
// their own.
void Session::Errors(TokenWriter* w, const std::vector<SqlError>& errs, bool last) {
    procError_ = true;
    for (auto& e : errs)
        w->Message(true, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.cls), e.message, kServerName);
    StmtDone(w, static_cast<uint16_t>(kDoneError | (last ? 0 : kDoneMore)), 0, 0);
}

void RunSession(int fd, int sessionId, const ServerConfig& cfg) {
    Session s(fd, sessionId, cfg);
    s.Run();
    ::close(fd);
}

}  // namespace emu
