#pragma once

#include <cstdio>

namespace platform {

// Whether the stream is a terminal (a console window on Windows), not a file or a pipe.
bool IsTerminal(std::FILE* f);
// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (the POSIX default). Windows has no such signal: nothing to do there.
void IgnoreBrokenPipe();

}  // namespace platform
