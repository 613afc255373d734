#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/clock.h"

namespace testsupport {

// Thrown from a FakeClock's sleep hook to break out of a loop that never returns by itself.
struct StopLoop : std::runtime_error {
    StopLoop() : std::runtime_error("loop stopped by the test") {}
};

// The fake clock of every test: time stands still but for sleeps, which move it forward at once and
// are recorded, and Advance(), which moves it as work that takes time would. An optional hook runs
// after each sleep (it may change the world or throw StopLoop). With RealTimeFlows, real time
// passes as well, so only the sleeps cost nothing (tests against real servers, which check the
// wall clock of a signature).
class FakeClock : public platform::Clock {
public:
    struct RealTimeFlows {};

    explicit FakeClock(time_point start = std::chrono::system_clock::now()) : start_(start), now_(start) {}
    explicit FakeClock(RealTimeFlows) : FakeClock() { realStart_ = std::chrono::steady_clock::now(); }

    time_point Now() const override {
        std::lock_guard lock(mu_);
        return now_ + realElapsed();
    }
    // Monotonic time moves with the wall time of this clock, from a fixed origin.
    SteadyPoint SteadyNow() const override {
        std::lock_guard lock(mu_);
        return kSteadyOrigin + std::chrono::duration_cast<SteadyPoint::duration>(now_ - start_ + realElapsed());
    }
    void Sleep(std::chrono::nanoseconds d) override {
        std::function<void(std::chrono::nanoseconds)> hook;
        {
            std::lock_guard lock(mu_);
            now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
            sleeps_.push_back(d);
            hook = hook_;
        }
        if (hook) hook(d);
    }
    // Time passes without a sleep.
    void Advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    void OnSleep(std::function<void(std::chrono::nanoseconds)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    std::vector<std::chrono::nanoseconds> Sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    // All sleeps together.
    std::chrono::nanoseconds Slept() const {
        std::lock_guard lock(mu_);
        std::chrono::nanoseconds sum{0};
        for (const auto d : sleeps_) sum += d;
        return sum;
    }

private:
    static constexpr SteadyPoint kSteadyOrigin{std::chrono::hours(1000)};

    std::chrono::system_clock::duration realElapsed() const {
        if (!realStart_) return {};
        return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() -
                                                                               *realStart_);
    }

    mutable std::mutex mu_;
    const time_point start_;
    time_point now_;
    std::optional<SteadyPoint> realStart_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace testsupport
