/*
 * Exercises the start-parameter code through its two sources, the JSON text of startParam.json and
 * the command-line options, and then through the checks that both results must pass. The decoding
 * and option tests work on text alone. The fixture tests write a real file into a temporary
 * working directory, read it back through CheckJSONParam, and put similar settings through
 * CheckParsedOptions to compare the messages. Because the fixture changes the working directory
 * and the log file of the whole process, its tests must not run side by side within one process.
 * Expected messages are mostly compared in full, so a change of wording shows up here.
 */
#include "model/start_param.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json_text.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The usage text's line of an option, its columns' padding squeezed to one space ("" when absent).
std::string optionLine(const std::string& usage, const std::string& option) {
    // The line break and two spaces tie the match to the start of a usage line, and the trailing
    // space ends the name, so an option is not found inside a longer name or in a help text.
    const std::string start = "\n  " + option + " ";
    const size_t at = usage.find(start);
    if (at == std::string::npos) return "";
    // The search starts at at + 1 because position at is itself a line break. For a last line
    // without one, end is npos and substr simply runs to the end of the text.
    const size_t end = usage.find('\n', at + 1);
    // A space is dropped when the last character kept is also a space, so "-port PORT     SQL"
    // becomes "-port PORT SQL". The at + 3 skips the line break and the two spaces of indentation.
    std::string out;
    for (char c : usage.substr(at + 3, end - at - 3))
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

TEST(DecodeStartParamJSON, AcceptsByteOrderMarksBlankLinesAndCaseInsensitiveKeys) {
    // The text is one object with blank lines before and after it, which are allowed, whereas a
    // second value or a word after the object is refused in RejectsWrongTypesAndMalformedText. The
    // unknown member holds a nested array and object to show that such values are skipped whole.
    auto p = DecodeStartParamJSON(
        "\xEF\xBB\xBF\n\n  {\"biz\":\"OnlyUpload\",\"TASKID\":\"t-1\",\"Port\":1433,\"ak\":\"A\xEF\xBB\xBF"
        "K\",\"unknown\":[1,{\"x\":2}],\"bucket\":\"given\"}\r\n\n");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Biz, "OnlyUpload");
    EXPECT_EQ(p->TaskId, "t-1");
    EXPECT_EQ(p->Port, 1433);
    EXPECT_EQ(p->AK, "AK");  // every byte-order mark is removed, also inside values
    // Decoding takes the bucket as written. The name built from the task ID comes later, from the
    // checks.
    EXPECT_EQ(p->Bucket, "given");
    // Absent numbers stay 0 here, while ParseOptions starts these two at 50 and 20. That is why a
    // file without logBackupInterval is later refused with "can not be 0" and a command line
    // without it is not.
    EXPECT_EQ(p->UploadRateMBLimit, 0);
    EXPECT_EQ(p->LogBackupInterval, 0);
}

TEST(DecodeStartParamJSON, ExactKeyAndNullHandling) {
    // Both spellings name the same field and are applied in the order they stand, so "exact" wins
    // by coming second. Exact spelling has no precedence: the next test has "TASKID" overriding an
    // earlier "taskId".
    auto p = DecodeStartParamJSON(R"({"taskid":"lower","taskId":"exact","host":null,"port":-7})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->TaskId, "exact");
    // A null is accepted for a string field and leaves it empty instead of being reported as a
    // wrong type.
    EXPECT_EQ(p->Host, "");
    EXPECT_EQ(p->Port, -7);
    // The two ends of the signed 64-bit range must survive exactly, which a detour through double
    // would not allow. One more than the maximum is refused in RejectsWrongTypesAndMalformedText.
    auto q = DecodeStartParamJSON(R"({"port":9223372036854775807,"uploadRateMBLimit":-9223372036854775808})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Port, INT64_MAX);
    EXPECT_EQ(q->UploadRateMBLimit, INT64_MIN);
}

// A repeated member name keeps the place where it first appears and takes its last value; names
// that differ in case are members of their own. Members are read in that order, so the order
// decides both which value a field ends with and which wrong type is reported.
TEST(DecodeStartParamJSON, RepeatedNamesKeepTheirFirstPlaceAndTakeTheirLastValue) {
    // Exactly one of taskId and error is set in each case, and a null taskId selects the failure
    // branch of the loop.
    struct Case {
        const char* text;
        const char* taskId;  // expected field value, or nullptr when decoding fails
        const char* error;   // expected message when it fails
    };
    // In the third case TASKID holds the first place with "again" and taskId the second with
    // "exact", so the field ends as "exact". In the last, PORT keeps its first place but carries
    // 2.5, so it is reported ahead of the array in ak. The messages name the field's own spelling,
    // "port", and not the key as written.
    const Case cases[] = {
        {R"({"taskId":"a","ak":"x","taskId":"b"})", "b", nullptr},
        // "taskId" is read first (with "again"), then "TASKID".
        {R"({"taskId":"exact","TASKID":"upper","taskId":"again"})", "upper", nullptr},
        {R"({"TASKID":"upper","taskId":"exact","TASKID":"again"})", "exact", nullptr},
        {R"({"taskId":"a","taskId":null})", "", nullptr},
        {R"({"taskId":5,"taskId":"fixed"})", "fixed", nullptr},
        {R"({"x":{"taskId":5,"taskId":"inner"},"taskId":"outer","x":[]})", "outer", nullptr},
        // A wrong value replaced later is no error; the first wrong one in member order is.
        {R"({"port":"x","ak":5,"port":1})", nullptr, R"(cannot read number into field "ak" of type string)"},
        {R"({"port":1,"ak":5,"port":"x"})", nullptr, R"(cannot read string into field "port" of type 64-bit integer)"},
        {R"({"PORT":1,"ak":[],"PORT":2.5})", nullptr, R"(cannot read 2.5 into field "port" of type 64-bit integer)"},
    };
    for (const Case& c : cases) {
        auto p = DecodeStartParamJSON(c.text);
        if (c.taskId) {
            ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
            EXPECT_EQ(p->TaskId, c.taskId) << c.text;
        } else {
            ASSERT_FALSE(p) << c.text;
            EXPECT_EQ(p.error().Message(), c.error) << c.text;
        }
    }
}

TEST(DecodeStartParamJSON, RejectsWrongTypesAndMalformedText) {
    // An integer field refuses 1433.0 and 1e3 although their values are whole, and it does not
    // convert the string "1433". The last text holds the byte 0xFF, which cannot occur in UTF-8.
    const char* invalid[] = {
        R"({"port":"1433"})",
        R"({"port":1433.0})",
        R"({"port":1e3})",
        R"({"port":9223372036854775808})",
        R"({"port":true})",
        R"({"ak":5})",
        R"({"ak":["x"]})",
        R"({"ak":"x"} trailing)",
        R"({"ak":"x"}{"sk":"y"})",
        R"([{"ak":"x"}])",
        R"("text")",
        "null",
        "",
        R"({"ak":"x",})",
        "{\"ak\":\"\xff\"}",
    };
    for (const char* text : invalid) {
        auto p = DecodeStartParamJSON(text);
        EXPECT_FALSE(p) << text;
        // EXPECT_FALSE does not end the test, and calling error() on a result that holds a value
        // is undefined, so the message is read under this condition.
        if (!p) {
            EXPECT_FALSE(p.error().Message().empty()) << text;
        }
    }
}

// A misspelt key is answered with the known key it was meant as; a key near none gets no guess.
TEST(UnknownKeys, NearestKnownKey) {
    struct Case {
        // A std::string because one key is built at run time, a million letters long.
        std::string key;
        const char* nearest;  // "" for none
    };
    // The distance allowed depends on the length of the known key, not of the misspelt one.
    // "localBackupDir" lacks the four letters of "File" and is matched, as the 18 letters of
    // "localBackupFileDir" allow six edits. "odbcDriverName" is also four edits away, but the 10
    // letters of "odbcDriver" allow just three. Swapping two letters, as in "prot", costs two
    // edits. The million-letter key is ruled out by its length, since the distance is at least the
    // difference in lengths.
    const Case cases[] = {
        {"logBackupIntervall", "logBackupInterval"},
        {"uploadRateMBLimt", "uploadRateMBLimit"},
        {"isRemoveBackupFileAfterUplaod", "isRemoveBackupFileAfterUpload"},
        {"uploadPartConcurency", "uploadPartConcurrency"},
        {"LOGBACKUPINTERVALL", "logBackupInterval"},  // case does not count
        {"backupDbLists", "backupDBList"},
        {"port ", "port"},
        {"prot", "port"},         // two edits: the most a four-letter key allows
        {"caFile", "kivCaFile"},  // three edits: a third of a nine-letter key
        {"endpoint", "kivEndpoint"},
        {"taskID2", "taskId"},
        {"sk2", "sk"},
        {"xk", "ak"},            // as near to "sk": the key listed first wins
        {"odbcDriverName", ""},  // four edits: more than a third of "odbcDriver"
        {"backupStartTime", "backupStartDate"},
        {"localBackupDir", "localBackupFileDir"},  // four edits: up to six for a key this long
        {"logBackupIntervalMinutes", ""},
        {"user", ""},  // half of "username" missing
        {"id", ""},    // two edits from "biz", more than half of it
        {"comment", ""},
        {"_comment", ""},
        {"", ""},
        {std::string(1 << 20, 'x'), ""},
        {"r\xC3\xA9gion", "region"},  // a non-ASCII letter is two edits
    };
    for (const Case& c : cases) {
        // Cut to 40 characters so that a failure does not print the million-letter key.
        SCOPED_TRACE(c.key.substr(0, 40));
        EXPECT_EQ(NearestStartParamKey(c.key), c.nearest);
    }
}

// Unknown keys are the root object's members that name no field, each name once in the order it
// first appears; members of nested values and names that differ from a field's only in case are
// not unknown. A file written for something else is named in part.
TEST(UnknownKeys, CollectedFromTheRootObject) {
    // Builds 25 distinct unknown members, extra0 to extra24, each ending in a comma, so that the
    // closing piece can follow directly.
    std::string many = "{";
    for (int i = 0; i < 25; ++i) many += fmt::format(R"("extra{}":{},)", i, i);
    // The repeated extra0 is among the 20 names kept, so it is recognised and not counted again.
    // The repeated extra24 lies beyond them and is counted once more, giving 5 + 1 = 6.
    many += R"("extra0":0,"extra24":1,"ak":"a"})";
    std::vector<std::string> first20;
    for (int i = 0; i < 20; ++i) first20.push_back(fmt::format("extra{}", i));
    struct Case {
        std::string text;
        std::vector<std::string> names;
        // Counts members and not distinct names, because a name beyond the first 20 is not
        // remembered.
        int64_t more;
        bool decodes;
    };
    // Case is ignored when a name is matched against the fields, so TASKID is known, but unknown
    // names are compared exactly, so "Foo" and "foo" are two. In the second case "x" and "b" are
    // reported themselves, while the misspelt key inside "x" is not.
    const Case cases[] = {
        {R"({"ak":"a","TASKID":"t","port":1})", {}, 0, true},
        {R"({"logBackupIntervall":5,"ak":"a","x":{"uploadRateMBLimt":1},"b":[{"c":1}],"logBackupIntervall":6})",
         {"logBackupIntervall", "x", "b"},
         0,
         true},
        {R"({"Foo":1,"foo":2,"Foo":3})", {"Foo", "foo"}, 0, true},
        // The values are read after the names: a wrong one still leaves the names to warn of.
        {R"({"hots":"h","port":"1433"})", {"hots"}, 0, false},
        {many, first20, 6, true},  // 5 names beyond the first 20, and "extra24" again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        UnknownKeys unknown;
        auto p = DecodeStartParamJSON(c.text, &unknown);
        EXPECT_EQ(static_cast<bool>(p), c.decodes);
        // Checked whether or not decoding succeeded, since the names must be filled in even when a
        // value has the wrong type.
        EXPECT_EQ(unknown.names, c.names);
        EXPECT_EQ(unknown.more, c.more);
    }
    // Text that is not one JSON object has no keys to speak of.
    for (const char* text : {R"({"hots":"h",)", R"([{"hots":"h"}])"}) {
        UnknownKeys unknown;
        // The first text breaks off after a complete member, yet "hots" must not be reported:
        // names are given out only for text that is one whole object.
        EXPECT_FALSE(DecodeStartParamJSON(text, &unknown));
        EXPECT_TRUE(unknown.names.empty()) << text;
    }
}

TEST(UnknownKeys, WarningLines) {
    UnknownKeys unknown;
    unknown.names = {"logBackupIntervall", "comment", "a\"b\nc"};
    // There is one line for each name, in the order of the names, and a suggestion is added just
    // where NearestStartParamKey finds one.
    EXPECT_EQ(UnknownKeyWarnings(unknown),
              (std::vector<std::string>{
                  R"(unknown key "logBackupIntervall" in startParam.json, ignored; did you mean "logBackupInterval"?)",
                  R"(unknown key "comment" in startParam.json, ignored)",
                  // A quote or a line break in a name cannot end the text or the line.
                  R"(unknown key "a\"b\nc" in startParam.json, ignored)"}));
    // The count is set by hand and need not agree with the length of the list. It adds one summary
    // line after the named keys.
    unknown.names = {"x"};
    unknown.more = 7;
    EXPECT_EQ(UnknownKeyWarnings(unknown),
              (std::vector<std::string>{R"(unknown key "x" in startParam.json, ignored)",
                                        "7 more members with unknown keys in startParam.json, ignored"}));
    // With no names and a count of 0 there are no lines at all, so an ordinary file causes no
    // warning.
    EXPECT_TRUE(UnknownKeyWarnings(UnknownKeys{}).empty());
}

TEST(ParseOptions, SyntaxDefaultsAndStop) {
    // One or two dashes and either "=" or a separate argument are equal forms. A value starts
    // after the first "=", so "-ak=a=b" gives "a=b", and an integer may carry a plus sign. The
    // first argument that is neither an option nor an option's value ends the reading.
    auto p = ParseOptions({"-biz", "OnlyUpload", "--taskId=t 1", "-port=-3", "--logBackupInterval", "+7", "-ak=a=b",
                           "rest", "-sk", "ignored"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Biz, "OnlyUpload");
    EXPECT_EQ(p->TaskId, "t 1");
    EXPECT_EQ(p->Port, -3);
    EXPECT_EQ(p->LogBackupInterval, 7);
    EXPECT_EQ(p->AK, "a=b");
    EXPECT_EQ(p->SK, "");  // reading stopped at "rest"

    // These defaults belong to the option parser alone; the JSON decoder leaves the same fields at
    // 0 when their keys are absent.
    auto d = ParseOptions({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->UploadRateMBLimit, 50);
    EXPECT_EQ(d->LogBackupInterval, 20);
    EXPECT_EQ(d->Port, 0);
    EXPECT_EQ(d->IsRemoveBackupFileAfterUpload, 0);

    // A bare "--" ends the options, so the "-biz" after it is not read and no error is raised.
    auto dashes = ParseOptions({"--", "-biz", "x"});
    ASSERT_TRUE(dashes);
    EXPECT_EQ(dashes->Biz, "");
}

// The ODBC driver is named on the command line or in the parameter file; a name has spaces.
TEST(ParseOptions, OdbcDriverFromEitherSource) {
    // The whole driver name is one argument, and the option after it is still read, which shows
    // that its spaces do not split the value.
    auto cli = ParseOptions({"-odbcDriver", "ODBC Driver 17 for SQL Server", "-biz", "OnlyUpload"});
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->OdbcDriver, "ODBC Driver 17 for SQL Server");
    EXPECT_EQ(cli->Biz, "OnlyUpload");
    EXPECT_EQ(optionLine(OptionUsage(), "-odbcDriver"),
              "-odbcDriver NAME ODBC driver for SQL Server (default the newest SQL Server driver installed)")
        << OptionUsage();
    auto file = DecodeStartParamJSON(R"({"odbcDriver":"FreeTDS"})");
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->OdbcDriver, "FreeTDS");
    EXPECT_EQ(ParseOptions({})->OdbcDriver, "");  // empty: the newest SQL Server driver installed
}

TEST(ParseOptions, ParserEndsTheRun) {
    struct Case {
        std::vector<std::string> args;
        // The exit status the process should end with: 0 when the usage was asked for, 2 for a bad
        // command line.
        int status;
        const char* problem;  // first line on standard error, empty for the usage request
    };
    // Option names are matched with their case, unlike the keys of the file, so "-Biz" is unknown.
    // The number of twenty nines does not fit 64 bits and is reported like any other text that is
    // not an integer. A third dash or an empty name is a syntax error, not an unknown option.
    const Case cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-nope", "1"}, 2, "flag provided but not defined: -nope"},
        {{"-Biz", "OnlyUpload"}, 2, "flag provided but not defined: -Biz"},
        {{"-port", "14x"}, 2, "invalid value \"14x\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: parse error"},
        {{"-biz"}, 2, "flag needs an argument: -biz"},
        {{"---biz", "x"}, 2, "bad flag syntax: ---biz"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
    };
    for (const Case& c : cases) {
        auto p = ParseOptions(c.args);
        ASSERT_FALSE(p) << c.args[0];
        EXPECT_EQ(p.error().status, c.status) << c.args[0];
        // The text is the problem line followed by the complete usage, or the usage alone for a
        // help request. The comparison is exact, so nothing may come before or between them.
        EXPECT_EQ(p.error().text, (*c.problem ? std::string(c.problem) + "\n" : std::string()) + OptionUsage());
    }
    const std::string usage = OptionUsage();
    EXPECT_EQ(optionLine(usage, "-uploadRateMBLimit"),
              "-uploadRateMBLimit MIB_PER_S upload rate limit in MiB/s, 0 or less for none (default 50)");
    // A port has no default worth showing: 0 is refused.
    EXPECT_EQ(optionLine(usage, "-port"), "-port PORT SQL Server port");
    EXPECT_EQ(optionLine(usage, "-backupStartDate"),
              R"(-backupStartDate TIME local time "YYYY-MM-DD hh:mm:ss" to start at, e.g. "2025-02-13 15:34:51")");
}

// The usage text says how the program starts, lists every run mode and every option the parser
// takes, each on one line, with the defaults the parser really applies, and the exit statuses.
TEST(OptionUsage, ModesOptionsDefaultsAndExitStatuses) {
    const std::string usage = OptionUsage();
    // Compares the first line alone; the rest of the usage is checked piece by piece below.
    EXPECT_EQ(usage.substr(0, usage.find('\n')),
              "usage: orv-mssql-tool [-option value ...]   (a startParam.json in the working directory wins over "
              "the options)");
    // The line break in front and the two spaces behind make each mode match as an entry of its
    // own. Without them "OnlyUpload" could be satisfied by a mention in some other line.
    for (const char* mode : {kBizFullAndRecurringLogBackup, kBizOnlyRecurringLogBackup, kBizOnlyUpload, kBizGetInfo,
                             kBizSetInfo, kBizStatus, kBizVerify})
        EXPECT_NE(usage.find(std::string("\n  ") + mode + "  "), std::string::npos) << mode;

    // Every option line names an option the parser takes, and the parser's defaults are the ones shown.
    const StartParam defaults = *ParseOptions({});
    struct Shown {
        const char* option;
        std::string value;  // the value the usage shows as default; "" when it shows none
        // Taken from a parse without arguments, so it is the default in force and not a second
        // copy of the expected text.
        int64_t parsed;     // the field after parsing no option
    };
    const Shown shown[] = {
        {"-uploadRateMBLimit", "50", defaults.UploadRateMBLimit},
        {"-uploadPartConcurrency", "1", defaults.UploadPartConcurrency},
        {"-isRemoveBackupFileAfterUpload", "0", defaults.IsRemoveBackupFileAfterUpload},
        {"-logBackupInterval", "20", defaults.LogBackupInterval},
        {"-waitLimitMinutes", "60", defaults.WaitLimitMinutes},
        {"-port", "", defaults.Port},
    };
    for (const Shown& s : shown) {
        SCOPED_TRACE(s.option);
        const std::string line = optionLine(usage, s.option);
        ASSERT_FALSE(line.empty()) << usage;
        // Just -port takes this branch: no default may be shown, and the parsed value is not
        // compared.
        if (s.value.empty()) {
            EXPECT_EQ(line.find("(default"), std::string::npos) << line;
        } else {
            // The usage text and the parser are both held to the same value, so a default changed
            // in just one of them fails here.
            EXPECT_TRUE(line.ends_with(" (default " + s.value + ")")) << line;
            EXPECT_EQ(std::to_string(s.parsed), s.value);
        }
    }
    std::vector<std::string> listed;
    // Walks the usage from one option line to the next. Here at + 3 is the position of the dash,
    // and searching on from at + 1 keeps the same line from being found again.
    for (size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1)) {
        // The name runs from the dash to the first space or line break, so "\n  -port PORT" gives
        // "-port".
        const std::string name = usage.substr(at + 3, usage.find_first_of(" \n", at + 3) - at - 3);
        // The value 1 suits strings, integers and switches alike, so each option can be tried
        // without knowing its type. Range checks play no part, as they are made after parsing.
        auto p = ParseOptions({name + "=1"});
        EXPECT_TRUE(p) << name << ": " << (p ? "" : p.error().text.substr(0, p.error().text.find('\n')));
        listed.push_back(name);
    }
    // The order counts as well as the names. A new option must be entered here at the place it has
    // in the usage text.
    const std::vector<std::string> all{"-biz",
                                       "-taskId",
                                       "-kivEndpoint",
                                       "-region",
                                       "-ak",
                                       "-sk",
                                       "-kivCaFile",
                                       "-localBackupFileDir",
                                       "-uploadRateMBLimit",
                                       "-uploadPartConcurrency",
                                       "-isRemoveBackupFileAfterUpload",
                                       "-host",
                                       "-port",
                                       "-username",
                                       "-password",
                                       "-odbcDriver",
                                       "-backupStartDate",
                                       "-backupDBList",
                                       "-logBackupInterval",
                                       "-key",
                                       "-value",
                                       "-json",
                                       "-waitLimitMinutes",
                                       "-abortStaleUploads"};
    EXPECT_EQ(listed, all);
    // This must be an ASSERT, because the next line would call substr with npos and throw if the
    // heading were absent.
    ASSERT_NE(usage.find("\nExit status:\n"), std::string::npos);
    const std::string exits = usage.substr(usage.find("\nExit status:\n"));
    for (const char* status : {"\n  0  this text was asked for (-h, -help)", "\n  1  bad settings",
                               "\n  2  a bad command line", "\n  3  Status: something needs a person"})
        EXPECT_NE(exits.find(status), std::string::npos) << status;
    // The old listing's help texts were error messages.
    EXPECT_EQ(usage.find("cannot be null"), std::string::npos);
}

// Runs each case in a fresh working directory holding a backup directory "bak".
class ValidationTest : public testing::Test {
protected:
    // The checks look for startParam.json in the working directory, and "bak" is a relative path,
    // so each test needs a directory of its own. The old one is saved first for TearDown, and the
    // log goes to the new one so that tests can read back what was written.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directory("bak");
        InitFileLog(RotationOptions{dir_ / "orvBackupAgent.log"});
    }
    // Runs before dir_ is destroyed, so the process no longer stands in that directory by then. It
    // also gives the next test's SetUp a lasting directory to save.
    void TearDown() override { std::filesystem::current_path(old_); }

    // Settings for the mode that needs the most of them. A test spoils one field of a fresh copy,
    // so the error it gets can come from that field alone. "bak" exists only after SetUp.
    static StartParam full() {
        StartParam p;
        p.Biz = kBizFullAndRecurringLogBackup;
        p.AK = "ak1";
        p.SK = "sk1";
        p.TaskId = "task1";
        p.Endpoint = "http://127.0.0.1:1";
        p.Region = "region-a";
        p.LocalBackupFileDir = "bak";
        p.Host = "127.0.0.1";
        p.Port = 1433;
        p.Username = "sa";
        p.Password = "pw";
        p.BackupStartDate = "2025-02-13 15:34:51";
        p.BackupDBList = "db1, db2";
        p.LogBackupInterval = 20;
        return p;
    }

    // Doubled braces are literal ones for fmt. Only the directory is escaped, so the other strings
    // must hold no quotes or backslashes. uploadPartConcurrency is left out, which gives the test
    // of its range an absent key. Tests add members straight after the opening brace, so that must
    // stay the first character.
    static std::string toJson(const StartParam& p) {
        return fmt::format(
            R"({{"biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}","localBackupFileDir":"{}",)"
            R"("host":"{}","port":{},"username":"{}","password":"{}","backupStartDate":"{}","backupDBList":"{}",)"
            R"("logBackupInterval":{},"isRemoveBackupFileAfterUpload":{}}})",
            p.Biz, p.AK, p.SK, p.TaskId, p.Endpoint, p.Region, testsupport::JsonEscaped(p.LocalBackupFileDir), p.Host,
            p.Port, p.Username, p.Password, p.BackupStartDate, p.BackupDBList, p.LogBackupInterval,
            p.IsRemoveBackupFileAfterUpload);
    }

    // Goes by way of the disk, so that reading, decoding and checking are tested together. Each
    // call replaces the file of the one before.
    std::expected<StartParam, Error> fromFile(const StartParam& p) {
        WriteFile("startParam.json", toJson(p));
        return CheckJSONParam();
    }

    TempDir dir_;
    std::filesystem::path old_;
};

TEST_F(ValidationTest, EachCheckWithItsMessagePerSource) {
    struct Case {
        std::function<void(StartParam&)> change;
        const char* fileMsg;
        // A null pointer means that the command line gives the same message as the file.
        const char* cliMsg;
    };
    // The "%" in the directory name must come out unchanged, so the name may not serve as a format
    // string. 2025-02-30 has the right shape but is no day of the calendar, and it must be
    // refused, not rolled over into March.
    const Case cases[] = {
        {[](StartParam& p) { p.Biz = ""; },
         "biz value not valid, can only be OnlyUpload/FullAndRecurringLogBackup/OnlyRecurringLogBackup", nullptr},
        {[](StartParam& p) { p.AK = ""; }, "ak can not be null", "Your Access Key ID can not be null"},
        {[](StartParam& p) { p.SK = ""; }, "sk can not be null", "Your Secret Access Key can not be null"},
        {[](StartParam& p) { p.TaskId = ""; }, "taskId can not be null", "ORV Task ID can not be null"},
        {[](StartParam& p) { p.Endpoint = ""; }, "kivEndpoint can not be null", "KIV Endpoint can not be null"},
        {[](StartParam& p) { p.Region = ""; }, "region can not be null", "Region can not be null"},
        {[](StartParam& p) { p.LocalBackupFileDir = ""; }, "localBackupFileDir can not be null", nullptr},
        {[](StartParam& p) { p.LocalBackupFileDir = "no%sdir"; }, "目录(no%sdir)不存在", nullptr},
        {[](StartParam& p) { p.Host = ""; }, "host can not be null", nullptr},
        {[](StartParam& p) { p.Port = 0; }, "port can not be 0", nullptr},
        {[](StartParam& p) { p.Username = ""; }, "username can not be null", nullptr},
        {[](StartParam& p) { p.Password = ""; }, "password can not be null", nullptr},
        {[](StartParam& p) { p.BackupStartDate = ""; }, "backupStartDate can not be null", nullptr},
        {[](StartParam& p) { p.BackupStartDate = "2025-02-30 10:00:00"; },
         "Error parsing time, time format not right:2025-02-30 10:00:00, right format:2006-01-02 15:04:05", nullptr},
        {[](StartParam& p) { p.BackupDBList = ""; }, "backupDBList can not be null", nullptr},
        {[](StartParam& p) { p.LogBackupInterval = 0; }, "logBackupInterval can not be 0",
         "LogBackupInterval can not be 0"},
    };
    for (const Case& c : cases) {
        StartParam p = full();
        c.change(p);
        auto f = fromFile(p);
        ASSERT_FALSE(f) << c.fileMsg;
        EXPECT_EQ(f.error().Message(), c.fileMsg);
        // The same settings are handed over as if the option parser had produced them; the parser
        // itself is not run here.
        auto o = CheckParsedOptions(p);
        ASSERT_FALSE(o) << c.fileMsg;
        EXPECT_EQ(o.error().Message(), c.cliMsg ? c.cliMsg : c.fileMsg);
    }
}

TEST_F(ValidationTest, SourceDifferencesAndDerivedBucket) {
    StartParam p = full();
    // The value 2 tells the two sources apart: the file check lets it through unchanged, while the
    // command-line check allows 0 or 1.
    p.IsRemoveBackupFileAfterUpload = 2;
    auto f = fromFile(p);
    ASSERT_TRUE(f) << f.error().Message();
    // The bucket was not in the file. It is "orv-mssql-backup-" followed by the task ID, here
    // task1.
    EXPECT_EQ(f->Bucket, "orv-mssql-backup-task1");
    EXPECT_EQ(f->IsRemoveBackupFileAfterUpload, 2);
    auto o = CheckParsedOptions(p);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "IsRemoveBackupFileAfterUpload value can only be 0 or 1");

    // Upload-only needs no server settings; negative values pass.
    StartParam u;
    // Host, user name, password, start date, database list and log interval keep their initial
    // values, which the full mode would refuse.
    u.Biz = kBizOnlyUpload;
    u.AK = "a";
    u.SK = "s";
    u.TaskId = "t";
    u.Endpoint = "e";
    u.Region = "r";
    u.LocalBackupFileDir = "bak";
    // A negative port passes here; it is 0 that the full mode refuses.
    u.Port = -1;
    auto uo = CheckParsedOptions(u);
    ASSERT_TRUE(uo);
    EXPECT_EQ(uo->Bucket, "orv-mssql-backup-t");
    EXPECT_NE(ReadFile(dir_ / "orvBackupAgent.log").find("\tinfo\tos type:"), std::string::npos);
}

// Unknown keys are warned of (console and log) before any check's error, and the agent goes on
// when nothing else is wrong.
TEST_F(ValidationTest, UnknownKeysAreWarnedOfBeforeAnyError) {
    const std::string misspelt =
        R"(unknown key "logBackupIntervall" in startParam.json, ignored; did you mean "logBackupInterval"?)";
    struct Case {
        const char* name;
        // Receives the text of a file that passes and returns the altered one. New members are
        // added by writing a fresh "{" with them and appending the old text from its second
        // character on.
        std::function<std::string(std::string)> change;  // of a file with every setting right
        // Warnings come first in the order of the keys. After them stands either the error that
        // stops the start or the "os type" line of a file that passed.
        std::vector<std::string> lines;                  // the log's lines, without their time
        bool starts;
    };
    const Case cases[] = {
        {"misspelt interval",
         [](std::string json) {
             // 19 is the length of the key with its two quotes, 17 + 2. The setting is then absent
             // under its right name, stays 0, and so fails its own check after the warning.
             json.replace(json.find("\"logBackupInterval\""), 19, "\"logBackupIntervall\"");
             return json;
         },
         {"info\t" + misspelt, "error\tlogBackupInterval can not be 0"},
         false},
        {"added keys",
         [](std::string json) { return R"({"comment":"x","sk2":"y",)" + json.substr(1); },
         {"info\tunknown key \"comment\" in startParam.json, ignored",
          "info\tunknown key \"sk2\" in startParam.json, ignored; did you mean \"sk\"?",
          "info\tos type:" + std::string(OsType())},
         true},
        {"a value that does not decode",
         [](std::string json) { return R"({"hots":"h","uploadRateMBLimit":"5",)" + json.substr(1); },
         {"info\tunknown key \"hots\" in startParam.json, ignored; did you mean \"host\"?",
          "error\tparse startParam.json failed,err:cannot read string into field \"uploadRateMBLimit\" of type "
          "64-bit integer"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger keeps its file open: this case's lines are those after the earlier ones.
        const size_t before = ReadFile(dir_ / "orvBackupAgent.log").size();
        WriteFile("startParam.json", c.change(toJson(full())));
        auto p = CheckJSONParam();
        EXPECT_EQ(static_cast<bool>(p), c.starts) << (p ? "" : p.error().Message());
        std::vector<std::string> lines;
        const std::string text = ReadFile(dir_ / "orvBackupAgent.log");
        // Starts where the log ended before this case. The next line is taken to begin at end + 1,
        // which relies on each log line ending in a line break.
        for (size_t at = before; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // The time ends at the first tab, so what is left is the level, a tab and the message.
            lines.push_back(line.substr(line.find('\t') + 1));  // without the time
            at = end + 1;
        }
        // Comparing whole lists also catches a line too many and a warning that comes after the
        // error.
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ValidationTest, MissingFileAndUnreadableFile) {
    // SetUp writes no parameter file, so this is the plain missing case.
    auto gone = CheckJSONParam();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "startParam.json not exist");
    // A directory of that name exists but cannot be read as a file, so the message must be the one
    // for a failed read and not "not exist".
    std::filesystem::create_directory("startParam.json");
    auto dir = CheckJSONParam();
    ASSERT_FALSE(dir);
    // Finding the text at position 0 is a test for a prefix. The reason that follows is left open,
    // as its wording may differ between systems.
    EXPECT_EQ(dir.error().Message().rfind("read startParam.json failed,err:", 0), 0u) << dir.error().Message();
}

// Parts of one file sent at once: the same values are good or bad in the file and on the
// command line; an absent setting is 1 in both; a value that is not an integer is refused by the
// reader of each source.
TEST_F(ValidationTest, UploadPartConcurrencyRange) {
    const std::string bad = "uploadPartConcurrency value can only be 1 to 16";
    struct Case {
        // Put into the JSON without added quotes, so "2.5" becomes a number there and "\"4\"" a
        // string.
        const char* value;                // as written in the file and on the command line; nullptr: not given
        int64_t parsed;                   // the field's value when accepted
        std::string fileError, cliError;  // empty when accepted
    };
    // The largest 64-bit integer can be read and so fails on the range, with the same message from
    // both sources. 2.5 and "4" are no integers and fail earlier, in the reader, where each source
    // has its own wording. On the command line the quotes around 4 are part of the value, as no
    // shell removes them.
    const Case cases[] = {
        {nullptr, 1, "", ""},
        {"1", 1, "", ""},
        {"8", 8, "", ""},
        {"16", 16, "", ""},
        {"0", 0, bad, bad},
        {"17", 0, bad, bad},
        {"-1", 0, bad, bad},
        {"9223372036854775807", 0, bad, bad},
        {"2.5", 0,
         R"(parse startParam.json failed,err:cannot read 2.5 into field "uploadPartConcurrency" of type 64-bit integer)",
         "invalid value \"2.5\" for flag -uploadPartConcurrency: parse error"},
        {"\"4\"", 0,
         R"(parse startParam.json failed,err:cannot read string into field "uploadPartConcurrency" of type 64-bit integer)",
         "invalid value \"\"4\"\" for flag -uploadPartConcurrency: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // The range holds both in the upload-only mode and in the mode that needs server settings.
        for (const char* biz : {kBizOnlyUpload, kBizFullAndRecurringLogBackup}) {
            SCOPED_TRACE(biz);
            StartParam p = full();
            p.Biz = biz;
            std::string json = toJson(p);
            // Position 1 is just behind the opening brace, and the trailing comma joins the new
            // member to the next. For a null value the key stays absent, and the result must then
            // be 1.
            if (c.value) json.insert(1, fmt::format(R"("uploadPartConcurrency":{},)", c.value));
            WriteFile("startParam.json", json);
            auto f = CheckJSONParam();
            if (c.fileError.empty()) {
                ASSERT_TRUE(f) << f.error().Message();
                EXPECT_EQ(f->UploadPartConcurrency, c.parsed);
            } else {
                ASSERT_FALSE(f);
                EXPECT_EQ(f.error().Message(), c.fileError);
            }
            // Takes the file away before the command line's turn, so that nothing of it can play a
            // part there.
            std::filesystem::remove("startParam.json");

            // The same settings as in the file, except that -logBackupInterval is not given: its
            // default of 20 satisfies the full mode.
            std::vector<std::string> args{"-biz",
                                          biz,
                                          "-ak",
                                          p.AK,
                                          "-sk",
                                          p.SK,
                                          "-taskId",
                                          p.TaskId,
                                          "-kivEndpoint",
                                          p.Endpoint,
                                          "-region",
                                          p.Region,
                                          "-localBackupFileDir",
                                          p.LocalBackupFileDir,
                                          "-host",
                                          p.Host,
                                          "-port",
                                          "1433",
                                          "-username",
                                          p.Username,
                                          "-password",
                                          p.Password,
                                          "-backupStartDate",
                                          p.BackupStartDate,
                                          "-backupDBList",
                                          p.BackupDBList};
            // The "=" form binds the value to its option, so "-1" cannot be taken for an option of
            // its own.
            if (c.value) args.push_back(std::string("-uploadPartConcurrency=") + c.value);
            auto parsed = ParseOptions(args);
            // A value that is no integer ends here with status 2 and the usage text. One that is
            // out of range parses well and is refused by CheckParsedOptions below. The continue
            // keeps an empty result from being dereferenced.
            if (!parsed) {
                EXPECT_EQ(parsed.error().status, 2);
                EXPECT_EQ(parsed.error().text, c.cliError + "\n" + OptionUsage());
                continue;
            }
            auto o = CheckParsedOptions(*parsed);
            if (c.cliError.empty()) {
                ASSERT_TRUE(o) << o.error().Message();
                EXPECT_EQ(o->UploadPartConcurrency, c.parsed);
            } else {
                ASSERT_FALSE(o);
                EXPECT_EQ(o.error().Message(), c.cliError);
            }
        }
    }
    EXPECT_EQ(optionLine(OptionUsage(), "-uploadPartConcurrency"),
              "-uploadPartConcurrency N parts of one file uploaded at once, 1 to 16 (default 1)");
}

TEST(MaintenanceChecks, SetInfoAndGetInfo) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // nullptr when accepted
    };
    // backupStartDate is a real setting but not one that may be changed this way. The interval
    // must be a whole number, yet -15 is accepted, as no range is checked. The answer for
    // pauseBackup is a small y or n, so "Y" is refused.
    const Case cases[] = {
        {"backupStartDate", "x", "key only support logBackupInterval/pauseBackup"},
        {"", "x", "key only support logBackupInterval/pauseBackup"},
        {"logBackupInterval", "", "value cannot be null"},
        {"logBackupInterval", "ten", "value must be integer"},
        {"logBackupInterval", "1.5", "value must be integer"},
        {"pauseBackup", "Y", "value must be y or n"},
        {"logBackupInterval", "-15", nullptr},
        {"pauseBackup", "n", nullptr},
    };
    for (const Case& c : cases) {
        auto p = checkSetInfo("SetInfo", c.key, c.value);
        if (c.error) {
            ASSERT_FALSE(p) << c.key << "=" << c.value;
            EXPECT_EQ(p.error().Message(), c.error);
        } else {
            ASSERT_TRUE(p) << c.key << "=" << c.value;
            EXPECT_EQ(p->Key, c.key);
            EXPECT_EQ(p->Value, c.value);
        }
    }
    // Both -key and -value parse, so the difference below is the work of the check.
    auto g = CheckParsedOptions(*ParseOptions({"-biz", "GetInfo", "-key", "k", "-value", "v"}));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Biz, "GetInfo");
    EXPECT_EQ(g->Key, "k");
    // The "v" given on the command line is dropped: in this mode only the key is kept.
    EXPECT_EQ(g->Value, "");
}

// The operator's modes: switches on the command line; the bucket and keys from the parameter file
// when there is one, whatever the command line says; one line for what is missing.
TEST(OperatorModeSettings, SwitchesAndTheParameterFileFirst) {
    // A switch alone means true and does not take the next argument as its value, so "-json=false"
    // after it is read as an option. Turning a switch off needs the "=" form.
    auto on = ParseOptions({"-biz", "Verify", "-abortStaleUploads", "-json=false", "-waitLimitMinutes", "5"});
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->AbortStaleUploads);
    EXPECT_FALSE(on->Json);
    EXPECT_EQ(on->WaitLimitMinutes, 5);
    auto off = ParseOptions({"-biz", "Status"});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->Json);
    EXPECT_EQ(off->WaitLimitMinutes, kDefaultWaitLimitMinutes);
    // "yes" is no accepted spelling for a switch and counts as a bad command line.
    auto bad = ParseOptions({"-json=yes"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 2);
    EXPECT_TRUE(IsOperatorMode("Status") && IsOperatorMode("Verify") && !IsOperatorMode("GetInfo"));

    TempDir dir;
    const std::string bak = dir.str();
    // Each value differs from its counterpart in the file, so the result shows where it came from.
    // "/nowhere" would fail the directory check if it were used.
    auto cli = *ParseOptions({"-biz", "Verify", "-json", "-taskId", "cli", "-ak", "cli-ak", "-sk", "cli-sk",
                              "-kivEndpoint", "http://cli", "-region", "r-cli", "-localBackupFileDir", "/nowhere"});
    const std::string file = fmt::format(
        R"({{"biz":"OnlyUpload","ak":"f-ak","sk":"f-sk","taskId":"f1","kivEndpoint":"http://f","region":"r-f",)"
        R"("localBackupFileDir":"{}","uploadRateMBLimit":3}})",
        testsupport::JsonEscaped(bak));
    // The mode and the JSON switch stay those of the command line, although the file says
    // OnlyUpload. Task, keys, endpoint, region and directory come from the file, and the bucket
    // follows the file's task ID.
    auto merged = CheckOperatorParam(cli, file);
    ASSERT_TRUE(merged) << merged.error().Message();
    EXPECT_EQ(merged->Biz, "Verify");
    EXPECT_TRUE(merged->Json);
    EXPECT_EQ(merged->TaskId, "f1");
    EXPECT_EQ(merged->Bucket, "orv-mssql-backup-f1");
    EXPECT_EQ(merged->AK, "f-ak");
    EXPECT_EQ(merged->SK, "f-sk");
    EXPECT_EQ(merged->Endpoint, "http://f");
    EXPECT_EQ(merged->Region, "r-f");
    EXPECT_EQ(merged->LocalBackupFileDir, bak);
    EXPECT_EQ(merged->UploadRateMBLimit, 3);

    struct Case {
        std::vector<std::string> args;
        // The text of the parameter file, handed over directly and not read from disk; nullopt
        // stands for no file.
        std::optional<std::string> file;
        // The start of the expected message. An empty text means that refusal alone is tested, as
        // for the directory that does not exist.
        const char* error;
    };
    // A message ends by naming the source in which the setting was looked for, the command line or
    // startParam.json. Verify with just the sk given still names all four settings in one line.
    // The last file breaks off after its sk, so the parse error must not quote the text around it.
    const Case cases[] = {
        {{"-biz", "Status", "-localBackupFileDir", bak}, std::nullopt, "taskId is not given in the command line"},
        {{"-biz", "Status", "-taskId", "t"}, std::nullopt, "localBackupFileDir is not given in the command line"},
        {{"-biz", "Status"}, R"({"taskId":"t"})", "localBackupFileDir is not given in startParam.json"},
        {{"-biz", "Status", "-taskId", "t", "-localBackupFileDir", bak + "/none"}, std::nullopt, ""},
        {{"-biz", "Verify", "-taskId", "t", "-sk", "secret-sk", "-localBackupFileDir", bak},
         std::nullopt,
         "ak, sk, kivEndpoint and region must be given in the command line"},
        {{"-biz", "Status"}, R"({"taskId":"t","sk":"secret-sk",)", "parse startParam.json failed,err:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto r = CheckOperatorParam(*ParseOptions(c.args), c.file);
        ASSERT_FALSE(r);
        if (*c.error) {
            EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
        }
        // Checked for each case, and it bites in the two that hold this value, one in the
        // arguments and one in the file: an error may not repeat a key's value.
        EXPECT_EQ(r.error().Message().find("secret-sk"), std::string::npos);
        // Operators get a single line, even when several settings are missing.
        EXPECT_EQ(r.error().Message().find('\n'), std::string::npos);
    }
    // Status passes with a task ID and an existing directory. Keys, endpoint and region, which
    // Verify insists on, are not asked for.
    auto status =
        CheckOperatorParam(*ParseOptions({"-biz", "Status", "-taskId", "t", "-localBackupFileDir", bak}), std::nullopt);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->Bucket, "orv-mssql-backup-t");
}

}  // namespace
}  // namespace orv
