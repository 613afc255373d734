// Windows: sends Ctrl+C or Ctrl+Break to the console of a process, as a user pressing the keys
// in its window would: orv-console-ctrl <pid> ctrl-c|ctrl-break. The process must have a console
// of its own (a test child started with ProcessOptions::ownConsole); this program joins it for
// the moment it takes and ignores the event itself.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orv-console-ctrl <pid> ctrl-c|ctrl-break\n");
        return 2;
    }
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const std::string event = argv[2];
    if (event != "ctrl-c" && event != "ctrl-break") {
        std::fprintf(stderr, "unknown event %s\n", event.c_str());
        return 2;
    }
    FreeConsole();
    if (!AttachConsole(pid)) {
        std::fprintf(stderr, "AttachConsole(%lu) failed: error %lu\n", pid, GetLastError());
        return 1;
    }
    SetConsoleCtrlHandler(ignoreEvent, TRUE);
    // Group 0: every process of that console, this one included.
    if (!GenerateConsoleCtrlEvent(event == "ctrl-c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)) {
        std::fprintf(stderr, "GenerateConsoleCtrlEvent failed: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
