/*
 * Resolves the drive's link to its real folder and joins the rest of the device name to that.
 */
#include "device_path.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace emu {

std::string HostDevicePath(const std::string& device, const std::string& dosDevices) {
    if (dosDevices.empty() || device.size() < 3 || !std::isalpha(static_cast<unsigned char>(device[0])) ||
        device[1] != ':' || (device[2] != '\\' && device[2] != '/'))
        return device;
    namespace fs = std::filesystem;
    const std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(device[0]))));
    std::error_code ec;
    // canonical fails through ec when the drive has no link; the backup file is not part of this
    // lookup, so it need not exist yet.
    const fs::path root = fs::canonical(fs::path(dosDevices) / (drive + ":"), ec);
    if (ec) return device;
    std::string rest = device.substr(3);
    for (auto& c : rest) {
        if (c == '\\') c = '/';
    }
    return (root / rest).string();
}

}  // namespace emu
