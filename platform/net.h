#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// TCP sockets as the storage client dials them itself. Addresses are printed text ("10.0.0.1",
// "fe80::1"); a failed call leaves nothing open.

// The system's socket handle: an int on POSIX, a SOCKET (pointer-sized) on Windows. It is the
// type libcurl calls curl_socket_t on the same platform.
#if defined(_WIN32)
using Socket = std::uintptr_t;
inline constexpr Socket kInvalidSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;
#endif

// Whether the text is an IPv4 or IPv6 address in numeric form.
bool IsIpLiteral(const std::string& text);

// The addresses the system's resolver gives for a host name (IPv4 and IPv6, in the resolver's
// order, each once); on failure the resolver's message.
std::expected<std::vector<std::string>, std::string> ResolveHost(const std::string& host);

// A TCP connection to ip:port (IPv6 when the address has a colon), established within the
// timeout (zero or less: no limit). The socket is non-blocking and not inherited by child
// processes. kInvalidSocket when the address is not numeric, the connection is refused or the
// time runs out.
Socket DialTcp(const std::string& ip, int port, std::chrono::milliseconds timeout);

// Turns on TCP keep-alive: the first probe after `idle` without traffic, then one every
// `idle`. False when the system refuses.
bool SetKeepAlive(Socket s, std::chrono::seconds idle);

// Bytes written to the socket that the peer has not acknowledged yet; nullopt when the system
// cannot tell.
std::optional<int64_t> UnsentBytes(Socket s);

// Closes the socket: 0 on success, as libcurl's close callback expects.
int CloseSocket(Socket s);

}  // namespace platform
