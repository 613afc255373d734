/*
 * Shows upload progress on the console, driven by the storage library's status events. OnStatus
 * feeds the byte counts to the meter and calls emit, which decides by elapsed time whether to
 * redraw the kept line or print a plain one. OnStatus and Finish take the same mutex, and once
 * finished_ is set later events are dropped.
 */
#include "upload/console_progress.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/env.h"

#include "utils/log_util.h"

namespace orv {

namespace {

class consoleOutput final : public ProgressOutput {
public:
    bool InPlace() const override { return ConsoleIsTerminal(); }
    void Show(const std::string& text) override { ShowConsoleStatus(text); }
    void End() override { EndConsoleStatus(); }
    void Line(const std::string& text) override { LogConsoleOnly(text); }
};

}  // namespace

ProgressOutput* ConsoleProgressOutput() {
    static consoleOutput out;
    return HasConsoleLog() ? &out : nullptr;
}

std::chrono::nanoseconds ProgressLineInterval() {
    const std::optional<std::string> value = platform::GetEnv(kProgressIntervalEnv);
    if (!value) return kProgressLineInterval;
    int64_t secs = 0;
    const char* text = value->data();
    const char* end = text + value->size();
    const auto [p, ec] = std::from_chars(text, end, secs);
    // The whole text must be a number from 1 to 86400: "30s" stops the parse before the end, and
    // "0" is out of range, so both give the default.
    if (ec != std::errc() || p != end || secs < 1 || secs > 86400) return kProgressLineInterval;
    return std::chrono::seconds(secs);
}

ConsoleProgress::ConsoleProgress(std::string fileName, ProgressOutput& out, Clock& clock,
                                 std::chrono::nanoseconds lineInterval)
    : fileName_(std::move(fileName)), out_(out), clock_(clock), lineInterval_(lineInterval), meter_(clock) {}

void ConsoleProgress::OnStatus(const kiv::DataTransferStatus& s) {
    using kiv::DataTransferType;
    std::lock_guard lock(mu_);
    if (finished_) return;
    switch (s.Type) {
        case DataTransferType::TransferStarted:
            meter_.Start(s.TotalBytes);
            // Counting from the start makes the first plain line wait a full interval; a terminal
            // line is drawn at the first progress event, since shown_ is still false.
            lastEmit_ = clock_.Now();
            return;
        case DataTransferType::TransferProgress:
            meter_.Update(s.ConsumedBytes, s.RWOnceBytes);
            emit(false);
            return;
        case DataTransferType::TransferSucceeded:
            meter_.Update(s.ConsumedBytes, 0);
            emit(true);
            // Plain output leaves shown_ false, so End is called only for a line kept in place.
            if (shown_) out_.End();
            shown_ = false;
            finished_ = true;
            return;
        // The kept line stays open after a failure until Finish ends it.
        case DataTransferType::TransferFailed:
            return;
    }
}

void ConsoleProgress::emit(bool final) {
    const auto now = clock_.Now();
    if (out_.InPlace()) {
        if (final || !shown_ || now - lastEmit_ >= kProgressRedrawInterval) {
            out_.Show(FormatProgressLine(fileName_, meter_.Snapshot()));
            shown_ = true;
            lastEmit_ = now;
        }
        return;
    }
    if (final || now - lastEmit_ >= lineInterval_) {
        out_.Line(FormatProgressLine(fileName_, meter_.Snapshot()));
        lastEmit_ = now;
    }
}

void ConsoleProgress::Finish() {
    std::lock_guard lock(mu_);
    if (shown_) out_.End();
    shown_ = false;
    finished_ = true;
}

}  // namespace orv
