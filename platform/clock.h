#pragma once

#include <chrono>
#include <memory>

namespace platform {

// The one clock interface of the agent and the storage client: every wait goes through a Clock,
// so that loops, retries, deadlines and pacing can be tested with a fake clock instead of real
// time.
class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using SteadyPoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    // Wall-clock time: dates, log stamps, signatures.
    virtual time_point Now() const = 0;
    // Monotonic time: deadlines and durations.
    virtual SteadyPoint SteadyNow() const = 0;
    // Waits (a fake clock moves its time on instead); zero or less returns at once.
    virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The real clocks and real sleeps of the calling thread.
class RealClock final : public Clock {
public:
    time_point Now() const override;
    SteadyPoint SteadyNow() const override;
    void Sleep(std::chrono::nanoseconds d) override;
    static RealClock& Instance();
};

// The real clock as a shared handle, for owners that hold their clock by shared pointer.
std::shared_ptr<Clock> SystemClock();

}  // namespace platform
