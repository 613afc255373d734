// SIO_TCP_INFO's TCP_INFO_v0 is declared for Windows 10 1703 and later only.
#if !defined(NTDDI_VERSION)
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif

#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/windows/utf16.h"

static_assert(sizeof(platform::Socket) == sizeof(SOCKET));

namespace platform {

namespace {

// Winsock must be started once in the process before any other socket call. It is never
// cleaned up: the process ends with its sockets.
void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// The system's text for a Winsock error code, without the closing period and line break.
std::string ErrorText(int code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() &&
           (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return win::Narrow(text);
}

std::string Print(int family, const void* addr) {
    wchar_t buf[INET6_ADDRSTRLEN] = {};
    if (!InetNtopW(family, const_cast<void*>(addr), buf, INET6_ADDRSTRLEN)) return {};
    return win::Narrow(buf);
}

}  // namespace

bool IsIpLiteral(const std::string& text) {
    StartWinsock();
    const std::wstring w = win::Widen(text);
    IN_ADDR a4{};
    IN6_ADDR a6{};
    return InetPtonW(AF_INET, w.c_str(), &a4) == 1 || InetPtonW(AF_INET6, w.c_str(), &a6) == 1;
}

std::expected<std::vector<std::string>, std::string> ResolveHost(const std::string& host) {
    StartWinsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    const int rc = GetAddrInfoW(win::Widen(host).c_str(), nullptr, &hints, &res);
    if (rc != 0) return std::unexpected(ErrorText(rc));
    std::vector<std::string> ips;
    for (ADDRINFOW* p = res; p; p = p->ai_next) {
        std::string ip;
        if (p->ai_family == AF_INET) {
            ip = Print(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
        } else if (p->ai_family == AF_INET6) {
            ip = Print(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        }
        if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
    }
    FreeAddrInfoW(res);
    return ips;
}

Socket DialTcp(const std::string& ip, int port, std::chrono::milliseconds timeout) {
    StartWinsock();
    sockaddr_storage ss{};
    int len = 0;
    int family = AF_INET;
    const std::wstring w = win::Widen(ip);
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<u_short>(port));
        if (InetPtonW(AF_INET6, w.c_str(), &a->sin6_addr) != 1) return kInvalidSocket;
        len = sizeof(*a);
        family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<u_short>(port));
        if (InetPtonW(AF_INET, w.c_str(), &a->sin_addr) != 1) return kInvalidSocket;
        len = sizeof(*a);
    }
    // Overlapped, as socket() makes them and libcurl expects.
    const SOCKET s =
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return kInvalidSocket;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            closesocket(s);
            return kInvalidSocket;
        }
        // select, not WSAPoll: before Windows 10 2004 WSAPoll never reports a refused connection
        // and would wait out the whole timeout. A failed connect shows in the exception set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{};
        timeval* wait = nullptr;
        if (timeout > std::chrono::milliseconds::zero()) {
            tv.tv_sec = static_cast<long>(timeout.count() / 1000);
            tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
            wait = &tv;
        }
        const int n = select(0, nullptr, &writable, &failed, wait);
        int soerr = 0;
        int sl = sizeof(soerr);
        if (n <= 0 || FD_ISSET(s, &failed) || !FD_ISSET(s, &writable) ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl) != 0 || soerr != 0) {
            closesocket(s);
            return kInvalidSocket;
        }
    }
    return static_cast<Socket>(s);
}

bool SetKeepAlive(Socket s, std::chrono::seconds idle) {
    const auto ms = static_cast<ULONG>(std::clamp<std::chrono::seconds::rep>(idle.count(), 1, 86400 * 24) * 1000);
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = ms;
    vals.keepaliveinterval = ms;
    DWORD out = 0;
    return WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &vals, sizeof(vals), nullptr, 0, &out, nullptr,
                    nullptr) == 0;
}

// Windows has no count of the bytes still queued for sending; the closest is what TCP has sent
// and the peer not acknowledged (Windows 10 1703 and later). A system without SIO_TCP_INFO (older
// Windows, Wine) reports "unknown".
std::optional<int64_t> UnsentBytes(Socket s) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof(version), &info, sizeof(info), &got, nullptr,
                 nullptr) != 0 ||
        got < sizeof(info))
        return std::nullopt;
    return static_cast<int64_t>(info.BytesInFlight);
}

int CloseSocket(Socket s) { return closesocket(static_cast<SOCKET>(s)); }

}  // namespace platform
