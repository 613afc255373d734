#pragma once

#include <string>
#include <vector>

namespace orv {

struct CallFrame {
    std::string function;  // demangled name, or "unknown"
    std::string file;      // source file, or "unknown"
    int line = 0;
};

// The call stack of the calling thread, innermost frame first, leaving out the
// `skip` innermost frames above the caller. Function names and source positions are
// resolved from the debug information where the binary carries it.
std::vector<CallFrame> CaptureCallTrace(int skip = 0);

}  // namespace orv
