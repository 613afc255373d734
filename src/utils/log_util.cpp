/*
 * Formats log lines and sends them to two independent sinks, a rotating file and standard output,
 * with a separate plain form for standard error. Each sink exists only after its Init function has
 * run; until then lines meant for it are dropped silently. A writer copies the sink's shared
 * pointer under g_initMu and writes after releasing it, so a sink replaced meanwhile lives until
 * its last write ends. Error lines go on to one optional listener after both sinks.
 */
#include "utils/log_util.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/time.h"
#include "utils/call_trace.h"
#include "utils/tool_util.h"

namespace orv {

using std::chrono::system_clock;

namespace {

platform::LocalTime localTm(system_clock::time_point t) { return platform::LocalTm(system_clock::to_time_t(t)); }

int millisOf(system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the count, so a time before 1970 gives a negative one: -1
    // becomes 999.
    return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

std::string dateTime(const std::tm& tm, char sep) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Columns a UTF-8 text takes, counted as one per code point.
size_t columns(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The console sink: standard output, one whole line per write under a lock. On a terminal it may
// keep a status line below the log lines; a log line clears it, is written, and redraws it.
class ConsoleSink {
public:
    ConsoleSink() : terminal_(platform::IsTerminal(stdout)) {}

    bool Terminal() const { return terminal_; }

    void Write(const std::string& line) {
        std::lock_guard lock(mu_);
        if (!statusShown_) {
            put(line);
            return;
        }
        // Clearing, line and status go out in one write under the lock, so no other line from this
        // sink can land between them. The line must end in a line feed, as FormatConsoleLine makes
        // it, or the status would be drawn on the same row.
        put(erase() + line + status_);
    }

    void ShowStatus(std::string_view text) {
        if (!terminal_) return;
        std::lock_guard lock(mu_);
        // Spaces cover what is left of a longer earlier text; no control sequences, so that any
        // console shows it.
        std::string out = "\r";
        out += text;
        const size_t w = columns(text);
        // If the earlier text took 12 columns and this one takes 9, three spaces wipe the rest.
        // The text has to fit on one row, because "\r" returns only to the start of the current
        // row.
        if (statusShown_ && w < width_) out.append(width_ - w, ' ');
        status_ = std::string(text);
        width_ = w;
        statusShown_ = true;
        put(out);
    }

    void EndStatus() {
        std::lock_guard lock(mu_);
        if (!statusShown_) return;
        // The status is forgotten as well as ended, so later log lines no longer redraw it.
        statusShown_ = false;
        status_.clear();
        width_ = 0;
        put("\n");
    }

private:
    std::string erase() const { return "\r" + std::string(width_, ' ') + "\r"; }
    static void put(const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        // A status text has no line feed, so without the flush it could sit in the buffer unseen.
        std::fflush(stdout);
    }

    std::mutex mu_;
    const bool terminal_;
    bool statusShown_ = false;
    std::string status_;
    size_t width_ = 0;
};

// Guards the two pointers below, not the writing itself; each sink has its own lock for that.
std::mutex g_initMu;
std::shared_ptr<RotatingFile> g_file;
std::shared_ptr<ConsoleSink> g_console;

std::shared_ptr<RotatingFile> fileSink() {
    std::lock_guard lock(g_initMu);
    return g_file;
}

std::shared_ptr<ConsoleSink> consoleSink() {
    std::lock_guard lock(g_initMu);
    return g_console;
}

void writeFile(system_clock::time_point now, bool isError, std::string_view msg) {
    auto sink = fileSink();
    if (!sink) return;
    if (auto err = sink->Write(FormatFileLine(now, isError, msg))) {
        // The notice goes straight to standard error, because reporting it through the log
        // functions would lead back to the failing file. The caller is not told.
        const std::string notice = fmt::format("{} failed to write log file: {}\n", consoleTimeEncoder(now), *err);
        std::fwrite(notice.data(), 1, notice.size(), stderr);
    }
}

void writeConsole(system_clock::time_point now, bool isError, std::string_view msg) {
    if (auto sink = consoleSink()) sink->Write(FormatConsoleLine(now, isError, msg));
}

bool isBareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Len(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
    // none of them starts a sequence.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte has a narrower range after four lead bytes: the checks for 0xE0 and 0xF0
    // reject overlong forms, 0xED the surrogates U+D800 to U+DFFF, and 0xF4 values above U+10FFFF.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return n;
}

std::string quotePlain(std::string_view msg) {
    // An empty message is quoted too, so the line shows msg="" rather than a key without a value.
    // One character outside the bare set, such as a space, puts the whole message in quotes.
    bool bare = !msg.empty();
    for (unsigned char c : msg)
        if (!isBareChar(c)) {
            bare = false;
            break;
        }
    if (bare) return std::string(msg);
    std::string out = "\"";
    for (size_t i = 0; i < msg.size();) {
        const unsigned char c = static_cast<unsigned char>(msg[i]);
        // The continue statements go on with the loop; only the default case reaches the checks
        // below the switch.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        const size_t n = utf8Len(msg, i);
        if (n == 0) {
            // Only this one byte is escaped, 0xFF as \xff, and decoding resumes at the next, so a
            // damaged sequence does not swallow the valid text after it.
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        out.append(msg.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace

std::string customTimeEncoder(system_clock::time_point t) { return dateTime(localTm(t).tm, ' '); }

std::string consoleTimeEncoder(system_clock::time_point t) {
    const auto [tm, off] = localTm(t);
    std::string out = fmt::format("{}.{:03d}", dateTime(tm, 'T'), millisOf(t));
    if (off == 0) return out + "Z";
    // Working on the magnitude keeps the sign out of the hour and minute fields: an offset of
    // -12600 seconds gives 3 and 30, printed as "-0330".
    const long a = off < 0 ? -off : off;
    return out + fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string plainTimeEncoder(system_clock::time_point t) {
    const auto [tm, off] = localTm(t);
    if (off == 0) return dateTime(tm, 'T') + "Z";
    const long a = off < 0 ? -off : off;
    return dateTime(tm, 'T') + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string FormatFileLine(system_clock::time_point t, bool isError, std::string_view msg) {
    return fmt::format("{}\t{}\t{}\n", customTimeEncoder(t), isError ? "error" : "info", msg);
}

std::string FormatConsoleLine(system_clock::time_point t, bool isError, std::string_view msg) {
    return fmt::format("{}\t{}\t{}\n", consoleTimeEncoder(t), isError ? "ERROR" : "INFO", msg);
}

std::string FormatPlainLine(system_clock::time_point t, std::string_view msg) {
    return fmt::format("time=\"{}\" level=error msg={}\n", plainTimeEncoder(t), quotePlain(msg));
}

void InitFileLog(const RotationOptions& options) {
    auto sink = std::make_shared<RotatingFile>(options);
    // The sink is built before the lock is taken, which is then held only for the swap. A second
    // call replaces the sink for later lines.
    std::lock_guard lock(g_initMu);
    g_file = std::move(sink);
}

void InitConsoleLog() {
    auto sink = std::make_shared<ConsoleSink>();
    std::lock_guard lock(g_initMu);
    g_console = std::move(sink);
}

void LogConsoleInfo(std::string_view msg) {
    // One time is taken for both sinks, so the same event can be matched between console and file.
    const auto now = system_clock::now();
    writeConsole(now, false, msg);
    writeFile(now, false, msg);
}

namespace {

std::mutex g_errorListenerMu;
// Shared so that a call in progress keeps its function alive while another thread replaces or
// removes the listener.
std::shared_ptr<const std::function<void(std::string_view)>> g_errorListener;
// Per thread, so error lines from other threads still reach the listener while it runs here. The
// listener can therefore be entered by several threads at once.
thread_local bool t_inErrorListener = false;

}  // namespace

void SetErrorLineListener(std::function<void(std::string_view)> listener) {
    std::lock_guard lock(g_errorListenerMu);
    g_errorListener =
        listener ? std::make_shared<const std::function<void(std::string_view)>>(std::move(listener)) : nullptr;
}

void LogConsoleError(std::string_view msg) {
    const auto now = system_clock::now();
    writeConsole(now, true, msg);
    writeFile(now, true, msg);
    if (t_inErrorListener) return;  // an error line of the listener's own work
    std::shared_ptr<const std::function<void(std::string_view)>> listener;
    {
        // The lock covers only the copy. The listener runs without it, so it may call
        // SetErrorLineListener itself, and a slow one does not hold up other threads here.
        std::lock_guard lock(g_errorListenerMu);
        listener = g_errorListener;
    }
    if (!listener) return;
    t_inErrorListener = true;
    (*listener)(msg);
    t_inErrorListener = false;
}

void LogError(std::string_view msg) { LogConsoleError(msg); }

void LogInfo(std::string_view msg) { writeFile(system_clock::now(), false, msg); }

void LogConsoleOnly(std::string_view msg) { writeConsole(system_clock::now(), false, msg); }

bool HasConsoleLog() { return consoleSink() != nullptr; }

bool ConsoleIsTerminal() {
    auto sink = consoleSink();
    // False also when no console logger was built.
    return sink && sink->Terminal();
}

void ShowConsoleStatus(std::string_view text) {
    if (auto sink = consoleSink()) sink->ShowStatus(text);
}

void EndConsoleStatus() {
    if (auto sink = consoleSink()) sink->EndStatus();
}

void LogPlainError(std::string_view msg) {
    const std::string line = FormatPlainLine(system_clock::now(), msg);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Error WrapError(const Error& err) {
    // This line feed and the one that starts each frame leave a blank line between the text and
    // the trace. Wrapping again adds a second trace after the first, and "disk full" wrapped twice
    // has the message ": : disk full".
    std::string detailed = err.Detailed() + "\n";
    for (const CallFrame& f : CaptureCallTrace(1)) detailed += fmt::format("\n{}\n\t{}:{}", f.function, f.file, f.line);
    return Error::WithDetail(": " + err.Message(), std::move(detailed));
}

}  // namespace orv
