#pragma once

#include <string>

namespace orv {

// One database's name, recovery model and auto-close flag, as the server reports them.
struct DBInfo {
    std::string Name;
    std::string RecoveryModel;  // "1" full, "2" bulk-logged, "3" simple
    std::string IsAutoCloseOn;  // "1" or "0"

    bool operator==(const DBInfo&) const = default;
};

}  // namespace orv
