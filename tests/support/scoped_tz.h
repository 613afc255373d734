#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/env.h"

namespace testsupport {

// Sets the process time zone for one test and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        old_ = platform::GetEnv("TZ");
        platform::SetEnv("TZ", tz);
        tzset();
    }
    ~ScopedTz() {
        if (old_) {
            platform::SetEnv("TZ", *old_);
        } else {
            platform::UnsetEnv("TZ");
        }
        tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace testsupport
