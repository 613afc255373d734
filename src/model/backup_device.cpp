#include "model/backup_device.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orv {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The null device: "NUL" in any directory and any case (also "NUL:"), or /dev/null on a POSIX host.
bool isNullDevice(const std::string& path) {
    if (path == "/dev/null") return true;
    std::string_view name = path;
    if (auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) name = name.substr(cut + 1);
    if (name.ends_with(':')) name.remove_suffix(1);
    return lower(name) == "nul";
}

}  // namespace

std::string NotAFileReason(const std::string& deviceType, const std::string& physicalDeviceName) {
    // 2 is a disk and 102 a named disk device: both write files. Every other kind keeps the
    // backup where no file of this host holds it.
    if (!deviceType.empty() && deviceType != "2" && deviceType != "102") {
        std::string kind = deviceType == "5" || deviceType == "105" ? "tape"
                           : deviceType == "7"                      ? "virtual device (snapshot)"
                           : deviceType == "9"                      ? "URL"
                                                                    : "device";
        return "written to a " + kind + ", device type " + deviceType;
    }
    const std::string path = lower(physicalDeviceName);
    if (path.starts_with("http://") || path.starts_with("https://")) return "written to a URL";
    if (isNullDevice(physicalDeviceName)) return "written to the null device " + physicalDeviceName;
    return std::string();
}

}  // namespace orv
