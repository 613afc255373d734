#include "platform/stop.h"

#include <windows.h>

namespace platform {

namespace {

const char* causeOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl+C";
        case CTRL_BREAK_EVENT:
            return "Ctrl+Break";
        case CTRL_CLOSE_EVENT:
            return "the console closing";
        case CTRL_SHUTDOWN_EVENT:
            return "a system shutdown";
        default:
            return nullptr;
    }
}

// Windows' own handler ends the process with ExitProcess: that stops the other threads wherever
// they are and then runs the C runtime's exit handlers and static destructors, which may wait
// for a lock a stopped thread held (the process then hangs until the console's close timeout
// kills it) or act on state that thread left half-changed. The process ends here instead, as
// a signal ends it on POSIX, with the status Windows gives a process ended by Ctrl+C. The system
// runs this on a thread of its own.
BOOL WINAPI endProcessAtOnce(DWORD event) {
    const char* cause = causeOf(event);
    // CTRL_LOGOFF_EVENT reaches a program that runs as a service whenever any user logs off: it
    // keeps Windows' handling.
    if (!cause) return FALSE;
    detail::RunStopCallback(cause);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

}  // namespace

void EndOnStopRequest() { SetConsoleCtrlHandler(endProcessAtOnce, TRUE); }

}  // namespace platform
