#include "utils/call_trace.h"

#include "platform/stack.h"

namespace orv {

std::vector<CallFrame> CaptureCallTrace(int skip) {
    // One more frame: this function itself.
    std::vector<CallFrame> frames;
    for (auto& f : platform::CaptureStack(skip + 1))
        frames.push_back(CallFrame{std::move(f.function), std::move(f.file), f.line});
    return frames;
}

}  // namespace orv
