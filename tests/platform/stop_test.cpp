// Stop requests: one calls the stop function with its cause, and the process then ends as the
// request ends a program without a handler, also when the function never returns.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "stop_request.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ProcessOptions;
using testsupport::StopBy;

struct StopCase {
    const char* name;
    const char* mode;  // of the probe
    StopBy how;
    bool says;  // the probe prints the cause
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class PlatformStop : public testing::TestWithParam<StopCase> {};

TEST_P(PlatformStop, RequestCallsTheStopFunctionThenEndsTheProcess) {
    const StopCase& c = GetParam();
    ProcessOptions opts;
    opts.ownConsole = true;
    Process probe({ORV_STOP_PROBE, c.mode}, opts);
    ASSERT_TRUE(probe.WaitForOutput([](const std::string& out) { return out == "ready\n"; }, 20s)) << probe.Out();
    ASSERT_EQ(testsupport::SendStop(probe, c.how), "");
    // The function that never returns is given up after kStopCallbackDeadline.
    const auto r = probe.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(testsupport::EndedByStop(r, c.how)) << r.exitCode << " " << r.signal;
    EXPECT_EQ(r.out, "ready\n" + (c.says ? "stop requested: " + testsupport::StopCause(c.how) + "\n" : ""));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Requests, PlatformStop,
                         testing::Values(StopCase{"Interrupt", "say", StopBy::Interrupt, true},
                                         StopCase{"Terminate", "say", StopBy::Terminate, true},
                                         StopCase{"NoFunction", "silent", StopBy::Interrupt, false},
                                         StopCase{"FunctionNeverReturns", "hang", StopBy::Interrupt, false}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
