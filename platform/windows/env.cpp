#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "platform/windows/utf16.h"

namespace platform {

// The Win32 environment block, not the C runtime's copy: what these functions set, the next
// GetEnv and any library that asks Windows see alike.

std::optional<std::string> GetEnv(const std::string& name) {
    const std::wstring wname = win::Widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set to the empty text
        }
        if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

bool SetEnv(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableW(win::Widen(name).c_str(), win::Widen(value).c_str()) != 0;
}

bool UnsetEnv(const std::string& name) {
    if (SetEnvironmentVariableW(win::Widen(name).c_str(), nullptr) != 0) return true;
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace platform
