#pragma once

#include <string>

namespace orv {

// Why a backup set recorded with this device type and path can never be a file on this host
// (a tape, a snapshot tool's virtual device, a URL, the null device NUL), or the empty text
// when it may be one. deviceType is the server's number as decimal text; empty means unknown
// and is taken as a disk.
std::string NotAFileReason(const std::string& deviceType, const std::string& physicalDeviceName);

}  // namespace orv
