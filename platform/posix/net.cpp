/*
 * Resolves host names and opens, tunes, measures and closes TCP sockets with POSIX calls. The dial
 * starts a non-blocking connect, waits for its outcome with poll and then asks the socket itself
 * whether it worked; once the descriptor exists, a failure closes it before returning. The tuning,
 * measuring and closing functions act on a socket the caller already has, and no state is kept
 * between calls.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>  // SIOCOUTQ
#endif

#include <algorithm>
#include <cerrno>

namespace platform {

bool IsIpLiteral(const std::string& text) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

std::expected<std::vector<std::string>, std::string> ResolveHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or the resolver would list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<std::string> ips;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (p->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof(buf));
        } else if (p->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof(buf));
        } else {
            continue;
        }
        if (std::find(ips.begin(), ips.end(), buf) == ips.end()) ips.emplace_back(buf);
    }
    freeaddrinfo(res);
    return ips;
}

Socket DialTcp(const std::string& ip, int port, std::chrono::milliseconds timeout) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // No IPv4 text has a colon and each IPv6 text does, so this picks the family; inet_pton then
    // checks the text.
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return kInvalidSocket;
        len = sizeof(*a);
        family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return kInvalidSocket;
        len = sizeof(*a);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return kInvalidSocket;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return kInvalidSocket;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        // For poll, -1 means no limit: a timeout of 1500 ms passes 1500, while 0 or -5 ms passes
        // -1.
        const int waitMs = timeout > std::chrono::milliseconds::zero() ? static_cast<int>(timeout.count()) : -1;
        int pr;
        do {
            pr = ::poll(&p, 1, waitMs);
        } while (pr < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t sl = sizeof(soerr);
        // A refused connection ends the poll too, so its return alone proves nothing: SO_ERROR
        // holds the outcome, 0 when connected. A pr of 0 is the timeout.
        if (pr <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
            ::close(fd);
            return kInvalidSocket;
        }
    }
    return fd;
}

bool SetKeepAlive(Socket s, std::chrono::seconds idle) {
    const int on = 1;
    // At least one second, since the system rejects 0.
    const int secs = static_cast<int>(std::max<std::chrono::seconds::rep>(1, idle.count()));
    bool ok = ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    // The call stands before ok, so an earlier failure does not keep the later options from being
    // set.
    ok = ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs)) == 0 && ok;
    ok = ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs)) == 0 && ok;
    return ok;
}

std::optional<int64_t> UnsentBytes(Socket s) {
#if defined(SIOCOUTQ)
    int n = 0;
    if (::ioctl(s, SIOCOUTQ, &n) == 0) return n;
#else
    (void)s;
#endif
    return std::nullopt;
}

int CloseSocket(Socket s) { return ::close(s); }

}  // namespace platform
