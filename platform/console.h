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
// Makes Ctrl+C, Ctrl+Break and closing the console (and a system shutdown) end the process at
// once, as SIGINT and SIGTERM do on POSIX by default: no exit handler, no destructor and no
// other thread runs on afterwards, so nothing is left half-done by a partial clean-up. On POSIX
// the signals' default action does exactly this: nothing to install there.
void EndOnConsoleStop();

}  // namespace platform
