/*
 * The same calls on Winsock, which Listen starts on first use; the other functions rely on that,
 * as the sockets they take come from Listen or Accept. INVALID_SOCKET has all bits set, so it
 * equals kInvalid once cast to intptr_t.
 */
#include "loopback_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace testsupport::loopback {

namespace {

bool started() {
    // Runs once, even with several threads calling; a failed startup is remembered, and each later
    // Listen returns kInvalid.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }
// Winsock takes an int length: 3 GiB would turn negative in the cast. Capped at 1 GiB, a larger
// buffer gives a short count, and the caller must go on with the rest.
int clamp(size_t len) { return static_cast<int>(std::min<size_t>(len, 1 << 30)); }

}  // namespace

Socket Listen(int& port) {
    if (!started()) return kInvalid;
    // Not inherited by the children a test starts.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kInvalid;
    // A port taken by a socket of another process is refused, as on POSIX.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    int len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return kInvalid;
    }
    port = ntohs(a.sin_port);
    return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
    const SOCKET c = accept(raw(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) return kInvalid;
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(c);
}

long Recv(Socket s, char* buf, size_t len) { return recv(raw(s), buf, clamp(len), 0); }

long Send(Socket s, const char* buf, size_t len) { return send(raw(s), buf, clamp(len), 0); }

void Shutdown(Socket s) { shutdown(raw(s), SD_BOTH); }

void Close(Socket s) { closesocket(raw(s)); }

}  // namespace testsupport::loopback
