/*
 * Exercises the backup manifest in both directions. Writing goes from BackupFile rows to CSV text,
 * either whole or streamed in pieces with a digest; reading first splits text into records with
 * ParseCSV, then turns each record into a BackupFile with BackupFileFromCSVRecord. The first
 * reading step judges only the CSV form, the second the number of columns, the id and the file
 * name. A round-trip test joins the two halves and states where the result differs from the input.
 */
#include "model/manifest_csv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kiv/crc.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Points the file log at a fresh temporary file so a test can read what was logged.
class ManifestCSVTest : public ::testing::Test {
protected:
    // The directory comes first because the log path is built from it.
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("orv-manifest");
        dir_ = tmp_->path();
        InitFileLog(RotationOptions{dir_ / "test.log"});
    }
    // The log is pointed away from test.log before the directory object is destroyed, since on
    // Windows a file that is still open can block removal of its directory.
    void TearDown() override {
        InitFileLog(RotationOptions{dir_ / "unused.log"});
        tmp_.reset();
    }
    // Opens the file anew on each call, so lines logged since the previous call are seen too.
    std::string logText() const {
        std::ifstream in(dir_ / "test.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Held by pointer so that TearDown can end its life at a chosen moment, after the log has been
    // moved.
    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_;
};

// Quotes are needed for a comma, a quote, a line feed or carriage return, leading white space
// (Unicode kinds included) and a field that is exactly "\." and nothing more. Trailing and inner
// blanks need none. A field of one quote is written as four: the opening one, the doubled pair and
// the closing one.
TEST(CSVWriteTest, QuotesOnlyWhereNeeded) {
    struct Case {
        std::string field;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {" lead", "\" lead\""},
        {"\tlead", "\"\tlead\""},
        {"trail ", "trail "},
        {"in side", "in side"},
        {"\\.", "\"\\.\""},
        {"\\.x", "\\.x"},
        {".\\", ".\\"},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r\nlf", "\"cr\r\nlf\""},
        {"only\rcr", "\"only\rcr\""},
        {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},          // U+00A0 no-break space
        {"\xE3\x80\x80ideo", "\"\xE3\x80\x80ideo\""},  // U+3000 ideographic space
        {"\xE6\x95\xB0\xE6\x8D\xAE", "\xE6\x95\xB0\xE6\x8D\xAE"},
        {"\xEF\xBB\xBF"
         "42",
         "\xEF\xBB\xBF"
         "42"},  // a byte-order mark is not white space
    };
    for (const Case& c : cases) {
        std::string out;
        // The record ends in a line feed even when its single field is empty. ParseCSV would skip
        // such a line as empty; a manifest record has thirteen fields, so its commas keep it from
        // looking like one.
        AppendCSVRecord(out, {c.field});
        EXPECT_EQ(out, c.written + "\n") << "field: " << c.field;
    }
}

TEST(CSVWriteTest, ManifestTextIsOneLineFeedEndedRecordPerFile) {
    EXPECT_EQ(FormatManifestCSV({}), "");

    BackupFile a{7,   "db,1", "D", "db_full.bak", "Y",   "2025-04-02T14:44:05Z", "2025-04-02T14:44:06.5Z", "1",
                 "2", "3",    "0", "100",         "FULL"};
    // Unset fields keep their commas: after "Y" come eight commas for the eight empty fields, so
    // the line still counts thirteen.
    BackupFile b{8, "", "L", "x.trn", "Y", "", "", "", "", "", "", "", ""};
    EXPECT_EQ(FormatManifestCSV({a, b}),
              "7,\"db,1\",D,db_full.bak,Y,2025-04-02T14:44:05Z,2025-04-02T14:44:06.5Z,1,2,3,0,100,FULL\n"
              "8,,L,x.trn,Y,,,,,,,,\n");
}

// The streamed manifest is the formatted text exactly, cut into pieces of about the size asked
// for, with the CRC-64 the storage service computes of it; a sink that fails stops the stream.
TEST(CSVWriteTest, StreamedManifestIsTheFormattedTextWithItsDigest) {
    std::vector<BackupFile> rows;
    // Every third name needs quoting and the numbers grow from one digit to two, so record lengths
    // vary and the cuts do not fall at a fixed stride.
    for (int i = 1; i <= 50; ++i)
        rows.push_back(
            {i, i % 3 ? "db" : "db,\"quoted\"", "L", fmt::format("db_{}.trn", i), "Y", "", "", "", "", "", "", "", ""});
    struct Case {
        size_t rows;
        size_t pieceBytes;
    };
    // The sizes cover no rows, a single row below the piece size, a size of 1 where each record
    // becomes its own piece, a size that groups several records, and one larger than the whole
    // text.
    for (const Case c : {Case{0, 64}, Case{1, 64}, Case{50, 1}, Case{50, 100}, Case{50, 1 << 20}}) {
        const std::vector<BackupFile> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(c.rows));
        const std::string whole = FormatManifestCSV(some);
        std::string joined;
        // The longest record here takes 41 bytes (row 48, with its quoted name), so the allowance
        // of 64 below has room for one whole record past the requested size.
        size_t largest = 0;
        auto digest = StreamManifestCSV(
            RowsOf(some),
            [&](std::string_view piece) {
                joined += piece;
                largest = std::max(largest, piece.size());
                return true;
            },
            c.pieceBytes);
        ASSERT_TRUE(digest) << c.rows << " rows";
        EXPECT_EQ(joined, whole) << c.rows << " rows in pieces of " << c.pieceBytes;
        EXPECT_EQ(digest->size, static_cast<int64_t>(whole.size()));
        // The expected value is computed over the whole text in one call, so equality shows that
        // the digest does not depend on where the pieces were cut.
        EXPECT_EQ(digest->crc64, kiv::Crc64Update(0, whole.data(), whole.size()));
        // A piece is cut after the record that reaches the size: never more than one record over it.
        EXPECT_LT(largest, c.pieceBytes + 64);
    }
    // The sink accepts the first piece and refuses the second. Fifty rows come to over a thousand
    // bytes, so at about 100 a piece more would follow; a count of 2 shows that the sink is not
    // called again after it returns false.
    int calls = 0;
    auto stopped = StreamManifestCSV(
        RowsOf(rows), [&](std::string_view) { return ++calls < 2; }, 100);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "manifest write stopped");
    EXPECT_EQ(calls, 2);
}

TEST_F(ManifestCSVTest, WrittenRecordsReadBackUnchangedButRecoveryModel) {
    const std::vector<BackupFile> files = {
        {1, "plain", "D", "plain.bak", "Y", "2025-04-02T14:44:05.123Z", "2025-04-02T14:44:06Z", "10", "20", "10", "0",
         "4096", "FULL"},
        {2, "with,comma", "L", "a.trn", "Y", "s", "f", "1", "2", "3", "4", "5", "SIMPLE"},
        {3, "say \"hi\"", "L", "b.trn", "Y", "", "", "", "", "", "", "", "BULK_LOGGED"},
        {-4, " leading space", "L", "\\.", "Y", "", "", "", "", "", "", "", ""},
        {5, "multi\nline\r\nname", "D", "c.bak", "Y", "", "", "", "", "", "", "", "FULL"},
    };
    const std::string text = FormatManifestCSV(files);
    auto records = ParseCSV(text);
    ASSERT_TRUE(records.has_value()) << records.error().Message();
    // The fifth name spans several lines of text, so equal counts show that a line break inside
    // quotes does not end a record. The loop indexes both lists, hence the assertion.
    ASSERT_EQ(records->size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        auto got = BackupFileFromCSVRecord((*records)[i]);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        BackupFile want = files[i];
        // The reader does not take in the thirteenth column, so the recovery model comes back
        // empty whatever was written.
        want.RecoveryModel.clear();
        if (i == 4) want.DatabaseName = "multi\nline\nname";  // the reader drops a CR before a LF
        if (i == 3) want.PhysicalDeviceName = ".";            // "\." reduced to its last path element
        EXPECT_EQ(*got, want) << "record " << i;
    }
}

// Empty lines give no record unless they lie inside quotes, and blanks around a field are kept. A
// carriage return is dropped before a line feed or at the end of input, and kept elsewhere.
// Doubled quotes become one, so "x""y""" reads as x"y".
TEST(CSVReadTest, ParsesTheAcceptedForms) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<CSVRecord> records;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"only empty lines", "\n\r\n\n", {}},
        {"no final line feed", "1,a\n2,b", {{"1", "a"}, {"2", "b"}}},
        {"CRLF line ends", "1,a\r\n2,b\r\n", {{"1", "a"}, {"2", "b"}}},
        {"empty lines skipped", "\n1,a\n\n\r\n2,b\n\n", {{"1", "a"}, {"2", "b"}}},
        {"final CR dropped", "1,a\r", {{"1", "a"}}},
        {"lone CR kept inside a field", "1,a\rb\n", {{"1", "a\rb"}}},
        {"leading spaces stay", " 1,  a ,b\n", {{" 1", "  a ", "b"}}},
        {"empty fields", ",,\n", {{"", "", ""}}},
        {"quoted comma and quotes", "\"a,b\",\"x\"\"y\"\"\"\n", {{"a,b", "x\"y\""}}},
        {"quoted line breaks, CRLF inside becomes LF", "\"l1\r\nl2\nl3\",z\r\n", {{"l1\nl2\nl3", "z"}}},
        {"quoted empty line kept", "\"a\n\nb\",c\n", {{"a\n\nb", "c"}}},
        {"quoted field at end of input", "1,\"q\"", {{"1", "q"}}},
    };
    for (const Case& c : cases) {
        auto got = ParseCSV(c.text);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.records) << c.name;
    }
}

// One bad line fails the whole text: in the last case two good records are given up with the short
// third one. Records must agree in their number of fields. A leading space or byte-order mark
// counts as part of the field, so a quote after it no longer opens the field.
TEST(CSVReadTest, RejectsUnreadableFilesAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"bare quote", "1,ab\"c\n"},
        {"quote after leading space", "1, \"a\"\n"},
        {"byte-order mark before a quoted first field", "\xEF\xBB\xBF\"1\",a,b,c,d\n"},
        {"text after closing quote", "1,\"a\"b\n"},
        {"quoted field never closed", "1,\"abc\n2,d\n"},
        {"5 and 6 fields", "1,a,D,f,Y\n2,a,D,f,Y,x\n"},
        {"good records then a short one", "1,a,D,f,Y\n2,a,D,f,Y\n3,a\n"},
    };
    for (const Case& c : cases) {
        auto got = ParseCSV(c.text);
        EXPECT_FALSE(got.has_value()) << c.name;
    }
}

TEST_F(ManifestCSVTest, RecordFieldRules) {
    // The id is stripped of blanks and byte-order marks at both ends before it is parsed, and the
    // device path is cut to its file name. Five columns are enough; the later fields stay empty.
    auto f = BackupFileFromCSVRecord({"\xEF\xBB\xBF 42 \xEF\xBB\xBF", "db", "L", "C:\\bak\\db_LOG.trn", "Y"});
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->BackupSetId, 42);
    EXPECT_EQ(f->DatabaseName, "db");
    EXPECT_EQ(f->BackupType, "L");
    EXPECT_EQ(f->PhysicalDeviceName, "db_LOG.trn");
    EXPECT_EQ(f->IsUpload, "Y");
    EXPECT_EQ(f->BackupStartDate, "");
    EXPECT_EQ(f->BackupSize, "");

    // Tab and line feed are trimmed like blanks, and a plus sign is accepted. Only the id has to
    // hold something; the other four may be empty.
    auto signedId = BackupFileFromCSVRecord({"\t+7\n", "", "", "", ""});
    ASSERT_TRUE(signedId.has_value());
    EXPECT_EQ(signedId->BackupSetId, 7);
    auto negative = BackupFileFromCSVRecord({"-3", "", "", "", ""});
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->BackupSetId, -3);

    // Fields 6 to 12 when present; the 13th and later are not read.
    auto full =
        BackupFileFromCSVRecord({"1", "db", "D", "x.bak", "N", "s", "f", "l1", "l2", "c", "d", "99", "FULL", "extra"});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->ToCSVStringArray(),
              (std::vector<std::string>{"1", "db", "D", "x.bak", "N", "s", "f", "l1", "l2", "c", "d", "99", ""}));
    // A record may stop anywhere after the fifth column: seven fields fill up to the finish date
    // and leave the rest empty.
    auto partial = BackupFileFromCSVRecord({"1", "db", "D", "x.bak", "N", "s", "f"});
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->BackupFinishDate, "f");
    EXPECT_EQ(partial->FirstLsn, "");
}

// A header row gets no special treatment and fails as a non-numeric id. The message shows the id
// after trimming, so "  4 2 " appears as "4 2" and a lone byte-order mark as nothing. Twenty nines
// exceed the signed 64-bit range and are refused, not clamped.
TEST_F(ManifestCSVTest, RecordErrorsAreLoggedAndReturned) {
    struct Case {
        CSVRecord record;
        std::string message;
    };
    const Case cases[] = {
        {{"1", "db", "D", "x.bak"}, "csv row must has at least 5 columns"},
        {{"backup_set_id", "database_name", "type", "physical_device_name", "is_upload"},
         "backupSetId in manifest must be int,current is:backup_set_id"},
        {{"  4 2 ", "", "", "", ""}, "backupSetId in manifest must be int,current is:4 2"},
        {{"\xEF\xBB\xBF", "", "", "", ""}, "backupSetId in manifest must be int,current is:"},
        {{"1.0", "", "", "", ""}, "backupSetId in manifest must be int,current is:1.0"},
        {{"99999999999999999999", "", "", "", ""},
         "backupSetId in manifest must be int,current is:99999999999999999999"},
    };
    for (const Case& c : cases) {
        auto got = BackupFileFromCSVRecord(c.record);
        ASSERT_FALSE(got.has_value()) << c.message;
        EXPECT_EQ(got.error().Message(), c.message);
        // The closing line feed in the search matters: the message for the empty id is a prefix of
        // the others, and without it a line logged by an earlier case would match.
        EXPECT_NE(logText().find("\terror\t" + c.message + "\n"), std::string::npos) << c.message;
    }
}

// Both slashes separate elements on every platform, even mixed in one path. A trailing separator
// is ignored, giving "sub", a drive prefix without a slash is dropped, and an empty path stays
// empty.
TEST(CSVReadTest, FileNameIsTheLastPathElement) {
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"D:\\backup\\db1_full.bak", "db1_full.bak"},
        {"/var/opt/backup/db1_full.bak", "db1_full.bak"},
        {"D:/backup/db1_full.bak", "db1_full.bak"},
        {"\\\\host\\share\\dir/db1_full.bak", "db1_full.bak"},
        {"D:\\backup\\sub\\", "sub"},
        {"C:db1_full.bak", "db1_full.bak"},
        {"db1_full.bak", "db1_full.bak"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ManifestEntryFileName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace orv
