#pragma once

#include <chrono>

namespace orv {

// Every wait of the agent goes through a Clock, so that loops and retries can be
// tested with a fake clock instead of real sleeping.
class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point Now() const = 0;
    virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The wall clock and real sleeps of the calling thread.
class RealClock final : public Clock {
public:
    time_point Now() const override;
    void Sleep(std::chrono::nanoseconds d) override;
    static RealClock& Instance();
};

}  // namespace orv
