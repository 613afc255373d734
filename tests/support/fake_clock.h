#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "utils/clock.h"

namespace testsupport {

// Thrown from a FakeClock's sleep hook to break out of a loop that never returns by itself.
struct StopLoop : std::runtime_error {
    StopLoop() : std::runtime_error("loop stopped by the test") {}
};

// The fake of the agent's clock for every test: time stands still but for sleeps, which move it
// forward at once and are recorded, and Advance(), which moves it as work that takes time would.
// An optional hook runs after each sleep (it may change the world or throw StopLoop).
class FakeClock : public orv::Clock {
public:
    explicit FakeClock(time_point start = std::chrono::system_clock::now()) : now_(start) {}

    time_point Now() const override {
        std::lock_guard lock(mu_);
        return now_;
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
    mutable std::mutex mu_;
    time_point now_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace testsupport
