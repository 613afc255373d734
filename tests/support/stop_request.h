// How an operator stops a program, as the tests send it and what they then expect: on POSIX the
// signals SIGINT and SIGTERM from this process; on Windows Ctrl+C and Ctrl+Break in the program's
// console (the child must be started with ProcessOptions::ownConsole), sent by orv-console-ctrl.
// Wine sends only Ctrl+C into a console: Ctrl+Break fails there ("not implemented").
#pragma once

#include <string>

#include "child_process.h"

namespace testsupport {

enum class StopBy {
    Interrupt,  // SIGINT, Ctrl+C
    Terminate,  // SIGTERM, Ctrl+Break
};

// Sends the request; empty, or why it could not be sent.
std::string SendStop(Process& p, StopBy how);
// The cause a program's stop line names for it: "SIGINT from process <this process>", "Ctrl+C", ...
std::string StopCause(StopBy how);
// Whether the program ended as the request ends a program that does not handle it: killed by the
// signal on POSIX, the exit status STATUS_CONTROL_C_EXIT on Windows.
bool EndedByStop(const ProcessResult& r, StopBy how);

}  // namespace testsupport
