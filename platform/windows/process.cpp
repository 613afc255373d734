#include "platform/process.h"

#include <windows.h>

namespace platform {

long long ProcessId() { return static_cast<long long>(GetCurrentProcessId()); }

const char* OsName() { return "windows"; }

}  // namespace platform
