/*
 * Checks the agent's small helpers for paths, files, dates and integers. Many of them report in
 * two ways, by a result and by a line in the log, so the fixture directs the process-wide file log
 * into a temporary directory and the tests read it back. Waiting is done on a fake clock whose
 * sleep hook alters the file, which puts the change between two size readings without real delay.
 * The path and integer helpers need no files and are tested from tables.
 */
#include "utils/tool_util.h"

#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "scoped_tz.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeClock;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// GoogleTest builds a new fixture for each test, so a test starts with its own directory and sees
// only its own log lines. The log lies in that same directory, so the file names used by the tests
// must not clash with it.
class ToolUtilTest : public testing::Test {
protected:
    void SetUp() override { InitFileLog(RotationOptions{dir_ / "orvBackupAgent.log"}); }
    std::string log() { return ReadFile(dir_ / "orvBackupAgent.log"); }
    TempDir dir_;
};

TEST_F(ToolUtilTest, CheckDirectoryValid) {
    // The percent sign has to come out unchanged, which would fail if the path were used as a
    // format string.
    const std::string missing = (dir_ / "bak%d").string();
    EXPECT_EQ(CheckDirectoryValid(missing), "目录(" + missing + ")不存在");
    EXPECT_EQ(log(), "");  // not logged

    // An empty text means that the directory is usable.
    EXPECT_EQ(CheckDirectoryValid(dir_.str()), "");

    const std::string file = (dir_ / "plain.txt").string();
    WriteFile(file, "x");
    EXPECT_EQ(CheckDirectoryValid(file), "路径（" + file + ") 不是目录");
    EXPECT_NE(log().find("\terror\t路径（" + file + ") 不是目录\n"), std::string::npos) << log();
}

TEST_F(ToolUtilTest, CheckFileValid) {
    const std::string empty = (dir_ / "empty.bak").string();
    // An empty file passes: the check is about existence and kind, not size.
    WriteFile(empty, "");
    const FileCheck pass = CheckFileValid(empty);
    EXPECT_EQ(pass.message, "");
    EXPECT_EQ(pass.status, "Pass");

    const std::string missing = (dir_ / "none.trn").string();
    const FileCheck none = CheckFileValid(missing);
    EXPECT_EQ(none.message, "文件不存在, filePath:" + missing);
    EXPECT_EQ(none.status, "File Not Exist");
    // A missing file is told to the caller only, while a directory in place of a file is also
    // logged, as the check further down shows.
    EXPECT_EQ(log(), "");

    const FileCheck isDir = CheckFileValid(dir_.str());
    EXPECT_EQ(isDir.message, "路径（" + dir_.str() + ") 不是文件，是一个目录");
    EXPECT_EQ(isDir.status, "File is dir");
    EXPECT_NE(log().find(isDir.message), std::string::npos);
}

// A name longer than the system allows cannot be asked about at all.
TEST_F(ToolUtilTest, CheckFileValidOfANameTheSystemRefuses) {
    // With 5000 letters the query itself fails, which is kept apart from "File Not Exist". Only
    // the start of the message is compared, as the rest may differ between systems.
    const FileCheck broken = CheckFileValid(dir_.str() + "/" + std::string(5000, 'n'));
    EXPECT_EQ(broken.status, "unknown reason");
    EXPECT_EQ(broken.message.rfind("获取文件信息失败：", 0), 0u) << broken.message;
}

TEST_F(ToolUtilTest, CheckFileSizeChanged) {
    const std::string path = (dir_ / "growing.bak").string();
    WriteFile(path, "abc");

    FakeClock still{Clock::time_point{}};
    auto [changed, err] = CheckFileSizeChanged(path, still);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(err);
    // The two size readings are 2 seconds apart, and the fake clock counts the wait instead of
    // spending it.
    EXPECT_EQ(still.Slept(), std::chrono::seconds(2));

    FakeClock grows{Clock::time_point{}};
    // Runs during the wait, so the first reading sees 3 bytes and the second sees 6.
    grows.OnSleep([&](std::chrono::nanoseconds) { WriteFile(path, "abcdef"); });
    std::tie(changed, err) = CheckFileSizeChanged(path, grows);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(err);

    FakeClock deletes{Clock::time_point{}};
    // The first reading succeeds and the second finds no file. The result is then "not changed"
    // together with an error, so a caller must look at the error before trusting the first value.
    deletes.OnSleep([&](std::chrono::nanoseconds) { fs::remove(path); });
    WriteFile(path, "abc");
    std::tie(changed, err) = CheckFileSizeChanged(path, deletes);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(err);

    std::tie(changed, err) = CheckFileSizeChanged((dir_ / "absent").string(), still);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(err);
}

TEST(PathHelpers, WindowsAndPosixSeparators) {
    struct Case {
        const char* path;
        char sep;
        const char* name;
    };
    // Only the given separator splits a path, so "D:/bak/x.bak" with a backslash comes back whole.
    // A path that ends in the separator has an empty name.
    const Case cases[] = {
        {"D:\\bak\\db1_LOG.trn", '\\', "db1_LOG.trn"},
        {"db1_LOG.trn", '\\', "db1_LOG.trn"},
        {"D:/bak/x.bak", '\\', "D:/bak/x.bak"},
        {"D:\\bak\\", '\\', ""},
        {"", '\\', ""},
        {"/var/bak/x.bak", '/', "x.bak"},
        {"D:\\bak\\x.bak", '/', "D:\\bak\\x.bak"},
        {"/var/bak/", '/', ""},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileName(c.path, c.sep), c.name) << c.path;

    // The separator is put in without looking at the directory's end, so "D:\bak\" gets a second
    // one.
    EXPECT_EQ(BuildFilePath("D:\\bak", "a.bak", '\\'), "D:\\bak\\a.bak");
    EXPECT_EQ(BuildFilePath("D:\\bak\\", "a.bak", '\\'), "D:\\bak\\\\a.bak");
    EXPECT_EQ(BuildFilePath("/var/bak", "a.bak", '/'), "/var/bak/a.bak");
    EXPECT_EQ(BuildFilePath("/var/bak/", "a.bak", '/'), "/var/bak//a.bak");
}

TEST_F(ToolUtilTest, RemoveFileLogsItsOutcome) {
    const std::string path = (dir_ / "x.bak").string();
    WriteFile(path, "x");
    RemoveFile(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(log().find("\tinfo\tremove backup file success, file:" + path + "\n"), std::string::npos) << log();
    // The file is already gone, and the failure goes to the log as an error; the call does not
    // throw.
    RemoveFile(path);
    EXPECT_NE(log().find("\terror\tremove backup file failed, msg:"), std::string::npos) << log();
    EXPECT_NE(log().find(", file:" + path + "\n"), std::string::npos) << log();
}

TEST_F(ToolUtilTest, ParseDateTime) {
    // Texts without a zone are read as local time: 15:34:51 here is 07:34:51 UTC.
    testsupport::ScopedTz tz("CST-8");
    struct Case {
        const char* text;
        long long epochMicros;  // in the zone above
    };
    // The hour may have one digit, and a fraction may follow a point or a comma: ",25" adds 250000
    // microseconds.
    const Case accepted[] = {
        {"2025-02-13 15:34:51", 1739432091000000LL},   {"2025-02-13 5:34:51", 1739396091000000LL},
        {"2025-02-13 15:34:51.5", 1739432091500000LL}, {"2025-02-13 15:34:51,25", 1739432091250000LL},
        {"2024-02-29 00:00:00", 1709136000000000LL},
    };
    for (const Case& c : accepted) {
        auto t = ParseDateTime(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->time_since_epoch().count(), c.epochMicros) << c.text;
    }
    // Empty text is no error but gives a fixed zero time, so callers have to compare with
    // ZeroDateTime to notice a missing date.
    auto zero = ParseDateTime("");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, ZeroDateTime());
    EXPECT_EQ(ZeroDateTime().time_since_epoch(), std::chrono::seconds(-62135596800LL));

    // Unlike the hour, the month needs two digits and the year four. Hour 24, dates that do not
    // exist, a point without digits and a trailing blank are refused too.
    const char* rejected[] = {"2025-2-13 15:34:51",   "2025-02-30 10:00:00", "2025-02-13T15:34:51",
                              "2025-02-13 15:34",     "2025-02-13 24:00:00", "2025-02-13 15:34:51 ",
                              "2025-02-13 15:34:51.", "2023-02-29 10:00:00", "25-02-13 15:34:51"};
    for (const char* text : rejected) {
        auto t = ParseDateTime(text);
        ASSERT_FALSE(t) << text;
        // The same text goes into the returned error and the log, with the input quoted unchanged.
        const std::string msg =
            std::string("Error parsing time, time format not right:") + text + ", right format:2006-01-02 15:04:05";
        EXPECT_EQ(t.error().Message(), msg);
        EXPECT_NE(log().find("\terror\t" + msg + "\n"), std::string::npos);
    }
}

// Accepts one optional sign followed by decimal digits, leading zeros included, within the signed
// 64-bit range: 9223372036854775807 passes and one more is refused. Blanks are not trimmed.
TEST(IsIntegerTest, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"20", true},
        {"+20", true},
        {"-5", true},
        {"007", true},
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"9223372036854775808", false},
        {"", false},
        {"1.5", false},
        {"0x10", false},
        {"20 ", false},
        {" 20", false},
        {"+", false},
        {"-", false},
        {"+-1", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(IsInteger(text), ok) << '"' << text << '"';
}

}  // namespace
}  // namespace orv
