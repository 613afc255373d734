#include "platform/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names are found where the system's reader understands the binary's debug information (always
// on Linux, under Wine with DWARF 4); elsewhere a frame is named by module and offset.
bool namesFrame(const platform::StackFrame& f, const std::string& function) {
    return f.function.find(function) != std::string::npos;
}

[[gnu::noinline]] std::vector<platform::StackFrame> CaptureFromHelper(int skip) {
    auto frames = platform::CaptureStack(skip);
    asm volatile("");  // no tail call: this frame stays on the stack
    return frames;
}

TEST(PlatformStack, FirstFrameIsTheCallerUnlessSkipped) {
    const auto own = CaptureFromHelper(0);
    const auto skipped = CaptureFromHelper(1);
    ASSERT_GE(own.size(), 2u);
    ASSERT_GE(skipped.size(), 1u);
    if (own[0].function.find("+0x") != std::string::npos) {
        // Module and offset only: the helper's frame and the test's frame differ.
        EXPECT_NE(own[0].function, skipped[0].function);
        GTEST_SKIP() << "no names from the debug information here: " << own[0].function;
    }
    EXPECT_TRUE(namesFrame(own[0], "CaptureFromHelper")) << own[0].function;
    EXPECT_NE(own[0].file.find("stack_test.cpp"), std::string::npos) << own[0].file;
    EXPECT_GT(own[0].line, 0);
    EXPECT_TRUE(namesFrame(skipped[0], "FirstFrameIsTheCallerUnlessSkipped")) << skipped[0].function;
}

}  // namespace
