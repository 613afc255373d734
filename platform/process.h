#pragma once

#include <string>
#include <vector>

namespace platform {

// The id the operating system gives this process.
long long ProcessId();
// The operating system this program was built for: "linux", "windows" or "darwin".
const char* OsName();
// The program's arguments as UTF-8, the program name first. On Windows they come from the UTF-16
// command line (argv holds them in the ANSI code page, which cannot spell every name); elsewhere
// they are argv.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace platform
