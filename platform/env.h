#pragma once

#include <optional>
#include <string>

namespace platform {

// Environment variables of the process. Names and values are UTF-8 on every platform.

// The value of the variable; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable, replacing any value it had; false when the system refuses.
bool SetEnv(const std::string& name, const std::string& value);
// Removes the variable; removing one that is not set succeeds.
bool UnsetEnv(const std::string& name);

}  // namespace platform
