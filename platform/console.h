#pragma once

#include <cstdio>

namespace platform {

// Whether the stream is a terminal (a console window on Windows), not a file or a pipe.
bool IsTerminal(std::FILE* f);
// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (the POSIX default). Windows has no such signal: nothing to do there.
void IgnoreBrokenPipe();
// Makes the console show the program's output as UTF-8 (its text is UTF-8 bytes); the output's
// bytes are unchanged when it goes to a file or a pipe.
void UseUtf8Console();

}  // namespace platform
