#include "platform/console.h"

#include <io.h>
#include <windows.h>

namespace platform {

// _isatty is true for any character device (NUL as well): a console is what GetConsoleMode
// accepts.
bool IsTerminal(std::FILE* f) {
    const intptr_t h = _get_osfhandle(_fileno(f));
    if (h == -1) return false;
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

void IgnoreBrokenPipe() {}

void UseUtf8Console() { SetConsoleOutputCP(CP_UTF8); }
namespace {

// Windows' own handler ends the process with ExitProcess: that stops the other threads wherever
// they are and then runs the C runtime's exit handlers and static destructors, which may wait
// for a lock a stopped thread held (the process then hangs until the console's close timeout
// kills it) or act on state that thread left half-changed. The process ends here instead, as
// a signal ends it on POSIX, with the status Windows gives a process ended by Ctrl+C.
BOOL WINAPI EndProcessAtOnce(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
            return TRUE;
        default:
            // CTRL_LOGOFF_EVENT reaches a program that runs as a service whenever any user logs
            // off: it keeps Windows' handling.
            return FALSE;
    }
}

}  // namespace

void EndOnConsoleStop() { SetConsoleCtrlHandler(EndProcessAtOnce, TRUE); }

}  // namespace platform
