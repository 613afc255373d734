// Takes the stop requests over as the agent does, for the stop tests:
//   orv-stop-probe say|hang|silent [ignore-int]
// say: the stop function prints "stop requested: <cause>"; hang: it never returns; silent: none is
// set. ignore-int: SIGINT is ignored before the take-over, as a shell leaves it for a background
// job. Prints "ready" once set up, then waits to be stopped.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "platform/stop.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "silent";
    if (argc > 2 && std::string(argv[2]) == "ignore-int") std::signal(SIGINT, SIG_IGN);
    platform::EndOnStopRequest();
    if (mode == "say") {
        platform::OnStopRequest([](const std::string& cause) {
            std::printf("stop requested: %s\n", cause.c_str());
            std::fflush(stdout);
        });
    } else if (mode == "hang") {
        platform::OnStopRequest([](const std::string&) {
            std::promise<void> never;
            never.get_future().wait();
        });
    }
    // A worker started afterwards, as the agent's are: a stop request ends it too.
    std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
