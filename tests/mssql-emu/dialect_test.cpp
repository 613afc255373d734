/*
 * Checks the emulator's SQL dialect helpers by calling them directly, with no server process and
 * no network. Most tests are tables of inputs and expected results walked by one loop, which puts
 * the input into the failure message, so a new case is usually one more row. The helpers report
 * failure in different ways, through an empty optional, an error number or an error value, and
 * those paths are checked beside the successful ones. The drive path test is the one that touches
 * the disk, inside a temporary directory.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "device_path.h"
#include "tds.h"
#include "temp_dir.h"
#include "tsql.h"

namespace {

struct LikeCase {
    const char* text;
    const char* pattern;
    bool match;
};

// In the longer patterns "[[]" stands for a literal opening bracket and "[_]" for a literal
// underscore, while a "]" outside a class stands for itself. So "db[_]1" accepts db_1, refuses
// dbx1 because x is not an underscore, and refuses db1 because no character is left for the class.
TEST(TsqlLike, PatternsMatchLikeTheServer) {
    const LikeCase cases[] = {
        {"BACKUP DATABASE [db_1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", true},
        {"BACKUP DATABASE [dbx1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"BACKUP DATABASE [db1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"backup database [DB_1] to disk = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", true},  // case-insensitive
        {"BACKUP DATABASE [a%b]", "BACKUP DATABASE %[[]a[%]b%]%", true},
        {"BACKUP DATABASE [axb]", "BACKUP DATABASE %[[]a[%]b%]%", false},
        {"BACKUP LOG [db_1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"abc", "a_c", true},
        {"ac", "a_c", false},
        {"db7", "db[0-9]", true},
        {"dbx", "db[0-9]", false},
        {"dbx", "db[^0-9]", true},
        {"", "%", true},
        {"a]b", "a]b", true},
        {"abc", "[abc", false},  // an unclosed class matches nothing
        {"xaaab", "%a%b", true},
        {"xaaac", "%a%b", false},
        {"Ünïcode", "ünï%", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emu::TsqlLike(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
    }
    // With '!' as the escape character, "!%" is a literal percent sign. The last % is still a
    // wildcard only if it is not escaped, and here there is none, so "50x off" must fail where an
    // unescaped % would have let it through.
    EXPECT_TRUE(emu::TsqlLike("50% off", "50!% off", '!'));
    EXPECT_FALSE(emu::TsqlLike("50x off", "50!% off", '!'));
}

// A converted value comes back in one fixed form with three fraction digits: ".5" becomes ".500",
// a missing time becomes midnight, and an empty string becomes the first day of 1900. Calendar
// rules count, so 29 February passes in 2024 and fails in 2025.
TEST(TsqlDateTime, LiteralsConvertOrFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-04-02 14:44:05", "2025-04-02 14:44:05.000"},
        {"2025-04-02T14:44:05.5", "2025-04-02 14:44:05.500"},
        {"2025-04-02", "2025-04-02 00:00:00.000"},
        {"20250402", "2025-04-02 00:00:00.000"},
        {"2025-4-2 9:05", "2025-04-02 09:05:00.000"},
        {"", "1900-01-01 00:00:00.000"},
        {"2024-02-29", "2024-02-29 00:00:00.000"},
        {"2025-02-29", nullptr},
        {"2025-13-01", nullptr},
        {"yesterday", nullptr},
        {"2025-04-02 25:00:00", nullptr},
    };
    for (auto [in, want] : cases) {
        auto got = emu::ParseTsqlDateTime(in);
        if (want) {
            // ASSERT leaves the test here, because the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << in;
            EXPECT_EQ(*got, want) << in;
        } else {
            EXPECT_FALSE(got.has_value()) << in;
        }
    }
}

// In a separated date that starts with the year, the session format only decides the order of the
// other two fields. Under dmy, "2025-02-12" is day 2 of month 12, hence 2 December. Error 241
// means the text is no date at all; 242 means it has the shape of a date but is out of range, as
// with 1700, which lies before the datetime type begins in 1753.
TEST(TsqlDateTime, YearFirstDatesFollowTheSessionsDateFormatExceptIsoForm) {
    struct Case {
        const char* text;
        const char* format;
        const char* want;  // nullptr: fails with error
        int error;
    };
    const Case cases[] = {
        {"2025-02-13 15:34:51", "mdy", "2025-02-13 15:34:51.000", 0},
        {"2025-02-13 15:34:51", "dmy", nullptr, 242},  // year-day-month: month 13
        {"2025-02-13", "dmy", nullptr, 242},
        {"2025/02/13", "ydm", nullptr, 242},
        {"2025-02-12 15:34:51", "dmy", "2025-12-02 15:34:51.000", 0},  // silently another day
        {"2025-02-13T15:34:51", "dmy", "2025-02-13 15:34:51.000", 0},
        {"2025-02-13T15:34:51.5", "dym", "2025-02-13 15:34:51.500", 0},
        {"20250213", "dmy", "2025-02-13 00:00:00.000", 0},  // unseparated: always year-month-day
        {"2025-02-13", "ymd", "2025-02-13 00:00:00.000", 0},
        {"2025-02-13", "myd", "2025-02-13 00:00:00.000", 0},
        {"2025-02-30", "mdy", nullptr, 242},
        {"1700-01-01", "mdy", nullptr, 242},
        {"not a date", "dmy", nullptr, 241},
        {"", "dmy", "1900-01-01 00:00:00.000", 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a failed conversion that leaves the number unset
        // does not pass for 241 or 242.
        int error = -1;
        auto got = emu::ConvertTsqlDateTime(c.text, c.format, &error);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.text << " under " << c.format << ": error " << error;
            EXPECT_EQ(*got, c.want) << c.text << " under " << c.format;
        } else {
            // The streamed *got is evaluated only when the expectation fails, which is just when
            // the optional holds a value.
            EXPECT_FALSE(got.has_value()) << c.text << " under " << c.format << " gave " << *got;
            EXPECT_EQ(error, c.error) << c.text << " under " << c.format;
        }
    }
}

TEST(CodePage, CharactersOutsideCodePage1252BecomeQuestionMarks) {
    const std::pair<const char*, const char*> cases[] = {
        {"db1", "db1"},    {"café_Ø€", "café_Ø€"},              // Latin-1 and the euro sign are in the code page
        {"数据库", "???"}, {"x数y", "x?y"},        {"Ā", "?"},  // Latin Extended-A: outside
        {"a😀b", "a??b"},                                        // one mark per UTF-16 unit
    };
    for (auto [in, want] : cases) EXPECT_EQ(emu::ToCodePage(in, 1252), want) << in;
    // 65001 is the Windows number for UTF-8, which can hold every character, so the text must come
    // back unchanged.
    EXPECT_EQ(emu::ToCodePage("数据库", 65001), "数据库");
}

// DateAdd clips to the last day of a shorter month, so 31 January plus one month is 28 February.
// DateDiff counts the boundaries crossed and not the time elapsed: one millisecond over New Year
// is 1 year, and 14:44:05.500 to 14:50:00 is 355 seconds although 354.5 have passed.
TEST(TsqlDateTime, DateAddAndDateDiffCountLikeTheServer) {
    struct AddCase {
        const char* part;
        int64_t n;
        const char* from;
        const char* want;
    } adds[] = {
        {"day", -1, "2025-03-01 10:00:00.000", "2025-02-28 10:00:00.000"},
        {"month", 1, "2025-01-31 00:00:00.000", "2025-02-28 00:00:00.000"},
        {"yy", 1, "2024-02-29 12:00:00.000", "2025-02-28 12:00:00.000"},
        {"mi", 90, "2025-04-02 23:00:00.000", "2025-04-03 00:30:00.000"},
        {"ms", -1, "2025-01-01 00:00:00.000", "2024-12-31 23:59:59.999"},
    };
    // A conversion that yields nothing turns into "?", which matches no expected text, so it shows
    // up as an ordinary mismatch.
    for (const auto& c : adds)
        EXPECT_EQ(emu::DateAdd(c.part, c.n, c.from).value_or("?"), c.want) << c.part << " " << c.from;
    struct DiffCase {
        const char* part;
        const char* from;
        const char* to;
        int64_t want;
    } diffs[] = {
        {"year", "2024-12-31 23:59:59.999", "2025-01-01 00:00:00.000", 1},
        {"day", "2025-04-02 23:59:00", "2025-04-03 00:01:00", 1},
        {"second", "2025-04-02 14:44:05.500", "2025-04-02 14:50:00", 355},
        {"hour", "2025-04-03 00:00:00", "2025-04-02 22:30:00", -2},
        {"week", "2025-04-05", "2025-04-06", 1},  // Saturday to Sunday
    };
    for (const auto& c : diffs)
        EXPECT_EQ(emu::DateDiff(c.part, c.from, c.to).value_or(-999), c.want) << c.part << " " << c.from;
    EXPECT_FALSE(emu::DateAdd("fortnight", 1, "2025-01-01").has_value());
}

TEST(TsqlCompare, CaseAndTrailingSpacesIgnored) {
    EXPECT_EQ(emu::TsqlCompare("DB1", "db1  "), 0);
    // Byte order would put "B" (66) before "a" (97); the expected order holds only when case is
    // ignored.
    EXPECT_LT(emu::TsqlCompare("a", "B"), 0);
    EXPECT_NE(emu::TsqlCompare(" db1", "db1"), 0);
}

TEST(Tokenize, QuotedNamesAndLiterals) {
    std::vector<emu::Token> t;
    // Tokenize returns an error, so a false result means success. The ten tokens are BACKUP,
    // DATABASE, the name, TO, DISK, =, the path, the semicolon, SELECT and 1; the comment up to
    // the line end gives none. The indexes 2 and 6 below rest on this count.
    ASSERT_FALSE(emu::Tokenize("BACKUP DATABASE [a]]b] TO DISK = N'c:\\x''y.bak' -- note\n;SELECT 1", &t));
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[2].kind, emu::Token::QuotedIdent);
    EXPECT_EQ(t[2].text, "a]b");
    EXPECT_EQ(t[6].kind, emu::Token::String);
    EXPECT_EQ(t[6].text, "c:\\x'y.bak");
    EXPECT_TRUE(t[6].national);
    EXPECT_EQ(emu::SplitStatements(t).size(), 2u);
    std::vector<emu::Token> plain;
    // A lower-case n before the quote marks a national literal just as N does.
    ASSERT_FALSE(emu::Tokenize("SELECT 'x', n'y'", &plain));
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_FALSE(plain[1].national);
    EXPECT_TRUE(plain[3].national);
    std::vector<emu::Token> bad;
    // A literal that is still open at the end of the text must give an error.
    EXPECT_TRUE(emu::Tokenize("SELECT 'open", &bad).has_value());
}

TEST(TdsValues, DateTimeAndTextEncoding) {
    int32_t days;
    uint32_t ticks;
    ASSERT_TRUE(emu::DateTimeToTds("1900-01-01 00:00:00.000", &days, &ticks));
    EXPECT_EQ(days, 0);
    EXPECT_EQ(ticks, 0u);
    ASSERT_TRUE(emu::DateTimeToTds("2025-04-02 14:44:05.500", &days, &ticks));
    // Days are counted from 1 January 1900 and ticks are 1/300 of a second, so half a second is
    // 150 ticks and 14:44:05.500 is 53045 * 300 + 150.
    EXPECT_EQ(days, 45747);
    EXPECT_EQ(ticks, (14u * 3600 + 44 * 60 + 5) * 300 + 150);
    std::string s = "naïve 😀";
    EXPECT_EQ(emu::FromUtf16le(emu::ToUtf16le(s)), s);
    EXPECT_EQ(emu::ToUtf16le("😀").size(), 4u);  // a surrogate pair
}

// A Windows client's backup device opens the file behind the drive link; names that are not drive
// paths, and drives without a link, stay as written.
TEST(HostDevicePath, DrivePathsOpenThroughTheDriveLinks) {
    namespace fs = std::filesystem;
    const testsupport::TempDir tmp("emu-dosdevices");
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "d-root" / "bak");
    // The link has a lower-case name, while some cases write "D:", so the drive letter has to be
    // matched without regard to case.
    fs::create_directory_symlink(dir / "d-root", dir / "links" / "d:");
    const std::string links = (dir / "links").string();
    // The expected paths start from the canonical directory, since the temporary directory may
    // itself be reached through a link.
    const std::string root = fs::canonical(dir / "d-root").string();
    struct Case {
        std::string device, dosDevices, want;
    };
    // No backup file is created before the calls: only the "bak" folder exists, so a path must be
    // mapped even when its last part is not there yet.
    const Case cases[] = {
        {"D:\\bak\\db1_full.bak", links, root + "/bak/db1_full.bak"},
        {"d:/bak/db1_full.bak", links, root + "/bak/db1_full.bak"},
        {"D:\\", links, root + "/"},
        {"E:\\bak\\db1.bak", links, "E:\\bak\\db1.bak"},  // no link for E:
        {"D:\\bak\\db1.bak", "", "D:\\bak\\db1.bak"},     // no drive links given
        {"/var/bak/db1.bak", links, "/var/bak/db1.bak"},
        {"D:bak.bak", links, "D:bak.bak"},  // relative to the drive's current folder: not a drive path
        {"NUL", links, "NUL"},
    };
    for (const auto& c : cases) EXPECT_EQ(emu::HostDevicePath(c.device, c.dosDevices), c.want) << c.device;
}

}  // namespace
