// TCP on 127.0.0.1 for test servers (tests/kiv/mini_server.h), with a POSIX and a Windows side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport::loopback {

// A socket: a descriptor on POSIX, a SOCKET on Windows.
using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

// A listening socket on 127.0.0.1:port (0: any free port); `port` becomes the port taken.
// kInvalid on failure.
Socket Listen(int& port);
// The next connection; kInvalid once the listening socket is shut down or closed.
Socket Accept(Socket listener);
// Bytes read (0 at the peer's end, negative on error); interrupted calls are repeated.
long Recv(Socket s, char* buf, size_t len);
// Bytes written (negative on error); a peer that has gone never ends the process.
long Send(Socket s, const char* buf, size_t len);
// Ends both directions: a thread blocked in Recv or Accept on it returns.
void Shutdown(Socket s);
void Close(Socket s);

}  // namespace testsupport::loopback
