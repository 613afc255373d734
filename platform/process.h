#pragma once

namespace platform {

// The id the operating system gives this process.
long long ProcessId();
// The operating system this program was built for: "linux", "windows" or "darwin".
const char* OsName();

}  // namespace platform
