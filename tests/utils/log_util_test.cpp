/*
 * Checks the text of log lines, where the logging functions send them, and the call trace kept in
 * a wrapped error. The formatting functions take the instant as an argument and are compared
 * exactly under several time zones, while the logging functions use the real clock and are matched
 * by pattern. The log file and the console are process-wide settings, so a test points the file
 * log at its own temporary directory before it logs. Output is captured from standard output,
 * standard error or a pseudo terminal, and the threads are joined before the results are read.
 */
#include "utils/log_util.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pseudo_terminal.h"
#include "scoped_tz.h"

#include "temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::ReadFile;
using testsupport::TempDir;

using testsupport::ScopedTz;

// 2025-04-02 06:44:05.123 UTC
const system_clock::time_point kInstant = system_clock::from_time_t(1743576245) + std::chrono::milliseconds(123);

// One instant in three forms: the file line has local time without a zone, the console line adds
// milliseconds and an offset without a colon, and the plain line has an offset with a colon. An
// offset of zero is written as Z. POSIX zone strings count west as positive, so "CST-8" prints
// +0800, and "NST+3:30" turns 06:44:05 into 03:14:05 with -0330.
TEST(LogFormat, LineFormsInSeveralZones) {
    struct Case {
        const char* tz;
        const char* file;
        const char* console;
        const char* plain;
    };
    const Case cases[] = {
        {"CST-8", "2025-04-02 14:44:05\terror\tboom\n", "2025-04-02T14:44:05.123+0800\tERROR\tboom\n",
         "2025-04-02T14:44:05+08:00"},
        {"UTC0", "2025-04-02 06:44:05\terror\tboom\n", "2025-04-02T06:44:05.123Z\tERROR\tboom\n",
         "2025-04-02T06:44:05Z"},
        {"NST+3:30", "2025-04-02 03:14:05\terror\tboom\n", "2025-04-02T03:14:05.123-0330\tERROR\tboom\n",
         "2025-04-02T03:14:05-03:30"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the zone is in force for all three calls and given
        // back before the next case.
        ScopedTz tz(c.tz);
        EXPECT_EQ(FormatFileLine(kInstant, true, "boom"), c.file) << c.tz;
        EXPECT_EQ(FormatConsoleLine(kInstant, true, "boom"), c.console) << c.tz;
        EXPECT_EQ(FormatPlainLine(kInstant, "boom"), std::string("time=\"") + c.plain + "\" level=error msg=boom\n")
            << c.tz;
    }
    ScopedTz tz("UTC0");
    EXPECT_EQ(FormatFileLine(kInstant, false, "ok"), "2025-04-02 06:44:05\tinfo\tok\n");
    EXPECT_EQ(FormatConsoleLine(kInstant, false, "ok"), "2025-04-02T06:44:05.123Z\tINFO\tok\n");
    // A message ending in a line break leaves an empty line after the entry.
    EXPECT_EQ(FormatFileLine(kInstant, false, "two\n"), "2025-04-02 06:44:05\tinfo\ttwo\n\n");
}

TEST(LogFormat, PlainMessageQuoting) {
    ScopedTz tz("UTC0");
    // A message stays bare only if it is not empty and made of plain characters such as letters,
    // digits and the signs in the first row. Otherwise it is quoted: quotes, backslashes, line
    // breaks and tabs are escaped, valid UTF-8 stays readable, and a byte that is not valid UTF-8
    // becomes a \x escape.
    const std::pair<std::string, std::string> cases[] = {
        {"simple-text_1.2/a@b^c+d", "simple-text_1.2/a@b^c+d"},
        {"init local meta db failed,msg:disk I/O error", "\"init local meta db failed,msg:disk I/O error\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
        {"中文", "\"中文\""},
        {std::string("bad\xff"), "\"bad\\xff\""},
        {"", "\"\""},
    };
    for (const auto& [msg, shown] : cases)
        EXPECT_EQ(FormatPlainLine(kInstant, msg), "time=\"2025-04-02T06:44:05Z\" level=error msg=" + shown + "\n")
            << msg;
}

TEST(LogFunctions, ConsoleAndFileReceiveTheirLines) {
    TempDir dir;
    const auto logPath = dir / "orvBackupAgent.log";
    InitFileLog(RotationOptions{logPath});
    InitConsoleLog();
    // Capture has to start before the first line is logged, or that line would be missing from the
    // count.
    testing::internal::CaptureStdout();
    LogConsoleError("error line");
    LogConsoleInfo("info line");
    LogError("second error");
    // The one call of the four that does not reach the console, hence three console lines against
    // four in the file.
    LogInfo("file only");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string file = ReadFile(logPath);

    const std::regex consoleLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d{4}|Z)\t(INFO|ERROR)\t.*)");
    const std::regex fileLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(info|error)\t.*)");
    std::vector<std::string> outLines, fileLines;
    // Splits both texts into lines in one loop. Text after the last line break is not collected,
    // so an entry without its line break would show up as a wrong count.
    for (std::smatch m; const auto& [text, into] : {std::pair{out, &outLines}, std::pair{file, &fileLines}}) {
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            into->push_back(text.substr(start, nl - start));
    }
    // These stop the test on a wrong count, because the checks below index into the lines.
    ASSERT_EQ(outLines.size(), 3u) << out;
    ASSERT_EQ(fileLines.size(), 4u) << file;
    for (const auto& l : outLines) EXPECT_TRUE(std::regex_match(l, consoleLine)) << l;
    for (const auto& l : fileLines) EXPECT_TRUE(std::regex_match(l, fileLine)) << l;
    EXPECT_NE(outLines[0].find("\tERROR\terror line"), std::string::npos);
    EXPECT_NE(outLines[1].find("\tINFO\tinfo line"), std::string::npos);
    EXPECT_NE(outLines[2].find("\tERROR\tsecond error"), std::string::npos);
    EXPECT_NE(fileLines[0].find("\terror\terror line"), std::string::npos);
    EXPECT_NE(fileLines[3].find("\tinfo\tfile only"), std::string::npos);
    EXPECT_EQ(out.find("file only"), std::string::npos);
}

TEST(LogFunctions, FailedWriteIsNoticedOnStandardErrorAndCallerContinues) {
    TempDir dir;
    // The test does not create the directory "missing", so the log file cannot be opened in it.
    InitFileLog(RotationOptions{dir / "missing" / "orvBackupAgent.log"});
    testing::internal::CaptureStderr();
    LogInfo("cannot be written");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to write log file"), std::string::npos) << err;
    // The notice tells of the failure without repeating the lost message.
    EXPECT_EQ(err.find("cannot be written"), std::string::npos);
}

TEST(LogFunctions, LinesOfManyThreadsNeverMix) {
    TempDir dir;
    const auto logPath = dir / "orvBackupAgent.log";
    InitFileLog(RotationOptions{logPath});
    std::vector<std::thread> threads;
    const std::string payload(300, 'x');
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &payload] {
            // The thread number is captured by value because the loop changes it; the payload can
            // be shared by reference because the threads are joined before it goes away.
            for (int i = 0; i < 200; ++i) LogInfo("t" + std::to_string(t) + " " + payload);
        });
    for (auto& th : threads) th.join();
    const std::string file = ReadFile(logPath);
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tinfo\tt\d x{300})");
    size_t start = 0, count = 0;
    // The pattern must match a whole line, so a piece of another thread's line inside it fails
    // here, and the total of 8 x 200 = 1600 shows that none was lost.
    for (size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
        ASSERT_TRUE(std::regex_match(file.substr(start, nl - start), line)) << file.substr(start, nl - start);
    EXPECT_EQ(count, 1600u);
}

// A status line kept in place on a terminal while other threads log: every log line stands whole
// on a row of its own, and the status line stays below them, as last shown.
TEST(LogFunctions, StatusLineOnATerminalStaysBelowWholeLogLines) {
    TempDir dir;
    InitFileLog(RotationOptions{dir / "orvBackupAgent.log"});
    // Standard output must be the terminal before the console log is set up, which is why
    // InitConsoleLog follows.
    testsupport::StdoutOnPty pty;
    ASSERT_TRUE(pty.ok());
    InitConsoleLog();
    ASSERT_TRUE(ConsoleIsTerminal());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) LogConsoleInfo(fmt::format("thread {} line {}", t, i));
        });
    // The status shrinks and grows while the threads write; a shorter text must not leave a tail.
    for (int i = 0; i < 200; ++i) ShowConsoleStatus(fmt::format("a.bak {}% {}", i % 100, std::string(i % 7, '#')));
    for (auto& th : threads) th.join();
    // With the threads joined, the order from here on is fixed, and the last rows can be checked
    // by position.
    ShowConsoleStatus("a.bak 99% ######");
    LogConsoleError("after the last status");
    ShowConsoleStatus("a.bak 100%");
    // Gives the last status a row of its own, so that the next log line goes below it instead of
    // replacing it.
    EndConsoleStatus();
    LogConsoleInfo("after the end");
    EndConsoleStatus();  // nothing kept: nothing written
    const std::string out = pty.Take();
    // The console settings outlive this test, so they are set up again once the terminal's output
    // has been taken.
    InitConsoleLog();
    const std::string file = ReadFile(dir / "orvBackupAgent.log");

    const auto rows = testsupport::ScreenRows(out);
    // 4 x 50 thread lines, the error line, the final status and the line after the end make 203
    // rows. The earlier statuses leave no row behind.
    ASSERT_EQ(rows.size(), 203u) << out;
    const std::regex logRow(
        R"(\d{4}-\d\d-\d\dT[0-9:.]+([+-]\d{4}|Z)\t(INFO\tthread \d line \d+|ERROR\tafter the last status))");
    // The thread lines may come in any order among themselves, so rows 0 to 200 are matched by
    // form only.
    for (size_t i = 0; i < 201; ++i) EXPECT_TRUE(std::regex_match(rows[i], logRow)) << i << ": " << rows[i];
    EXPECT_EQ(rows[201], "a.bak 100%");
    EXPECT_NE(rows[202].find("\tINFO\tafter the end"), std::string::npos) << rows[202];
    EXPECT_EQ(file.find("a.bak"), std::string::npos);
}

// Holds the line number of the function that follows, so nothing may come between the two, not
// even a comment. That function must not be inlined, or it could lose the frame the test looks
// for.
constexpr int kFailingLine = __LINE__ + 1;
[[gnu::noinline]] Error failingOperation() { return WrapError(Error("disk I/O error")); }

// "orv::(anonymous namespace)::failingOperation()" -> "failingOperation".
std::string ownName(std::string function) {
    // Cutting at the last parenthesis removes only the parameter list and spares "(anonymous
    // namespace)" further left. The second step then drops everything up to the last "::". A name
    // without either part comes back unchanged.
    if (function.ends_with(')')) function.erase(function.rfind('('));
    if (const auto colons = function.rfind("::"); colons != std::string::npos) function.erase(0, colons + 2);
    return function;
}

TEST(WrapErrorTest, TextAndCallTrace) {
    const Error err = failingOperation();
    // Wrapping puts ": " before the message, once for each wrap, as the doubly wrapped error below
    // shows.
    EXPECT_EQ(err.Message(), ": disk I/O error");
    const std::string& detailed = err.Detailed();
    ASSERT_EQ(detailed.rfind("disk I/O error\n\n", 0), 0u) << detailed;
    // The innermost frame is the function that wrapped the error, with its source position:
    // "<function>\n\t<file>:<line>".
    const std::string firstFrame = detailed.substr(std::string("disk I/O error\n\n").size());
    // The groups are function, file and line. The file part is greedy up to the last colon before
    // digits, so a drive letter's colon does no harm, and the final group takes in the remaining
    // frames, since the match must cover the whole text.
    static const std::regex frame(R"(([^\n]+)\n\t([^\n]*):(\d+)(\n[\s\S]*)?)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(firstFrame, m, frame)) << detailed;
    EXPECT_EQ(ownName(m[1].str()), "failingOperation") << detailed;
    EXPECT_EQ(fs::path(m[2].str()).filename(), "log_util_test.cpp") << detailed;
    EXPECT_EQ(std::stoi(m[3]), kFailingLine) << detailed;
    // The whole demangled name where the debug information gives it (a Windows build's DWARF read
    // by DbgHelp names the function without its parameters and anonymous namespaces).
    if (ORV_WHOLE_FUNCTION_NAMES) {
        EXPECT_EQ(m[1].str(), "orv::(anonymous namespace)::failingOperation()") << detailed;
    }
    // The calling test appears as well, so the trace goes beyond the innermost frame.
    EXPECT_NE(detailed.find("TextAndCallTrace"), std::string::npos) << detailed;
    // Wrapping a wrapped error keeps the inner trace.
    const Error twice = WrapError(err);
    EXPECT_EQ(twice.Message(), ": : disk I/O error");
    EXPECT_EQ(twice.Detailed().rfind(detailed, 0), 0u);
}

}  // namespace
}  // namespace orv
