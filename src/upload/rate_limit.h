#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "kiv/type.h"
#include "utils/clock.h"

namespace orv {

// A token bucket of bytes: `rate` tokens are added per second up to `capacity`. The storage
// library asks it before each read of an upload body and sleeps the returned time when refused.
class rateLimit final : public kiv::RateLimiter {
public:
    // A full bucket whose clock starts now.
    rateLimit(int64_t rate, int64_t capacity, int64_t currentAmount, Clock& clock = RealClock::Instance());

    // Grants min(want, capacity) tokens when the bucket holds them; otherwise refuses, leaving the
    // bucket unchanged, with the time after which the missing tokens will be there.
    std::pair<bool, kiv::Duration> Acquire(int64_t want) override;
    // One grant covers at most the capacity.
    int64_t Burst() const override { return capacity; }

private:
    int64_t rate;
    int64_t capacity;
    int64_t currentAmount;
    std::mutex mu_;
    Clock::time_point lastConsumeTime;
    Clock& clock_;
};

}  // namespace orv
