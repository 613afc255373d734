// The progress of one upload attempt on the console: on a terminal one line rewritten in place and
// ended when the file is done; elsewhere (a service, a redirect) a plain line now and then and one
// when the file is done. Nothing of it goes to the file log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/type.h"
#include "upload/progress_meter.h"
#include "utils/clock.h"

namespace orv {

// Where the console progress goes.
class ProgressOutput {
public:
    virtual ~ProgressOutput() = default;
    // Whether the console is a terminal, where a line can be rewritten in place.
    virtual bool InPlace() const = 0;
    // Replaces the line kept in place.
    virtual void Show(const std::string& text) = 0;
    // Ends the line kept in place with a line feed, leaving it on screen.
    virtual void End() = 0;
    // One plain console line.
    virtual void Line(const std::string& text) = 0;
};

// The console logger's output, or null when the process has no console logger.
ProgressOutput* ConsoleProgressOutput();

// Period of the plain lines, and of the redraws of the line kept in place.
inline constexpr std::chrono::seconds kProgressLineInterval{30};
inline constexpr std::chrono::milliseconds kProgressRedrawInterval{500};
// The environment variable that shortens the period of the plain lines (whole seconds, at least
// 1), for tests that should not wait half a minute.
inline constexpr const char* kProgressIntervalEnv = "ORV_PROGRESS_INTERVAL_SECONDS";
// kProgressLineInterval, or the value of kProgressIntervalEnv when that is a positive integer.
std::chrono::nanoseconds ProgressLineInterval();

class ConsoleProgress {
public:
    ConsoleProgress(std::string fileName, ProgressOutput& out, Clock& clock = RealClock::Instance(),
                    std::chrono::nanoseconds lineInterval = ProgressLineInterval());

    // One transfer status of the storage library; safe to call from several threads.
    void OnStatus(const kiv::DataTransferStatus& status);
    // The attempt is over, done or not: a line still kept in place is ended. Later statuses are
    // ignored.
    void Finish();

private:
    void emit(bool final);

    std::string fileName_;
    ProgressOutput& out_;
    Clock& clock_;
    std::chrono::nanoseconds lineInterval_;
    std::mutex mu_;
    ProgressMeter meter_;
    Clock::time_point lastEmit_{};
    bool shown_ = false;  // a line is kept in place
    bool finished_ = false;
};

}  // namespace orv
