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

// A clock for loop tests: sleeping moves its time forward at once and records the duration;
// an optional hook runs after each sleep (it may change the world or throw StopLoop).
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
    void OnSleep(std::function<void(std::chrono::nanoseconds)> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    std::vector<std::chrono::nanoseconds> Sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    time_point now_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace testsupport
