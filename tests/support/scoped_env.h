#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace testsupport {

// Sets (a value) or removes (nullptr) an environment variable for one test and restores it
// afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        old_ = platform::GetEnv(name);
        if (value)
            platform::SetEnv(name, value);
        else
            platform::UnsetEnv(name);
    }
    ~ScopedEnv() {
        if (old_)
            platform::SetEnv(name_, *old_);
        else
            platform::UnsetEnv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testsupport
