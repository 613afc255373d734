#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/log_rotate.h"

namespace orv {

// Builds the file logger: lines go to the rotating run-time log "orvBackupAgent.log" in the
// working directory unless told otherwise. The file is opened on the first line.
void InitFileLog(const RotationOptions& options = {});
// Builds the console logger on standard output.
void InitConsoleLog();

// Info line to the console and to the file.
void LogConsoleInfo(std::string_view msg);
// Error line to the console and to the file.
void LogConsoleError(std::string_view msg);
// Error line to the console and to the file (same effect as LogConsoleError).
void LogError(std::string_view msg);
// Hands every error line (LogConsoleError, LogError) to the listener after it is written, on the
// thread that wrote it; error lines the listener itself writes are not handed back. An empty
// listener removes it.
void SetErrorLineListener(std::function<void(std::string_view)> listener);
// Info line to the file only.
void LogInfo(std::string_view msg);
// Info line to the console only.
void LogConsoleOnly(std::string_view msg);

// Whether a console logger was built, and whether it writes to a terminal.
bool HasConsoleLog();
bool ConsoleIsTerminal();
// On a terminal console: the status line kept below the log lines, rewritten in place. A console
// line written meanwhile, from any thread, clears it, takes its place and redraws it below.
void ShowConsoleStatus(std::string_view text);
// Ends the status line with a line feed, leaving it on screen; nothing when none is shown.
void EndConsoleStatus();

// One key=value error line on standard error: time="..." level=error msg=...
void LogPlainError(std::string_view msg);

// Time forms of the three loggers, in the machine's local time zone.
std::string customTimeEncoder(std::chrono::system_clock::time_point t);   // 2025-04-02 14:44:05
std::string consoleTimeEncoder(std::chrono::system_clock::time_point t);  // 2025-04-02T14:44:05.123+0800
std::string plainTimeEncoder(std::chrono::system_clock::time_point t);    // 2025-04-02T14:44:05+08:00

// The whole line each logger writes for a message.
std::string FormatFileLine(std::chrono::system_clock::time_point t, bool isError, std::string_view msg);
std::string FormatConsoleLine(std::chrono::system_clock::time_point t, bool isError, std::string_view msg);
std::string FormatPlainLine(std::chrono::system_clock::time_point t, std::string_view msg);

// Wraps an error with the call stack at the point of the call. Its message is ": " and the
// wrapped message; its detailed form is the wrapped detailed form, a line break, and per frame
// (innermost first) a line break, the function, a line break, a tab and file:line.
Error WrapError(const Error& err);

}  // namespace orv
