/*
 * Signals the child directly, with one mapping from request to signal shared by the sending and
 * the check of the result.
 */
#include "stop_request.h"

#include <signal.h>
#include <unistd.h>

namespace testsupport {

namespace {

int signalOf(StopBy how) { return how == StopBy::Interrupt ? SIGINT : SIGTERM; }

}  // namespace

std::string SendStop(Process& p, StopBy how) {
    p.Signal(signalOf(how));
    return "";
}

std::string StopCause(StopBy how) {
    return std::string(how == StopBy::Interrupt ? "SIGINT" : "SIGTERM") + " from process " +
           std::to_string(static_cast<long long>(::getpid()));
}

// A program that catches the signal and exits by itself does not count.
bool EndedByStop(const ProcessResult& r, StopBy how) { return r.exitCode == -1 && r.signal == signalOf(how); }

}  // namespace testsupport
