#pragma once

#include <string>
#include <vector>

namespace platform {

// One frame of a call stack, resolved from the debug information the binary carries.
struct StackFrame {
    std::string function;  // demangled name; where no name is known, "module+0xOFFSET" or "unknown"
    std::string file;      // source file, or "unknown"
    int line = 0;          // 0 when unknown
};

// The call stack of the calling thread, innermost frame first: the caller of this function is
// the first frame, unless `skip` frames above it are left out.
std::vector<StackFrame> CaptureStack(int skip = 0);

}  // namespace platform
