#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace platform {

// Stop requests: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, closing the console and
// a system shutdown on Windows. Each ends the process at once: no exit handler, no destructor and
// no other thread runs on afterwards, so nothing is left half-done by a partial clean-up.

// Takes the stop requests over. Call it first thing in main, before any other thread starts: on
// POSIX the signals are then blocked in every thread and one thread of its own waits for them.
// A signal the process was started with ignored (nohup, a background job of a shell) stays
// ignored. A stop request calls the function set by OnStopRequest, if any, waits for it at most
// kStopCallbackDeadline, and ends the process as the request ends it without a handler: on POSIX
// by the same signal with its default action (the parent sees "killed by SIGINT"), on Windows
// with the status STATUS_CONTROL_C_EXIT. A second request while the first one's function runs
// ends the process at once where the system lets it through (Windows; on POSIX it waits behind
// the first).
void EndOnStopRequest();

// The function a stop request calls before the process ends, with the request's name:
// "Ctrl+C (SIGINT)", "SIGTERM from process 1", "hangup of the terminal (SIGHUP)", "Ctrl+Break",
// "the console closing", ... It runs on a thread of its own while the other threads go on, once
// per process. Replaces the one set before; an empty function ends the process silently again.
void OnStopRequest(std::function<void(const std::string& cause)> fn);

// How long a stop request waits for that function: a function stuck behind a lock that a stopped
// worker holds (or a console that does not take output) does not keep the process alive.
inline constexpr std::chrono::seconds kStopCallbackDeadline{2};

namespace detail {
// Both sides: runs the function set by OnStopRequest with the cause, waiting for it at most
// kStopCallbackDeadline. False when a stop request is already being handled (the caller then
// ends the process at once).
bool RunStopCallback(const std::string& cause);
}  // namespace detail

}  // namespace platform
