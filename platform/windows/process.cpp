/*
 * Gives the process id, the system's name and the program's arguments as UTF-8.
 */
#include "platform/process.h"

#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include "platform/windows/utf16.h"

namespace platform {

long long ProcessId() { return static_cast<long long>(GetCurrentProcessId()); }

const char* OsName() { return "windows"; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int n = 0;
    // The arguments come from the wide command line because argv is in the ANSI code page; argv
    // serves only if the split fails.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace platform
