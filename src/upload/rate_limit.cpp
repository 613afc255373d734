/*
 * The bucket refills without a timer: Acquire works out from the clock what has been earned since
 * the last grant, one caller at a time under the mutex.
 */
#include "upload/rate_limit.h"

#include <algorithm>

namespace orv {

rateLimit::rateLimit(int64_t rate, int64_t capacity, int64_t currentAmount, Clock& clock)
    : rate(rate), capacity(capacity), currentAmount(currentAmount), lastConsumeTime(clock.Now()), clock_(clock) {}

std::pair<bool, kiv::Duration> rateLimit::Acquire(int64_t want) {
    std::lock_guard lock(mu_);
    // A request above the capacity is cut down, as the bucket could never hold enough for it.
    const int64_t need = std::min(want, capacity);
    const auto now = clock_.Now();
    const double elapsed =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastConsumeTime).count()) / 1e9;
    int64_t available = static_cast<int64_t>(elapsed * static_cast<double>(rate)) + currentAmount;
    if (available > capacity) available = capacity;
    if (available < need) {
        // With 200 available, 700 needed and a rate of 1000, the wait is 0.5 s.
        const double wait = static_cast<double>(need - available) / static_cast<double>(rate);
        return {false, kiv::Duration(static_cast<int64_t>(wait * 1e9))};
    }
    currentAmount = available - need;
    lastConsumeTime = now;
    return {true, kiv::Duration::zero()};
}

}  // namespace orv
