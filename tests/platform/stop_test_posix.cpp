// Stop requests on POSIX: SIGHUP counts as one, and a signal the process was started with ignored
// stays ignored.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string fromHere(const char* signal) {
    return std::string("stop requested: ") + signal + " from process " + std::to_string(::getpid()) + "\n";
}

TEST(PlatformStopPosix, HangupIsAStopRequest) {
    Process probe({ORV_STOP_PROBE, "say"});
    ASSERT_TRUE(probe.WaitForOutput([](const std::string& out) { return out == "ready\n"; }, 20s)) << probe.Out();
    probe.Signal(SIGHUP);
    const auto r = probe.Wait(30s);
    EXPECT_EQ(r.signal, SIGHUP);
    EXPECT_EQ(r.out, "ready\n" + fromHere("SIGHUP"));
}

// As nohup or a shell's background job leaves it. SIGINT is sent first: were it waited for, it
// would be taken before the SIGTERM behind it.
TEST(PlatformStopPosix, SignalIgnoredAtStartStaysIgnored) {
    Process probe({ORV_STOP_PROBE, "say", "ignore-int"});
    ASSERT_TRUE(probe.WaitForOutput([](const std::string& out) { return out == "ready\n"; }, 20s)) << probe.Out();
    probe.Signal(SIGINT);
    probe.Signal(SIGTERM);
    const auto r = probe.Wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "ready\n" + fromHere("SIGTERM"));
}

}  // namespace
