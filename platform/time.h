#pragma once

#include <ctime>

namespace platform {

// Calendar fields of a point in time in UTC.
std::tm UtcTm(std::time_t t);

// Calendar fields of a point in time in the process's local time zone, with that zone's offset
// from UTC at that moment (daylight saving time included).
struct LocalTime {
    std::tm tm;
    long utcOffsetSeconds;  // east of UTC positive
};
LocalTime LocalTm(std::time_t t);

// The point in time that UTC calendar fields name. Fields out of their range carry over as the
// C library's mktime carries them (February 30 is March 1 or 2); tm_wday, tm_yday and tm_isdst
// are ignored.
std::time_t TimeFromUtcTm(const std::tm& tm);

}  // namespace platform
