// The lines of the command object and the answer object: the texts the agent appends, byte for
// byte, and how it reads the lines back.
#include "biz/control_lines.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono;

// A number field as text: its value, or "error: " and the reason.
std::string shown(const LineNumber& n) { return n ? std::to_string(*n) : "error: " + n.error().Message(); }

// A missing field shows as "none", which keeps it apart from a field that is present but does not
// parse; that one goes through the overload above and shows as "error: ...".
std::string shown(const std::optional<LineNumber>& n) { return n ? shown(*n) : "none"; }

// Each expected text begins with a line feed and ends without one, so a line appended to an object
// starts on its own line even when the text before it has no final line feed.
TEST(ControlLinesTest, FormatsTheLinesTheAgentAppends) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {ReceiveLine{1743605045}.Format(), "\naction=receive_online_cmd source=agent time=1743605045"},
        {DBNameListLine{{"db1", "db2"}, 7}.Format(),
         "\naction=send_db_name_list source=agent dbNameList=db1,db2 time=7"},
        {DBNameListLine{{"only"}, 0}.Format(), "\naction=send_db_name_list source=agent dbNameList=only time=0"},
        {LastBackupLine{1743605046, "db1", 42}.Format(),
         "\naction=upload_last_log_bak source=agent time=1743605046 dbName=db1 backupSetId=42"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The formatted text goes into Parse with its leading line feed still on it, so the round trip
// also shows that Parse accepts a line that begins with one.
TEST(ControlLinesTest, ReadsBackWhatItWrites) {
    const ReceiveLine::Read receive = ReceiveLine::Parse(ReceiveLine{1743605045}.Format());
    // The size is asserted, not just expected, because the next line indexes the first element.
    ASSERT_EQ(receive.times.size(), 1u);
    EXPECT_EQ(shown(receive.times[0]), "1743605045");

    const LastBackupLine::Read last = LastBackupLine::Parse(LastBackupLine{1743605046, "db_1", 42}.Format());
    EXPECT_EQ(last.dbName, "db_1");
    EXPECT_EQ(shown(last.time), "1743605046");
    // The optional is compared directly with the number, so a set ID that was not read fails the
    // check without being dereferenced.
    EXPECT_EQ(last.backupSetId, 42);
}

// The kinds are not exclusive: "xsend_online_db_cmdx upload_last_log_bak" is both an open command
// and a last-backup line, while a send_db_name_list line is none of the three. Neither an
// "action=" before the name nor a word boundary around it is required.
TEST(ControlLinesTest, AKindIsItsActionNameAnywhereInTheLine) {
    struct Case {
        std::string line;
        bool open, receive, last;
    };
    const Case cases[] = {
        {"action=send_online_db_cmd source=control time=1", true, false, false},
        {"action=receive_online_cmd source=agent time=1", false, true, false},
        {"action=upload_last_log_bak source=agent time=1 dbName=db1 backupSetId=2", false, false, true},
        {"note=receive_online_cmd", false, true, false},
        {"xsend_online_db_cmdx upload_last_log_bak", true, false, true},
        {"action=send_db_name_list source=agent dbNameList=db1 time=1", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenCommandLine::Matches(c.line), c.open) << c.line;
        EXPECT_EQ(ReceiveLine::Matches(c.line), c.receive) << c.line;
        EXPECT_EQ(LastBackupLine::Matches(c.line), c.last) << c.line;
    }
}

// A time that does not parse keeps its place as an error instead of being dropped, so "time=1
// time=x" yields two entries. Tabs separate fields as spaces do, and a trailing carriage return
// does not spoil the last value. The largest 64-bit value, 9223372036854775807, still reads; a
// longer number is reported as out of range, not as a syntax error.
TEST(ControlLinesTest, ReadsEveryTimeOfAReceiveLineInOrder) {
    struct Case {
        std::string line;
        std::vector<std::string> times;
    };
    const Case cases[] = {
        {"action=receive_online_cmd source=agent time=5", {"5"}},
        {"action=receive_online_cmd time=+5", {"5"}},
        {"action=receive_online_cmd time=-3", {"-3"}},
        {"\taction=receive_online_cmd\ttime=3\r", {"3"}},
        {"action=receive_online_cmd time=1 time=2", {"1", "2"}},
        {"action=receive_online_cmd time=1 time=x", {"1", "error: parsing \"x\": invalid syntax"}},
        {"action=receive_online_cmd time=1.5", {"error: parsing \"1.5\": invalid syntax"}},
        {"action=receive_online_cmd time=", {"error: parsing \"\": invalid syntax"}},
        {"action=receive_online_cmd time=99999999999999999999",
         {"error: parsing \"99999999999999999999\": value out of range"}},
        {"action=receive_online_cmd time=9223372036854775807", {"9223372036854775807"}},
        // A field with another "=" is no pair; a name is matched whole.
        {"action=receive_online_cmd time==1 time=1=2 times=4 Time=5", {}},
        {"action=receive_online_cmd", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> times;
        // Values and errors both become text, so one vector comparison checks their number, order
        // and content.
        for (const LineNumber& t : ReceiveLine::Parse(c.line).times) times.push_back(shown(t));
        EXPECT_EQ(times, c.times) << c.line;
    }
}

// With "dbName=a dbName=b" the name is b, and the same holds for time and set ID. An absent name
// and an empty "dbName=" both read as "", so the result cannot tell them apart.
TEST(ControlLinesTest, ReadsALastBackupLineFromEachFieldsLastOccurrence) {
    struct Case {
        std::string line;
        std::string dbName, time;
        std::optional<int64_t> setId;
    };
    // The two numbers differ in strictness: "time=+5" reads as 5, but "backupSetId=+7" gives no
    // set ID. A bad time keeps its error, whereas a bad set ID looks just like a missing one.
    const Case cases[] = {
        {"action=upload_last_log_bak source=agent time=7 dbName=db1 backupSetId=42", "db1", "7", 42},
        {"upload_last_log_bak dbName=a dbName=b time=1 time=2 backupSetId=3 backupSetId=4", "b", "2", 4},
        {"action=upload_last_log_bak", "", "none", std::nullopt},
        {"action=upload_last_log_bak dbName= time=1.5", "", "error: parsing \"1.5\": invalid syntax", std::nullopt},
        {"action=upload_last_log_bak dbName=o'neil time=+5", "o'neil", "5", std::nullopt},
        // A set ID counts only as the agent writes it.
        {"action=upload_last_log_bak backupSetId=-7", "", "none", -7},
        {"action=upload_last_log_bak backupSetId=07", "", "none", std::nullopt},
        {"action=upload_last_log_bak backupSetId=+7", "", "none", std::nullopt},
        {"action=upload_last_log_bak backupSetId=x", "", "none", std::nullopt},
    };
    for (const Case& c : cases) {
        const LastBackupLine::Read read = LastBackupLine::Parse(c.line);
        EXPECT_EQ(read.dbName, c.dbName) << c.line;
        EXPECT_EQ(shown(read.time), c.time) << c.line;
        EXPECT_EQ(read.backupSetId, c.setId) << c.line;
    }
}

// The result has one element more than the text has line feeds, so empty text gives one empty line
// and "\na\n" gives three. A carriage return stays at the end of its line.
TEST(ControlLinesTest, SplitsAnObjectAtEveryLineFeed) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {""}}, {"a", {"a"}}, {"a\nb", {"a", "b"}}, {"\na\n", {"", "a", ""}}, {"a\r\n\nb", {"a\r", "", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitObjectLines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace orv
