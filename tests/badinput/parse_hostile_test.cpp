// Hostile and malformed input to the pure parsers: the parameter file and the manifest CSV.
// Every case ends in a value or an error, never a crash, and no error text shows a secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/manifest_csv.h"
#include "model/start_param.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using namespace std::string_literals;

// The head and the tail are searched for separately, so an error text that quotes only a few bytes
// around the failure is still caught.
constexpr const char* kSecret = "S3cr3t-7f3a";
constexpr size_t kTenMiB = 10u << 20;

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override { InitFileLog(RotationOptions{dir_ / "test.log"}); }
    // InitFileLog is a free function whose setting outlasts the fixture, so the log is moved off
    // test.log here; whatever runs next in this process no longer writes to the file that
    // logText() reads.
    void TearDown() override { InitFileLog(RotationOptions{dir_ / "unused.log"}); }
    std::string logText() const { return testsupport::ReadFile(dir_ / "test.log"); }
    testsupport::TempDir dir_{"orv-badinput"};
};

// ---- startParam.json ----

TEST(HostileParameterText, MalformedFilesFailWithoutShowingTheSecretsTheyHold) {
    const std::string s = kSecret;
    // The fault sits in the secret or close to it, where a parser that quotes its input would show
    // it. The s suffix on the NUL cases is needed: a plain literal would be cut at the NUL when
    // appended, and the case would test an ordinary truncated text.
    const std::pair<const char*, std::string> cases[] = {
        {"control character in the secret key", "{\"sk\":\"" + s + "\x01\"}"},
        {"NUL byte in the password", "{\"password\":\"" + s + "\0tail\"}"s},
        {"NUL byte after the object", "{\"password\":\"" + s + "\"}\0"s},
        {"invalid UTF-8 in the secret key", "{\"sk\":\"" + s + "\xff\xfe\"}"},
        {"truncated UTF-8 sequence in the password", "{\"password\":\"" + s + "\xe2\x82\"}"},
        {"bad escape in the password", "{\"password\":\"" + s + "\\u12\"}"},
        {"unknown escape in the secret key", "{\"sk\":\"" + s + "\\q\"}"},
        {"unterminated password", "{\"password\":\"" + s},
        {"garbage after the object", "{\"password\":\"" + s + "\"} trailing"},
        {"second object after the first", "{\"sk\":\"" + s + "\"}{\"ak\":\"a\"}"},
        {"bare word as the secret", "{\"sk\":" + s + "}"},
        {"unclosed bracket after the secret", "{\"sk\":\"" + s + "\",\"ak\":[\"a\"}"},
        {"secret key given as a number", "{\"password\":\"" + s + "\",\"sk\":1}"},
        {"secret key given as an array", "{\"sk\":[\"" + s + "\"]}"},
        {"secret key given as an object", "{\"sk\":{\"v\":\"" + s + "\"}}"},
    };
    for (const auto& [name, text] : cases) {
        auto p = DecodeStartParamJSON(text);
        // Must be an ASSERT, because error() below may be read only when the decode gave no value.
        ASSERT_FALSE(p) << name;
        const std::string& msg = p.error().Message();
        EXPECT_FALSE(msg.empty()) << name;
        EXPECT_EQ(msg.find("7f3a"), std::string::npos) << name << ": " << msg;
        EXPECT_EQ(msg.find("S3cr"), std::string::npos) << name << ": " << msg;
    }
}

TEST(HostileParameterText, WrongTypesAndHugeNumbersAreRejected) {
    // Balanced, so the nesting depth alone is wrong with it; the unclosed variants below are
    // malformed as well.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The port limits are tight: -9223372036854775809 is one below INT64_MIN and
    // 18446744073709551616 is 2^64, one above the largest unsigned 64-bit value. 1e400 is beyond a
    // double, whose maximum is about 1.8e308. The ten MiB of spaces and the two byte order marks
    // hold no value at all, which counts as an error and not as an empty parameter set.
    const std::string cases[] = {
        R"({"port":1e400})",
        R"({"port":-1e400})",
        R"({"port":)" + std::string(400, '9') + "}",
        R"({"port":-9223372036854775809})",
        R"({"port":18446744073709551616})",
        R"({"logBackupInterval":0.5})",
        R"({"uploadRateMBLimit":"50"})",
        R"({"isRemoveBackupFileAfterUpload":false})",
        R"({"taskId":)" + deep + "}",
        R"({"ak":)" + std::string(200000, '[') + "}",  // never closed
        R"({"ak":)" + std::string(kTenMiB, '['),
        R"({"ignored":)" + deep + R"(,"ak":"a"})",  // even where the member would be ignored
        std::string(200000, '{'),
        std::string(kTenMiB, ' '),
        "\xEF\xBB\xBF\xEF\xBB\xBF",
        "{\"ak\":\"a\"}\0{\"ak\":\"b\"}"s,  // a NUL byte does not end the file
    };
    for (const std::string& text : cases) {
        auto p = DecodeStartParamJSON(text);
        // Cases run up to 10 MiB, so a failure prints only the first 60 bytes.
        EXPECT_FALSE(p) << text.substr(0, 60);
        // EXPECT_FALSE lets the loop go on after a wrongly accepted text, and such a result has no
        // error to ask for.
        if (!p) {
            EXPECT_FALSE(p.error().Message().empty());
        }
    }
    // Deep nesting is refused before it is built.
    auto p = DecodeStartParamJSON(R"({"ak":)" + std::string(kTenMiB, '['));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "values nested deeper than 64 levels");
    // The outer object counts as a level: 1 + 63 arrays makes 64 and passes, 1 + 64 makes 65 and
    // is refused. Member x takes an array without a type error, so depth is all that differs
    // between the two texts.
    EXPECT_TRUE(DecodeStartParamJSON(R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}"));
    auto sixtyFour = DecodeStartParamJSON(R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}");
    ASSERT_FALSE(sixtyFour);
    EXPECT_EQ(sixtyFour.error().Message(), "values nested deeper than 64 levels");
}

TEST(HostileParameterText, OddButWellFormedValuesAreKeptByteForByte) {
    const std::string big(kTenMiB, 'k');
    // With the outer object this makes 41 levels, under the limit of 64, so the ignored member
    // must not spoil the rest.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const std::string text = "{\"ak\":\"" + big +
                             R"(","backupDBList":"o'neil, a]b, x_y, p%q, [x], \"q\"",)"
                             R"("localBackupFileDir":"%s%n%d%%'\"[]",)"
                             R"("taskId":"t\u0000id","username":"\u00e9\ud83d\ude00",)"
                             R"("ignored":)" +
                             deep + R"(,"port":-9223372036854775808})";
    auto p = DecodeStartParamJSON(text);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->AK, big);
    EXPECT_EQ(p->BackupDBList, "o'neil, a]b, x_y, p%q, [x], \"q\"");
    EXPECT_EQ(p->LocalBackupFileDir, "%s%n%d%%'\"[]");
    // The escaped NUL becomes a real byte in a string of length 4; comparing with a plain literal
    // would stop after the t.
    EXPECT_EQ(p->TaskId, "t\0id"s);
    // U+00E9 becomes two UTF-8 bytes, and the surrogate pair d83d de00 joins into the single code
    // point U+1F600, which takes four.
    EXPECT_EQ(p->Username, "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(p->Port, INT64_MIN);
}

// ---- manifest CSV ----

TEST(HostileManifestText, AnyBytesInFieldsSurviveAWriteAndARead) {
    // A carriage return appears here only without a line feed after it, because that pair does not
    // survive the round trip; the next test pins what happens to it.
    const std::vector<std::string> hostile = {
        "a\0b"s, "\xff\xfe\x80", "o'neil",   "a]b",
        "x_y",   "p%q%s%n",      "[x]",      "q\"u\"o",
        "\"",    "\"\"",         " lead",    "\t",
        "a,b",   "line\nbreak",  "lone\rcr", "\\.",
        "\\",    "\xEF\xBB\xBF", "",         std::string(kTenMiB, 'z'),
    };
    for (const std::string& field : hostile) {
        // The field stands both in the middle and at the end of the record, so it is followed once
        // by a comma and once by the end of the line.
        const CSVRecord record = {"7", field, "L", "f.trn", "Y", field};
        std::string text;
        AppendCSVRecord(text, record);
        auto parsed = ParseCSV(text);
        ASSERT_TRUE(parsed) << field.substr(0, 40) << ": " << parsed.error().Message();
        ASSERT_EQ(parsed->size(), 1u) << field.substr(0, 40);
        EXPECT_EQ((*parsed)[0], record) << field.substr(0, 40);
    }
}

TEST(HostileManifestText, CarriageReturnBeforeALineFeedIsDroppedEvenInsideQuotes) {
    std::string text;
    // Of the two carriage returns only the second stands directly before a line feed. It is
    // dropped on reading, while the one before "lf" stays, so a field with this pair comes back
    // one byte shorter.
    AppendCSVRecord(text, {"7", "cr\rlf\r\n", "L", "f.trn", "Y"});
    auto parsed = ParseCSV(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ((*parsed)[0][1], "cr\rlf\n");
}

TEST(HostileManifestText, MalformedFilesAreUnreadableAsAWhole) {
    // One bad line makes the whole result an error: in the first, sixth and last cases the first
    // record is well formed, and it is still not returned.
    const std::string cases[] = {
        "1,db,L,f,N\n2,d\"b,L,f,N\n",        // bare quote inside a field
        "1,\"db\"x,L,f,N\n",                 // text after the closing quote
        "1,\"db,L,f,N\n",                    // quote never closed
        "1,\"" + std::string(kTenMiB, 'x'),  // a 10 MiB line inside an open quote
        "1,\"" + std::string(200000, '\n'),  // many lines inside an open quote
        "1,db,L,f,N\n2,db,L,f,N,extra\n",    // field count changes
        "\xEF\xBB\xBF\"1\",db,L,f,N\n",      // mark before a quoted first field
        "1,db,L,f,N\n\0\"\n"s,               // NUL line with a quote
    };
    for (const std::string& text : cases) {
        auto parsed = ParseCSV(text);
        EXPECT_FALSE(parsed) << text.substr(0, 40);
    }
}

TEST(HostileManifestText, LongLinesAndOddBytesParse) {
    const std::string longName(kTenMiB, 'n');
    // The first CR LF ends record 1; the CR LF and the LF after it are blank lines and yield no
    // records. Record 2 ends with the text, without a line break. NUL and 0xff are accepted in
    // unquoted fields.
    auto parsed = ParseCSV("1," + longName + ",D,f.bak,N\r\n\r\n\n2,\0\xff,L,g\0.trn,N"s);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0][1], longName);
    EXPECT_EQ((*parsed)[1][1], "\0\xff"s);
    EXPECT_EQ((*parsed)[1][3], "g\0.trn"s);
}

TEST_F(LoggedTest, HostileRecordsGiveTheirMessagesOrExactFields) {
    struct Bad {
        CSVRecord record;
        std::string message;
    };
    // Records with fewer than five columns fail on the count before their ID is looked at. The ID
    // must be a whole decimal number within int64 and is repeated in the message uncut, even at 10
    // MiB. "\xff" and "1" are separate literals because a hex escape would otherwise swallow the
    // 1.
    const Bad bad[] = {
        {{"1", "db", "L", "f"}, "csv row must has at least 5 columns"},
        {{}, "csv row must has at least 5 columns"},
        {{"99999999999999999999", "db", "L", "f", "N"},
         "backupSetId in manifest must be int,current is:99999999999999999999"},
        {{"-9223372036854775809", "db", "L", "f", "N"},
         "backupSetId in manifest must be int,current is:-9223372036854775809"},
        {{"1\0"s, "db", "L", "f", "N"}, "backupSetId in manifest must be int,current is:1\0"s},
        {{"\xff"
          "1",
          "db", "L", "f", "N"},
         "backupSetId in manifest must be int,current is:\xff"
         "1"},
        {{"1e3", "db", "L", "f", "N"}, "backupSetId in manifest must be int,current is:1e3"},
        {{"0x10", "db", "L", "f", "N"}, "backupSetId in manifest must be int,current is:0x10"},
        {{"%s%n", "db", "L", "f", "N"}, "backupSetId in manifest must be int,current is:%s%n"},
        {{"+-1", "db", "L", "f", "N"}, "backupSetId in manifest must be int,current is:+-1"},
        {{std::string(kTenMiB, '7'), "db", "L", "f", "N"},
         "backupSetId in manifest must be int,current is:" + std::string(kTenMiB, '7')},
    };
    for (const Bad& b : bad) {
        auto f = BackupFileFromCSVRecord(b.record);
        ASSERT_FALSE(f) << b.message.substr(0, 60);
        EXPECT_EQ(f.error().Message(), b.message);
    }

    // A space, a byte order mark and a tab around the ID are tolerated, unlike the NUL after it in
    // the table above. Columns past the fifth are optional; here the eleventh is DatabaseBackupLsn
    // and the twelfth BackupSize.
    auto f = BackupFileFromCSVRecord({" \xEF\xBB\xBF-9223372036854775808\t", "o'neil]%_[", "L",
                                      "C:\\dir\\p%q'[a]b_LOG.trn", "Y", "%s", "%n", "'", "]", "[", "\0"s, "%%"});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->BackupSetId, INT64_MIN);
    EXPECT_EQ(f->DatabaseName, "o'neil]%_[");
    // The manifest holds a full path, and only the part after the last separator is kept.
    EXPECT_EQ(f->PhysicalDeviceName, "p%q'[a]b_LOG.trn");
    EXPECT_EQ(f->BackupStartDate, "%s");
    EXPECT_EQ(f->DatabaseBackupLsn, "\0"s);
    EXPECT_EQ(f->BackupSize, "%%");
    // The messages were logged as they are, percent signs included.
    EXPECT_NE(logText().find("backupSetId in manifest must be int,current is:%s%n"), std::string::npos);
}

TEST(HostileManifestText, FileNameOfOddPaths) {
    // Both slash kinds separate, and trailing ones are skipped, so a share path gives "share". A
    // bare drive or nothing but slashes gives an empty name, which callers must expect.
    const std::pair<std::string, std::string> cases[] = {
        {"..\\..\\x.bak", "x.bak"},   {"../../x.bak", "x.bak"},       {"C:", ""},   {"\\\\srv\\share\\", "share"},
        {"a]b%q'.trn", "a]b%q'.trn"}, {"dir/a\0b.trn"s, "a\0b.trn"s}, {"////", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(ManifestEntryFileName(path), name) << path;
}

}  // namespace
}  // namespace orv
