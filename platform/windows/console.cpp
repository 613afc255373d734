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

}  // namespace platform
