/*
 * Backs the clock interface with system time; a zero or negative sleep returns at once, and
 * Instance shares one object.
 */
#include "utils/clock.h"

#include <thread>

namespace orv {

Clock::time_point RealClock::Now() const { return std::chrono::system_clock::now(); }

void RealClock::Sleep(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

RealClock& RealClock::Instance() {
    static RealClock clock;
    return clock;
}

}  // namespace orv
