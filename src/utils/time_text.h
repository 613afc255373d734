// Dates and times in text, as the agent reads and writes them, and the scales it counts them on.
//
// Wall seconds: the seconds since 1970 of a civil date and time read as if it were UTC, whatever
// zone it was taken in. The SQL Server's dates, the times exchanged with the control service and
// Status's "now" are compared on this scale. Epoch seconds: the seconds since 1970 of a point in
// time (UTC), the scale of the agent's own records.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orv {

// Points in time of the start parameters. Microsecond resolution reaches back to year 1, the
// value an empty date text stands for.
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The fields of a civil date and time, without a zone.
struct CivilTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    int64_t micros = 0;  // the fraction of the second, when the text had one
};

// How a civil date and time is spelled: "YYYY-MM-DD", one of `dateTimeSeparators`, then hours,
// minutes and seconds separated by `timeSeparator`; a fraction of the second may follow after one
// of `fractionMarks`. Fields are digits only, of fixed widths (the hour may have one digit when
// allowed). The whole text must be read.
struct CivilTextForm {
    std::string_view dateTimeSeparators = "T";
    char timeSeparator = ':';
    bool oneDigitHour = false;
    enum Fraction { None, Optional, ExactlyMillis } fraction = None;
    std::string_view fractionMarks = ".";
    std::string_view zoneSuffix = {};  // an optional zone letter that may end the text
};

// The fields a text of the form names; none when it is not one or names no valid date and time.
std::optional<CivilTime> ReadCivilTime(std::string_view text, const CivilTextForm& form);

// The wall seconds of civil fields (proleptic Gregorian calendar).
int64_t CivilSeconds(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute, int64_t second);
// The wall seconds of the local wall-clock time of `t`.
int64_t WallClockSeconds(std::chrono::system_clock::time_point t);
// The epoch seconds of `t`.
int64_t EpochSeconds(std::chrono::system_clock::time_point t);

// A SQL Server date of the local table or the manifest ("2025-04-02T14:44:05.123Z"; a space may
// stand for the T, the fraction and the Z may be left out) in wall seconds; none when the text is
// empty or not such a date.
std::optional<int64_t> ServerDateSeconds(std::string_view text);

// Reads "2006-01-02 15:04:05" (hours may have one digit, a fraction may follow the seconds) in
// the local time zone; the empty text is year 1, January 1, midnight UTC.
std::expected<DateTime, Error> ParseDateTime(std::string_view text);
// The zero point in time that an empty date text gives.
DateTime ZeroDateTime();

// The UTC time stamp of rotated log names, "2025-04-02T06-44-05.123", and back; none when the
// text is not one.
std::string RotationStamp(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ReadRotationStamp(std::string_view text);

// A duration with unit letters: "1m30.25s", "2h0m0s", "350ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orv
