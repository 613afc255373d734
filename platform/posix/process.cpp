/*
 * Tells the process its id, its arguments straight from argv, and the name of the system chosen
 * when it was compiled.
 */
#include "platform/process.h"

#include <unistd.h>

namespace platform {

long long ProcessId() { return static_cast<long long>(::getpid()); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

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
