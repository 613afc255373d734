/*
 * Turns the byte counts of an upload into percent, rate and time left, and renders them as one
 * console line. Update stores timed samples of the running total, and trim drops those the window
 * no longer needs. Snapshot measures the rate from a reference sample up to the present moment and
 * changes nothing. The meter has no lock, so a caller with several threads must keep these calls
 * apart.
 */
#include "upload/progress_meter.h"

#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace orv {

namespace {

// Code points of a UTF-8 text as byte ranges; a stray continuation byte stays with its lead.
std::vector<std::string_view> codePoints(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

constexpr size_t kMaxNameChars = 40;

std::string shortName(std::string_view name) {
    const auto cps = codePoints(name);
    if (cps.size() <= kMaxNameChars) return std::string(name);
    // The three dots count towards the limit: 18 leading and 19 trailing code points remain, so a
    // name of 50 becomes exactly 40. Cutting by code point never splits a UTF-8 sequence.
    constexpr size_t head = (kMaxNameChars - 3) / 2;
    constexpr size_t tail = kMaxNameChars - 3 - head;
    std::string out;
    for (size_t i = 0; i < head; ++i) out += cps[i];
    out += "...";
    for (size_t i = cps.size() - tail; i < cps.size(); ++i) out += cps[i];
    return out;
}

}  // namespace

ProgressMeter::ProgressMeter(Clock& clock, std::chrono::nanoseconds window, std::chrono::nanoseconds minSpan)
    : clock_(clock), window_(window), minSpan_(minSpan) {}

void ProgressMeter::Start(int64_t total) {
    started_ = true;
    startTime_ = clock_.Now();
    total_ = total;
}

void ProgressMeter::Update(int64_t consumed, int64_t once) {
    if (!started_) Start(total_);
    const auto now = clock_.Now();
    // The first update adds two samples. Update(5000, 1000) puts 4000 at the start time and 5000
    // at now, so only 1000 bytes enter the rate.
    if (!haveBase_) {
        // What was done before this attempt read its first byte came from earlier attempts.
        samples_.push_back({startTime_, consumed - once});
        haveBase_ = true;
    }
    done_ = consumed;
    samples_.push_back({now, consumed});
    trim(now);
}

void ProgressMeter::trim(Clock::time_point now) {
    // The second sample decides whether the first may go, so one at or before the window's start
    // survives as reference. With the start at 15 s and samples at 12, 14 and 17 s, only the one
    // at 12 goes.
    const auto windowStart = now - std::chrono::duration_cast<Clock::time_point::duration>(window_);
    while (samples_.size() >= 2 && samples_[1].t <= windowStart) samples_.pop_front();
}

ProgressSnapshot ProgressMeter::Snapshot() const {
    ProgressSnapshot s;
    s.done = done_;
    s.total = total_;
    if (total_ > 0) s.percent = done_ * 100 / total_;
    // Set ahead of the early returns, so a finished upload shows zero time left even while it has
    // no rate.
    if (total_ > 0 && done_ >= total_) s.eta = std::chrono::seconds(0);
    if (!haveBase_) return s;
    const auto now = clock_.Now();
    if (now - startTime_ < minSpan_) return s;
    // The newest sample at or before the window's start (or the oldest kept) is the reference.
    const auto windowStart = now - std::chrono::duration_cast<Clock::time_point::duration>(window_);
    // Time has moved on since trim last ran, so the reference is searched again. In a stall longer
    // than the window it reaches the last sample: the rate becomes 0 and no time left is given.
    size_t ref = 0;
    while (ref + 1 < samples_.size() && samples_[ref + 1].t <= windowStart) ++ref;
    const double secs = std::chrono::duration<double>(now - samples_[ref].t).count();
    // Guards the division when no time has passed or the clock was set back.
    if (secs <= 0) return s;
    s.rate = static_cast<double>(done_ - samples_[ref].done) / secs;
    const int64_t left = total_ > done_ ? total_ - done_ : 0;
    if (left == 0) {
        s.eta = std::chrono::seconds(0);
    } else if (*s.rate > 0) {
        // Rounded up, so 10 bytes left at 4 bytes per second give 3 s, not 2.
        s.eta = std::chrono::seconds(static_cast<int64_t>(std::ceil(static_cast<double>(left) / *s.rate)));
    }
    return s;
}

std::string FormatBytes(int64_t bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t unit = 0;
    unsigned __int128 scale = 1024;
    while (unit + 1 < std::size(kUnits) && static_cast<unsigned __int128>(bytes) >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    const auto whole = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) / scale);
    // Keeps about three digits: 9.99, 99.9, 999; values from 1000 to 1023 show four.
    const int decimals = whole < 10 ? 2 : whole < 100 ? 1 : 0;
    if (decimals == 0) return fmt::format("{} {}", whole, kUnits[unit]);
    const unsigned __int128 pow10 = decimals == 2 ? 100 : 10;
    // The product needs 128 bits, since a few EiB times 100 overflow 64. Division truncates: 1536
    // bytes give 150, shown as 1.50 KiB.
    const auto scaled = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * pow10 / scale);
    const auto p = static_cast<uint64_t>(pow10);
    // The fraction is padded with zeros to its width, so 105 prints as 1.05 and not 1.5.
    return fmt::format("{}.{:0{}d} {}", scaled / p, scaled % p, decimals, kUnits[unit]);
}

std::string FormatEta(std::optional<std::chrono::seconds> eta) {
    if (!eta) return "--";
    const int64_t s = eta->count() < 0 ? 0 : eta->count();
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m{:02d}s", s / 60, s % 60);
    return fmt::format("{}h{:02d}m{:02d}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string FormatProgressLine(std::string_view fileName, const ProgressSnapshot& s) {
    const std::string rate = s.rate ? FormatBytes(static_cast<int64_t>(*s.rate)) + "/s" : std::string("--/s");
    return fmt::format("{}  {:3d}%  {} of {}  {}  ETA {}", shortName(fileName), s.percent, FormatBytes(s.done),
                       FormatBytes(s.total), rate, FormatEta(s.eta));
}

}  // namespace orv
