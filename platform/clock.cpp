/*
 * Implements Clock with the standard library's wall clock, steady clock and thread sleep, sharing
 * one process-wide instance.
 */
#include "platform/clock.h"

#include <thread>

namespace platform {

Clock::time_point RealClock::Now() const { return std::chrono::system_clock::now(); }

Clock::SteadyPoint RealClock::SteadyNow() const { return std::chrono::steady_clock::now(); }

void RealClock::Sleep(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

RealClock& RealClock::Instance() {
    static RealClock clock;
    return clock;
}

std::shared_ptr<Clock> SystemClock() {
    // The process's one real clock, never deleted.
    static const std::shared_ptr<Clock> clock(&RealClock::Instance(), [](Clock*) {});
    return clock;
}

}  // namespace platform
