/*
 * Leaves delivery to a helper program that is given the child's process id, and turns its nonzero
 * exit status into the error text.
 */
#include "stop_request.h"

#include <windows.h>

#include <cstdint>

namespace testsupport {

std::string SendStop(Process& p, StopBy how) {
    const ProcessResult r =
        RunProcess({ORV_CONSOLE_CTRL_BIN, std::to_string(p.pid()), how == StopBy::Interrupt ? "ctrl-c" : "ctrl-break"});
    if (r.exitCode == 0) return "";
    return "orv-console-ctrl failed (" + std::to_string(r.exitCode) + "): " + r.err;
}

std::string StopCause(StopBy how) { return how == StopBy::Interrupt ? "Ctrl+C" : "Ctrl+Break"; }

// STATUS_CONTROL_C_EXIT is 0xC000013A, negative as a signed 32-bit number, so both sides are
// compared unsigned.
bool EndedByStop(const ProcessResult& r, StopBy) {
    return r.signal == 0 && static_cast<uint32_t>(r.exitCode) == static_cast<uint32_t>(STATUS_CONTROL_C_EXIT);
}

}  // namespace testsupport
