/*
 * Terminal check and broken-pipe handling through POSIX calls; the UTF-8 switch does nothing here.
 */
#include "platform/console.h"

#include <csignal>

#include <unistd.h>

namespace platform {

bool IsTerminal(std::FILE* f) { return isatty(fileno(f)) != 0; }

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void UseUtf8Console() {}

}  // namespace platform
