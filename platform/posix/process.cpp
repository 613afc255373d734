#include "platform/process.h"

#include <unistd.h>

namespace platform {

long long ProcessId() { return static_cast<long long>(::getpid()); }

const char* OsName() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

}  // namespace platform
