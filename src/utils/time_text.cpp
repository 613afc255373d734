/*
 * Reads civil dates and times from text, writes them back, and converts them to second counts.
 * ReadCivilTime is the one reader: a caller describes its spelling in a form, and small helpers
 * advance one shared position through the text until it is used up. The fields it returns go to
 * CivilSeconds, which counts without a zone, or in ParseDateTime to mktime, which applies the
 * local one. RotationStamp writes the text that ReadRotationStamp reads, so the two must keep the
 * same separators.
 */
#include "utils/time_text.h"

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "platform/time.h"
#include "utils/log_util.h"

namespace orv {

namespace {

// Reads between minN and maxN digits at pos.
bool readDigits(std::string_view s, size_t& pos, size_t minN, size_t maxN, int& value) {
    size_t n = 0;
    value = 0;
    // The maxN stop also bounds the value: callers ask for four digits at most, so the int cannot
    // overflow. A further digit stays unread and makes the next separator check fail.
    while (pos + n < s.size() && n < maxN && s[pos + n] >= '0' && s[pos + n] <= '9') {
        value = value * 10 + (s[pos + n] - '0');
        ++n;
    }
    if (n < minN) return false;
    pos += n;
    return true;
}

bool expectOneOf(std::string_view s, size_t& pos, std::string_view chars) {
    if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs m from 1 to 12, since m - 1 indexes the table. February 2000 has 29 days (divisible by
    // 400), February 1900 has 28.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// The fraction's digits as microseconds (digits past the sixth are read and dropped).
bool readFraction(std::string_view s, size_t& pos, size_t minN, size_t maxN, int64_t& micros) {
    size_t n = 0;
    int64_t scale = 100000;
    micros = 0;
    // The scale starts at a tenth of a second in microseconds, so "5" gives 500000 and "123" gives
    // 123000. After six digits the scale is 0, and the rest only move the position.
    while (pos < s.size() && n < maxN && s[pos] >= '0' && s[pos] <= '9') {
        if (scale > 0) {
            micros += (s[pos] - '0') * scale;
            scale /= 10;
        }
        ++pos;
        ++n;
    }
    return n >= minN;
}

// Digits of v / 10^prec with the fraction's trailing zeros (and a bare point) left out.
std::string fracText(uint64_t v, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string out = std::to_string(v / scale);
    if (prec == 0) return out;
    // The zero padding keeps the place value: 1050 with prec 3 is whole 1 and rest 50, padded to
    // "050" and trimmed to "05", giving "1.05". Unpadded it would read "1.5".
    std::string frac = fmt::format("{:0{}d}", v % scale, prec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return out;
}

}  // namespace

std::optional<CivilTime> ReadCivilTime(std::string_view text, const CivilTextForm& form) {
    CivilTime t;
    size_t pos = 0;
    const std::string_view sep(&form.timeSeparator, 1);
    // The chain stops at the first part that does not fit, so later fields are read only from the
    // position right after a good one.
    bool ok = readDigits(text, pos, 4, 4, t.year) && expectOneOf(text, pos, "-") &&
              readDigits(text, pos, 2, 2, t.month) && expectOneOf(text, pos, "-") &&
              readDigits(text, pos, 2, 2, t.day) && expectOneOf(text, pos, form.dateTimeSeparators) &&
              readDigits(text, pos, form.oneDigitHour ? 1 : 2, 2, t.hour) && expectOneOf(text, pos, sep) &&
              readDigits(text, pos, 2, 2, t.minute) && expectOneOf(text, pos, sep) &&
              readDigits(text, pos, 2, 2, t.second);
    if (!ok) return std::nullopt;
    if (form.fraction == CivilTextForm::ExactlyMillis) {
        if (!expectOneOf(text, pos, form.fractionMarks) || !readFraction(text, pos, 3, 3, t.micros))
            return std::nullopt;
    } else if (form.fraction == CivilTextForm::Optional && pos < text.size() &&
               form.fractionMarks.find(text[pos]) != std::string_view::npos) {
        ++pos;
        if (!readFraction(text, pos, 1, std::string_view::npos, t.micros)) return std::nullopt;
    }
    // The suffix is compared with all of the remaining text, so "Z" is accepted only at the very
    // end. With "Zx" the position stays put and the next check refuses the text.
    if (!form.zoneSuffix.empty() && text.substr(pos) == form.zoneSuffix) pos = text.size();
    if (pos != text.size()) return std::nullopt;
    // The month is tested before daysIn is called, which keeps its table index in range. No lower
    // bound is needed for the time fields because readDigits takes no sign. A leap second, 60, is
    // refused.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month) || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return std::nullopt;
    return t;
}

// Counts years from March, so that a leap day is the last day of its year and shifts no month
// after it. The month must be 1 to 12.
int64_t CivilSeconds(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute, int64_t second) {
    // Days from 1970-01-01 to the civil date.
    int64_t y = year - (month <= 2);
    // Rounds down for negative years too: -1 gives era -1 and year 399 within it, where plain
    // division would give era 0 and a negative year to cast to unsigned.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01. That date
    // has y 1969, era 4, yoe 369 and doy 306, so doe is 135080, and 584388 + 135080 - 719468 is 0.
    const int64_t days = era * 146097 + static_cast<int64_t>(doe) - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t WallClockSeconds(std::chrono::system_clock::time_point t) {
    // The local fields are counted as if they were UTC, so in a zone 8 hours ahead of UTC the
    // result is 28800 more than EpochSeconds gives for the same moment.
    const std::tm tm = platform::LocalTm(std::chrono::system_clock::to_time_t(t)).tm;
    return CivilSeconds(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t EpochSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<int64_t> ServerDateSeconds(std::string_view text) {
    static constexpr CivilTextForm kServerDate{"T ", ':', false, CivilTextForm::Optional, ".", "Z"};
    auto t = ReadCivilTime(text, kServerDate);
    if (!t) return std::nullopt;
    // The fraction is dropped, so 05.999 counts as second 5.
    return CivilSeconds(t->year, static_cast<unsigned>(t->month), static_cast<unsigned>(t->day), t->hour, t->minute,
                        t->second);
}

DateTime ZeroDateTime() {
    using namespace std::chrono;
    return DateTime(duration_cast<microseconds>(sys_days(year(1) / January / 1).time_since_epoch()));
}

std::expected<DateTime, Error> ParseDateTime(std::string_view text) {
    if (text.empty()) return ZeroDateTime();
    static constexpr CivilTextForm kStartDate{" ", ':', true, CivilTextForm::Optional, ".,", {}};
    if (auto t = ReadCivilTime(text, kStartDate)) {
        std::tm tm{};
        tm.tm_year = t->year - 1900;
        tm.tm_mon = t->month - 1;
        tm.tm_mday = t->day;
        tm.tm_hour = t->hour;
        tm.tm_min = t->minute;
        tm.tm_sec = t->second;
        // A negative value makes mktime work out from the zone's rules whether daylight saving
        // time applies on that date.
        tm.tm_isdst = -1;
        // -1 is also the valid result for the second before 1970 UTC, so errno, cleared first,
        // tells that from a failure.
        errno = 0;
        const time_t secs = mktime(&tm);
        if (!(secs == static_cast<time_t>(-1) && errno != 0))
            return DateTime(std::chrono::seconds(secs) + std::chrono::microseconds(t->micros));
    }
    std::string msg =
        fmt::format("Error parsing time, time format not right:{}, right format:2006-01-02 15:04:05", text);
    LogError(msg);
    return std::unexpected(Error(msg));
}

std::string RotationStamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = system_clock::to_time_t(t);
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    const std::tm tm = platform::UtcTm(secs);
    // Hyphens separate the time fields because Windows does not allow colons in file names.
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

std::optional<std::chrono::system_clock::time_point> ReadRotationStamp(std::string_view text) {
    static constexpr CivilTextForm kStamp{"T", '-', false, CivilTextForm::ExactlyMillis, ".", {}};
    auto t = ReadCivilTime(text, kStamp);
    if (!t) return std::nullopt;
    return std::chrono::system_clock::from_time_t(
               static_cast<std::time_t>(CivilSeconds(t->year, static_cast<unsigned>(t->month),
                                                     static_cast<unsigned>(t->day), t->hour, t->minute, t->second))) +
           std::chrono::microseconds(t->micros);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    const int64_t n = d.count();
    const bool neg = n < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit the signed type.
    uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out;
    if (u == 0) return "0s";
    if (u < 1000000000ull) {
        if (u < 1000ull)
            out = fracText(u, 0) + "ns";
        else if (u < 1000000ull)
            out = fracText(u, 3) + "\u00b5s";
        else
            out = fracText(u, 6) + "ms";
    } else {
        // 90.25 s leaves 30250000000 ns after whole minutes, "30.25s", and mins is 1, giving
        // "1m30.25s". Two hours give 120 minutes and "0s", hence "2h0m0s".
        const std::string secs = fracText(u % 60000000000ull, 9) + "s";
        uint64_t mins = u / 60000000000ull;
        if (mins == 0) {
            out = secs;
        } else if (mins < 60) {
            out = fmt::format("{}m{}", mins, secs);
        } else {
            out = fmt::format("{}h{}m{}", mins / 60, mins % 60, secs);
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace orv
