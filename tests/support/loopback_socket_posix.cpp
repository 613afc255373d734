/*
 * Loopback TCP on plain POSIX calls: a Socket here is the file descriptor widened to intptr_t, and
 * every later call narrows it back to int. Listen yields the socket that Accept takes connections
 * from. A thread blocked on a socket is woken with Shutdown and joined before Close, since a
 * closed descriptor number can be reused.
 */
#include "loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport::loopback {

Socket Listen(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kInvalid;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    // getsockname overwrites `a`, so for port 0 the number read back below is the one bind picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return kInvalid;
    }
    port = ntohs(a.sin_port);
    return fd;
}

Socket Accept(Socket listener) {
    for (;;) {
        const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return c;
        // ECONNABORTED means one queued connection died, not the listener, so the loop goes on.
        if (errno != EINTR && errno != ECONNABORTED) return kInvalid;
    }
}

long Recv(Socket s, char* buf, size_t len) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(s), buf, len, 0);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long Send(Socket s, const char* buf, size_t len) {
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(s), buf, len, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void Shutdown(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void Close(Socket s) { ::close(static_cast<int>(s)); }

}  // namespace testsupport::loopback
