// Where a backup device named in T-SQL lives on this host. A Windows client names its devices by
// drive (`Z:\bak\db1.bak`); with a folder of drive links (`DIR/z:` -> a host folder, as a Wine
// prefix's dosdevices holds) such a name opens the file behind the link. The name recorded in the
// backup history stays as the client wrote it.
#pragma once

#include <string>

namespace emu {

// `X:\rest` or `X:/rest` -> the file under the link `dosDevices/x:`; anything else, or no
// dosDevices, unchanged. A drive without a link is taken as written.
std::string HostDevicePath(const std::string& device, const std::string& dosDevices);

}  // namespace emu
