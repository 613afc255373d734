#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

// The text as it stands between the quotes of a JSON string: a Windows path's backslashes doubled.
inline std::string JsonEscaped(const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace testsupport
