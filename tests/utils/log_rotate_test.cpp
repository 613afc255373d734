/*
 * Checks a size-limited log file on real files in temporary directories: when a write moves the
 * full file aside, what the moved file is called, and which old files are then deleted. A write
 * that would pass the maximum first renames the active file with a UTC stamp and then starts a new
 * one. The same naming function seeds old files for the cleanup tests, so names and cleanup have
 * to agree on the stamp's form. Cleanup after a rotation runs in the background, so its result is
 * polled for, while a direct cleanup call is checked at once.
 */
#include "utils/log_rotate.h"

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scoped_tz.h"
#include "temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Returns whatever lies in the directory besides the active log, so a stray file would be counted
// too. Directory iteration has no defined order; sorting makes the result repeatable.
std::vector<std::string> rotatedNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n != "orvBackupAgent.log") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits for the background cleanup to bring the directory to `expected` rotated files.
// The UTC stamp of a rotated file's name ("2025-04-02T06-44-05.123"), computed from the calendar.
std::string utcStamp(system_clock::time_point t) {
    using namespace std::chrono;
    // Cutting to whole milliseconds first makes the subseconds below come out as milliseconds. The
    // time is then split into a day and the rest: 06:44:05.123 on 2 April gives that date plus 6
    // h, 44 min, 5 s and 123 ms.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day ymd(day);
    const hh_mm_ss hms(ms - day);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Polls 250 times with 20 ms between, so it gives up after about 5 seconds. It returns at the
// first match, which does not show that the count stays there.
bool waitForRotatedCount(const fs::path& dir, size_t expected) {
    for (int i = 0; i < 250; ++i) {
        if (rotatedNames(dir).size() == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(RotatingFileTest, AppendsToAnExistingFileThatHasRoom) {
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    const std::string existing(5 * 1024 * 1024, 'a');
    WriteFile(path, existing);
    RotatingFile file(RotationOptions{path});
    // Write returns an error or nothing, so a false result is success.
    ASSERT_FALSE(file.Write("line\n"));
    EXPECT_EQ(fs::file_size(path), existing.size() + 5);
    EXPECT_TRUE(rotatedNames(dir.path()).empty());
}

TEST(RotatingFileTest, LineThatWouldPassTheMaximumRotatesFirst) {
    // Eight hours east of UTC, so that a stamp in local time would be 8 hours off.
    testsupport::ScopedTz tz("CST-8");
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    constexpr std::uint64_t kMax = 20ull * 1024 * 1024;
    // A sparse file a few bytes short of the maximum.
    WriteFile(path, "");
    // The size becomes 20971516 bytes, and the four bytes of "abc\n" bring it to exactly 20971520.
    // The maximum is inclusive: reaching it does not rotate, only passing it does.
    fs::resize_file(path, kMax - 4);
    RotatingFile file(RotationOptions{path});
    ASSERT_FALSE(file.Write("abc\n"));  // fits exactly
    EXPECT_EQ(fs::file_size(path), kMax);
    EXPECT_TRUE(rotatedNames(dir.path()).empty());

    // The rotation happens between these two readings. Their stamps are cut to milliseconds, so
    // the bounds below must allow equality for a rotation within the same millisecond.
    const auto before = system_clock::now();
    ASSERT_FALSE(file.Write("next\n"));
    const auto after = system_clock::now();
    EXPECT_EQ(ReadFile(path), "next\n");
    const auto names = rotatedNames(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(orvBackupAgent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
        << names[0];
    EXPECT_EQ(fs::file_size(dir / names[0]), kMax);
    // The stamp is the UTC time of the rotation. Stamps have a fixed width, so their text order
    // is their time order.
    EXPECT_GE(names[0], "orvBackupAgent-" + utcStamp(before) + ".log");
    EXPECT_LE(names[0], "orvBackupAgent-" + utcStamp(after) + ".log");
}

TEST(RotatedLogNameTest, StampIsTheUtcTimeWhateverTheLocalZone) {
    using namespace std::chrono;
    testsupport::ScopedTz tz("CST-8");
    // The directory is there to show that the function returns a bare file name; callers join it
    // to the directory themselves.
    const fs::path active = fs::path("logs") / "orvBackupAgent.log";
    struct Case {
        system_clock::time_point t;
        const char* name;
    };
    const Case cases[] = {
        // 14:44:05.123 in the local zone.
        {sys_days(2025y / April / 2) + 6h + 44min + 5s + 123ms, "orvBackupAgent-2025-04-02T06-44-05.123.log"},
        // Already the next year in the local zone.
        {sys_days(2024y / December / 31) + 20h + 7ms, "orvBackupAgent-2024-12-31T20-00-00.007.log"},
    };
    for (const Case& c : cases) EXPECT_EQ(RotatedLogName(active, c.t), c.name);
}

TEST(RotatingFileTest, StartsWithRotationWhenTheExistingFileIsFull) {
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    WriteFile(path, std::string(100, 'a'));
    // The 100 bytes already in the file count towards the limit of 100, so the very first write of
    // 2 bytes has to rotate.
    RotatingFile file(RotationOptions{path, 100});
    ASSERT_FALSE(file.Write("x\n"));
    EXPECT_EQ(ReadFile(path), "x\n");
    EXPECT_EQ(rotatedNames(dir.path()).size(), 1u);
}

TEST(RotatingFileTest, LineLargerThanTheMaximumIsNotWritten) {
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    RotatingFile file(RotationOptions{path, 10});
    ASSERT_FALSE(file.Write("short\n"));
    // Eleven bytes cannot fit even into an empty file of at most 10, so rotating would not help.
    // The write reports an error and leaves the active file as it was.
    EXPECT_TRUE(file.Write(std::string(11, 'z')).has_value());
    EXPECT_EQ(ReadFile(path), "short\n");
    EXPECT_TRUE(rotatedNames(dir.path()).empty());
}

TEST(RotatingFileTest, RotationRemovesTheOldestBeyondThirty) {
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    const auto now = system_clock::now();
    std::set<std::string> seeded;
    // Thirty files, one hour apart, fill the allowance exactly; the one from 30 hours ago is the
    // oldest.
    for (int i = 1; i <= 30; ++i) {
        const std::string name = RotatedLogName(path, now - std::chrono::hours(i));
        WriteFile(dir / name, "old\n");
        seeded.insert(name);
    }
    const std::string oldest = RotatedLogName(path, now - std::chrono::hours(30));
    WriteFile(path, std::string(50, 'a'));
    RotatingFile file(RotationOptions{path, 60});
    // 50 + 20 bytes pass the limit of 60.
    ASSERT_FALSE(file.Write(std::string(20, 'b')));  // rotates: 31 rotated files, then cleanup
    ASSERT_TRUE(waitForRotatedCount(dir.path(), 30));
    const auto names = rotatedNames(dir.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), oldest), 0);
    // The file from 29 hours ago is next in age, so its survival shows that cleanup stopped after
    // the single oldest.
    EXPECT_TRUE(fs::exists(dir / RotatedLogName(path, now - std::chrono::hours(29))));
    EXPECT_TRUE(fs::exists(path));
}

TEST(RotatingFileTest, CleanupByAgeAndCount) {
    TempDir dir;
    const auto path = dir / "orvBackupAgent.log";
    const auto now = system_clock::now();
    WriteFile(path, "active\n");
    WriteFile(dir / RotatedLogName(path, now - std::chrono::hours(24 * 31)), "too old\n");
    WriteFile(dir / RotatedLogName(path, now - std::chrono::hours(24 * 29)), "recent\n");
    // These two names carry no readable stamp. Cleanup leaves such files alone, and they do not
    // count towards the limit.
    WriteFile(dir / "orvBackupAgent-notastamp.log", "other\n");
    WriteFile(dir / "unrelated.txt", "other\n");
    // Only the 31-day-old file passes the 30-day limit, and the result is the number of files
    // deleted.
    EXPECT_EQ(CleanupRotatedLogs(path, 30, std::chrono::hours(24 * 30), now), 1);
    EXPECT_TRUE(fs::exists(dir / RotatedLogName(path, now - std::chrono::hours(24 * 29))));
    EXPECT_TRUE(fs::exists(dir / "orvBackupAgent-notastamp.log"));
    EXPECT_TRUE(fs::exists(path));
    // Count limit keeps the newest.
    for (int i = 0; i < 3; ++i) WriteFile(dir / RotatedLogName(path, now - std::chrono::minutes(i + 1)), "n\n");
    // Four stamped files remain: 29 days, 3, 2 and 1 minutes old. With a limit of 2, the two
    // oldest go, although the 29-day-old one is still within the age limit.
    EXPECT_EQ(CleanupRotatedLogs(path, 2, std::chrono::hours(24 * 30), now), 2);
    EXPECT_TRUE(fs::exists(dir / RotatedLogName(path, now - std::chrono::minutes(1))));
    EXPECT_TRUE(fs::exists(dir / RotatedLogName(path, now - std::chrono::minutes(2))));
}

}  // namespace
}  // namespace orv
