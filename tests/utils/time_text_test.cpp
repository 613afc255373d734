// The server's dates and the rotated logs' stamps read from text: what is read and what is refused.
#include "utils/time_text.h"

#include <gtest/gtest.h>

#include "scoped_tz.h"

namespace {

using orv::ServerDateSeconds;

// The date's digits are taken as they stand: a trailing Z is allowed but changes nothing, and a
// fraction is dropped. One second before 1970 gives -1, so a refusal has to be an empty result and
// not a negative number. Refused are missing seconds, a point without digits, a numeric offset,
// trailing text and dates that do not exist.
TEST(TimeText, ServerDatesAreReadOnTheWallScale) {
    constexpr int64_t k = 1743605045;  // 2025-04-02 14:44:05 read as UTC
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"2025-04-02T14:44:05", k},
        {"2025-04-02T14:44:05Z", k},
        {"2025-04-02T14:44:05.123Z", k},
        {"2025-04-02 14:44:05.1234567", k},
        {"2024-02-29T00:00:00", 1709164800},
        {"1969-12-31T23:59:59", -1},
        {"", std::nullopt},
        {"2025-04-02", std::nullopt},
        {"2025-04-02T14:44", std::nullopt},
        {"2025-04-02T14:44:05.", std::nullopt},
        {"2025-04-02T14:44:05.Z", std::nullopt},
        {"2025-02-30T14:44:05Z", std::nullopt},
        {"2025/04/02T14:44:05Z", std::nullopt},
        {"2025-04-02T14:44:05+08:00", std::nullopt},
        {"2025-04-02T14:44:05Z ", std::nullopt},
        {"2025-02-29T14:44:05", std::nullopt},
        {"2025-13-02T14:44:05", std::nullopt},
        {"2025-04-02T24:00:00", std::nullopt},
        {"2025-4-02T14:44:05", std::nullopt},
        {"2025-04-02X14:44:05", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(ServerDateSeconds(text), seconds) << text;
}

// The local wall clock, whatever the zone, lands on the same scale as the server's dates.
TEST(TimeText, TheWallClockIsReadInTheLocalZone) {
    const auto t = std::chrono::system_clock::from_time_t(1743605045);  // 14:44:05 UTC
    for (const auto& [zone, wall] :
         {std::pair{"UTC0", 1743605045}, {"CST-8", 1743605045 + 8 * 3600}, {"EST5", 1743605045 - 5 * 3600}}) {
        // The zone must stay set for both calls: the wall clock moves with it, by +28800 seconds
        // for "CST-8" and -18000 for "EST5", while the epoch seconds do not.
        testsupport::ScopedTz tz(zone);
        EXPECT_EQ(orv::WallClockSeconds(t), wall) << zone;
        EXPECT_EQ(orv::EpochSeconds(t), 1743605045) << zone;
    }
}

TEST(TimeText, RotationStampsRoundTripAndStrangersAreRefused) {
    // The instant has no part finer than a millisecond, so reading the stamp back gives exactly
    // the same time; 7 ms also shows the padding to "007".
    const auto t = std::chrono::system_clock::from_time_t(1743576245) + std::chrono::milliseconds(7);
    EXPECT_EQ(orv::RotationStamp(t), "2025-04-02T06-44-05.007");
    EXPECT_EQ(orv::ReadRotationStamp("2025-04-02T06-44-05.007"), t);
    // The form is strict: three digits of milliseconds, dashes within the time, a T between the
    // parts and a real date.
    for (const char* text : {"2025-04-02T06:44:05.007", "2025-04-02T06-44-05", "2025-04-02T06-44-05.07",
                             "2025-04-02T06-44-05.0071", "2025-04-32T06-44-05.007", "2025-04-02 06-44-05.007"})
        EXPECT_FALSE(orv::ReadRotationStamp(text)) << text;
}

}  // namespace
