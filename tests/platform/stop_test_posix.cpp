// Stop requests on POSIX: a signal calls the stop function with its cause, and the process then
// ends by that very signal, also when the function never returns.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

struct StopCase {
    const char* name;
    const char* mode;  // of the probe
    int signal;
    std::string out;  // the probe's whole output; {pid} is this test's process ID
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class PlatformStop : public testing::TestWithParam<StopCase> {};

std::string withPid(std::string text) {
    const auto at = text.find("{pid}");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(::getpid()));
    return text;
}

TEST_P(PlatformStop, SignalCallsTheStopFunctionThenEndsTheProcessByItself) {
    const StopCase& c = GetParam();
    Process probe({ORV_STOP_PROBE, c.mode});
    ASSERT_TRUE(probe.WaitForOutput([](const std::string& out) { return out == "ready\n"; }, 20s)) << probe.Out();
    probe.Signal(c.signal);
    // The hanging function is given up after kStopCallbackDeadline.
    const auto r = probe.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, "ready\n" + withPid(c.out));
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PlatformStop,
    testing::Values(StopCase{"SIGINT", "say", SIGINT, "stop requested: SIGINT from process {pid}\n"},
                    StopCase{"SIGTERM", "say", SIGTERM, "stop requested: SIGTERM from process {pid}\n"},
                    StopCase{"SIGHUP", "say", SIGHUP, "stop requested: SIGHUP from process {pid}\n"},
                    StopCase{"NoFunction", "silent", SIGTERM, ""},
                    StopCase{"FunctionNeverReturns", "hang", SIGINT, ""}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A process started with SIGINT ignored (nohup, a background job of a shell) keeps ignoring it.
// SIGINT is sent first: waited for, it would be taken before the SIGTERM behind it.
TEST(PlatformStopIgnored, SignalIgnoredAtStartStaysIgnored) {
    Process probe({ORV_STOP_PROBE, "say", "ignore-int"});
    ASSERT_TRUE(probe.WaitForOutput([](const std::string& out) { return out == "ready\n"; }, 20s)) << probe.Out();
    probe.Signal(SIGINT);
    probe.Signal(SIGTERM);
    const auto r = probe.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "ready\nstop requested: SIGTERM from process " + std::to_string(::getpid()) + "\n");
}

}  // namespace
