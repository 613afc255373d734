#include "platform/time.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_tz.h"

namespace {

struct Fields {
    int year, mon, mday, hour, min, sec;
};

std::tm tmOf(const Fields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.mon - 1;
    tm.tm_mday = f.mday;
    tm.tm_hour = f.hour;
    tm.tm_min = f.min;
    tm.tm_sec = f.sec;
    return tm;
}

std::string text(const std::tm& tm) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// UTC conversions must not depend on the local zone: run them in one with daylight saving time.
TEST(PlatformTime, UtcFieldsAndBackForKnownMoments) {
    testsupport::ScopedTz tz("Europe/Berlin");
    struct Case {
        std::time_t t;
        Fields f;
        int wday, yday;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}, 4, 0},
        {951782400, {2000, 2, 29, 0, 0, 0}, 2, 59},      // leap day of a year divisible by 400
        {1709251199, {2024, 2, 29, 23, 59, 59}, 4, 59},  // last second of a leap day
        {1711846800, {2024, 3, 31, 1, 0, 0}, 0, 90},     // the hour the local clocks skip
        {4107542400, {2100, 3, 1, 0, 0, 0}, 1, 59},      // 2100 has no February 29
    };
    for (const auto& c : cases) {
        const std::tm tm = platform::UtcTm(c.t);
        EXPECT_EQ(text(tm), text(tmOf(c.f))) << c.t;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
        EXPECT_EQ(platform::TimeFromUtcTm(tmOf(c.f)), c.t) << text(tmOf(c.f));
    }
}

TEST(PlatformTime, FieldsOutOfRangeCarryOver) {
    struct Case {
        Fields f;
        Fields normal;
    };
    const Case cases[] = {
        {{2023, 2, 29, 12, 0, 0}, {2023, 3, 1, 12, 0, 0}},
        {{2100, 2, 29, 0, 0, 0}, {2100, 3, 1, 0, 0, 0}},
        {{2024, 4, 31, 0, 0, 0}, {2024, 5, 1, 0, 0, 0}},
        {{2024, 12, 31, 23, 59, 60}, {2025, 1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::TimeFromUtcTm(tmOf(c.f)), platform::TimeFromUtcTm(tmOf(c.normal))) << text(tmOf(c.f));
}

TEST(PlatformTime, UtcRoundTripEveryHourAcrossALeapYearWithLocalDst) {
    testsupport::ScopedTz tz("Europe/Berlin");
    const std::time_t from = 1703980800;  // 2023-12-31T00:00:00Z
    const std::time_t to = 1735776000;    // 2025-01-02T00:00:00Z
    for (std::time_t t = from; t <= to; t += 3600 + 1) {
        ASSERT_EQ(platform::TimeFromUtcTm(platform::UtcTm(t)), t) << t;
    }
}

// Local fields and the zone's offset at daylight-saving switches, in zones east and west of UTC,
// on both hemispheres and with half-hour offsets.
TEST(PlatformTime, LocalFieldsAndOffsetAtSwitches) {
    struct Case {
        const char* zone;
        std::time_t t;
        const char* local;
        long offset;
        bool dst;
    };
    const Case cases[] = {
        {"UTC", 1709208000, "2024-02-29 12:00:00", 0, false},
        {"Europe/Berlin", 1711846799, "2024-03-31 01:59:59", 3600, false},
        {"Europe/Berlin", 1711846800, "2024-03-31 03:00:00", 7200, true},
        {"Europe/Berlin", 1729990799, "2024-10-27 02:59:59", 7200, true},
        {"Europe/Berlin", 1729990800, "2024-10-27 02:00:00", 3600, false},
        {"Australia/Adelaide", 1712420999, "2024-04-07 02:59:59", 37800, true},
        {"Australia/Adelaide", 1712421000, "2024-04-07 02:00:00", 34200, false},
        {"America/St_Johns", 1710048599, "2024-03-10 01:59:59", -12600, false},
        {"America/St_Johns", 1710048600, "2024-03-10 03:00:00", -9000, true},
    };
    int checked = 0;
    for (const auto& c : cases) {
        testsupport::ScopedTz tz(c.zone);
        if (!tz.active()) continue;  // Windows: that zone's cases run in a process started in it
        ++checked;
        const platform::LocalTime lt = platform::LocalTm(c.t);
        EXPECT_EQ(text(lt.tm), c.local) << c.zone << " " << c.t;
        EXPECT_EQ(lt.utcOffsetSeconds, c.offset) << c.zone << " " << c.t;
        EXPECT_EQ(lt.tm.tm_isdst > 0, c.dst) << c.zone << " " << c.t;
        // The local fields read as UTC are the moment shifted by the offset.
        EXPECT_EQ(platform::TimeFromUtcTm(lt.tm) - c.t, lt.utcOffsetSeconds) << c.zone << " " << c.t;
    }
    if (checked == 0) GTEST_SKIP() << "none of these zones can be set in this process; run it with TZ=<zone>";
}

}  // namespace
