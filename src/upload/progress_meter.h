// The numbers of one file upload as the console shows them: percent, bytes done of the total,
// the rate over the last seconds and the time left, and their text. No output of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"

namespace orv {

struct ProgressSnapshot {
    int64_t done = 0;
    int64_t total = 0;
    int64_t percent = 0;                      // done * 100 / total, truncated; 0 for an empty total
    std::optional<double> rate;               // bytes per second; none until enough time has passed
    std::optional<std::chrono::seconds> eta;  // time left at that rate (0 when done); none without a rate
};

// Counts the bytes of one upload attempt. Bytes that were done before the attempt's first read
// (parts finished by an earlier attempt) count towards the percent but not towards the rate.
class ProgressMeter {
public:
    // The rate is taken over the last `window`, and shown only once `minSpan` of this attempt's
    // reading lies behind (before that a burst of the first reads would show as a false rate).
    explicit ProgressMeter(Clock& clock, std::chrono::nanoseconds window = std::chrono::seconds(10),
                           std::chrono::nanoseconds minSpan = std::chrono::seconds(2));

    // The upload of `total` bytes begins.
    void Start(int64_t total);
    // `consumed` bytes are done in all, `once` of them read since the previous update.
    void Update(int64_t consumed, int64_t once);
    bool Started() const { return started_; }
    ProgressSnapshot Snapshot() const;

private:
    struct sample {
        Clock::time_point t;
        int64_t done;
    };
    void trim(Clock::time_point now);

    Clock& clock_;
    std::chrono::nanoseconds window_, minSpan_;
    bool started_ = false;
    bool haveBase_ = false;
    Clock::time_point startTime_{};
    int64_t total_ = 0;
    int64_t done_ = 0;
    std::deque<sample> samples_;  // the first one lies at or before the window's start
};

// Bytes in binary units, never rounded up: "512 B", "1.50 KiB", "20.0 MiB", "300 GiB".
std::string FormatBytes(int64_t bytes);
// A time left: "45s", "2m05s", "1h02m03s"; "--" when unknown.
std::string FormatEta(std::optional<std::chrono::seconds> eta);
// The console line of an upload, for example
// "db1_FULL.bak  45%  1.20 GiB of 2.67 GiB  10.0 MiB/s  ETA 2m30s" ("--/s" and "ETA --" while unknown).
// A long file name is shortened in the middle so that the line fits a narrow terminal.
std::string FormatProgressLine(std::string_view fileName, const ProgressSnapshot& s);

}  // namespace orv
