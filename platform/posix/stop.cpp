#include "platform/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

namespace platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// A signal another process sent names that process; the terminal's own (Ctrl+C, a hangup) come
// from the kernel.
std::string causeOf(const siginfo_t& info) {
    const int sig = info.si_signo;
    if (info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL)
        return std::string(signalName(sig)) + " from process " + std::to_string(static_cast<long long>(info.si_pid));
    if (sig == SIGINT) return "Ctrl+C (SIGINT)";
    if (sig == SIGHUP) return "hangup of the terminal (SIGHUP)";
    return signalName(sig);
}

// Ends the process by the signal with its default action: only this thread lets it through.
[[noreturn]] void endBy(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void waitForStop(sigset_t set) {
    for (;;) {
        siginfo_t info{};
        const int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;  // interrupted
        detail::RunStopCallback(causeOf(info));
        endBy(sig);
    }
}

}  // namespace

void EndOnStopRequest() {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (int sig : kStopSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, sig);
        any = true;
    }
    if (!any || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread(waitForStop, set).detach();
    } catch (const std::system_error&) {
        // Nobody would wait for them: the signals keep their default action.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}  // namespace platform
