#include "model/start_param.h"


#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(DecodeStartParamJSON, AcceptsByteOrderMarksBlankLinesAndCaseInsensitiveKeys) {
    auto p = DecodeStartParamJSON(
        "\xEF\xBB\xBF\n\n  {\"biz\":\"OnlyUpload\",\"TASKID\":\"t-1\",\"Port\":1433,\"ak\":\"A\xEF\xBB\xBF"
        "K\",\"unknown\":[1,{\"x\":2}],\"bucket\":\"given\"}\r\n\n");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Biz, "OnlyUpload");
    EXPECT_EQ(p->TaskId, "t-1");
    EXPECT_EQ(p->Port, 1433);
    EXPECT_EQ(p->AK, "AK");  // every byte-order mark is removed, also inside values
    EXPECT_EQ(p->Bucket, "given");
    EXPECT_EQ(p->UploadRateMBLimit, 0);
    EXPECT_EQ(p->LogBackupInterval, 0);
}

TEST(DecodeStartParamJSON, ExactKeyAndNullHandling) {
    auto p = DecodeStartParamJSON(R"({"taskid":"lower","taskId":"exact","host":null,"port":-7})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->TaskId, "exact");
    EXPECT_EQ(p->Host, "");
    EXPECT_EQ(p->Port, -7);
    auto q = DecodeStartParamJSON(R"({"port":9223372036854775807,"uploadRateMBLimit":-9223372036854775808})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Port, INT64_MAX);
    EXPECT_EQ(q->UploadRateMBLimit, INT64_MIN);
}

// A repeated member name keeps the place where it first appears and takes its last value; names
// that differ in case are members of their own. Members are read in that order, so the order
// decides both which value a field ends with and which wrong type is reported.
TEST(DecodeStartParamJSON, RepeatedNamesKeepTheirFirstPlaceAndTakeTheirLastValue) {
    struct Case {
        const char* text;
        const char* taskId;  // expected field value, or nullptr when decoding fails
        const char* error;   // expected message when it fails
    };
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
        {R"({"port":1,"ak":5,"port":"x"})", nullptr,
         R"(cannot read string into field "port" of type 64-bit integer)"},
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
        if (!p) {
            EXPECT_FALSE(p.error().Message().empty()) << text;
        }
    }
}

TEST(ParseOptions, SyntaxDefaultsAndStop) {
    auto p = ParseOptions({"-biz", "OnlyUpload", "--taskId=t 1", "-port=-3", "--logBackupInterval", "+7",
                           "-ak=a=b", "rest", "-sk", "ignored"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Biz, "OnlyUpload");
    EXPECT_EQ(p->TaskId, "t 1");
    EXPECT_EQ(p->Port, -3);
    EXPECT_EQ(p->LogBackupInterval, 7);
    EXPECT_EQ(p->AK, "a=b");
    EXPECT_EQ(p->SK, "");  // reading stopped at "rest"

    auto d = ParseOptions({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->UploadRateMBLimit, 50);
    EXPECT_EQ(d->LogBackupInterval, 20);
    EXPECT_EQ(d->Port, 0);
    EXPECT_EQ(d->IsRemoveBackupFileAfterUpload, 0);

    auto dashes = ParseOptions({"--", "-biz", "x"});
    ASSERT_TRUE(dashes);
    EXPECT_EQ(dashes->Biz, "");
}

// The ODBC driver is named on the command line or in the parameter file; a name has spaces.
TEST(ParseOptions, OdbcDriverFromEitherSource) {
    auto cli = ParseOptions({"-odbcDriver", "ODBC Driver 17 for SQL Server", "-biz", "OnlyUpload"});
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->OdbcDriver, "ODBC Driver 17 for SQL Server");
    EXPECT_EQ(cli->Biz, "OnlyUpload");
    EXPECT_NE(OptionUsage().find("  -odbcDriver string\n"), std::string::npos) << OptionUsage();
    auto file = DecodeStartParamJSON(R"({"odbcDriver":"FreeTDS"})");
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->OdbcDriver, "FreeTDS");
    EXPECT_EQ(ParseOptions({})->OdbcDriver, "");  // empty: the newest SQL Server driver installed
}

TEST(ParseOptions, ParserEndsTheRun) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* problem;  // first line on standard error, empty for the usage request
    };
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
        EXPECT_EQ(p.error().text, (*c.problem ? std::string(c.problem) + "\n" : std::string()) + OptionUsage());
    }
    const std::string usage = OptionUsage();
    EXPECT_NE(usage.find("  -uploadRateMBLimit int\n    \tfile upload rate limit MB (default 50)\n"), std::string::npos);
    EXPECT_NE(usage.find("  -port int\n    \tsqlserver port cannot be null\n"), std::string::npos);
    EXPECT_NE(usage.find("  -backupStartDate string\n    \tstart backup time, exp:2025-02-13 15:34:51\n"),
              std::string::npos);
}

// Runs each case in a fresh working directory holding a backup directory "bak".
class ValidationTest : public testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directory("bak");
        InitFileLog(RotationOptions{dir_ / "orvBackupAgent.log"});
    }
    void TearDown() override { std::filesystem::current_path(old_); }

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

    static std::string toJson(const StartParam& p) {
        return fmt::format(
            R"({{"biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}","localBackupFileDir":"{}",)"
            R"("host":"{}","port":{},"username":"{}","password":"{}","backupStartDate":"{}","backupDBList":"{}",)"
            R"("logBackupInterval":{},"isRemoveBackupFileAfterUpload":{}}})",
            p.Biz, p.AK, p.SK, p.TaskId, p.Endpoint, p.Region, p.LocalBackupFileDir, p.Host, p.Port, p.Username,
            p.Password, p.BackupStartDate, p.BackupDBList, p.LogBackupInterval, p.IsRemoveBackupFileAfterUpload);
    }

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
        const char* cliMsg;
    };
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
        auto o = CheckParsedOptions(p);
        ASSERT_FALSE(o) << c.fileMsg;
        EXPECT_EQ(o.error().Message(), c.cliMsg ? c.cliMsg : c.fileMsg);
    }
}

TEST_F(ValidationTest, SourceDifferencesAndDerivedBucket) {
    StartParam p = full();
    p.IsRemoveBackupFileAfterUpload = 2;
    auto f = fromFile(p);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Bucket, "orv-mssql-backup-task1");
    EXPECT_EQ(f->IsRemoveBackupFileAfterUpload, 2);
    auto o = CheckParsedOptions(p);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), "IsRemoveBackupFileAfterUpload value can only be 0 or 1");

    // Upload-only needs no server settings; negative values pass.
    StartParam u;
    u.Biz = kBizOnlyUpload;
    u.AK = "a";
    u.SK = "s";
    u.TaskId = "t";
    u.Endpoint = "e";
    u.Region = "r";
    u.LocalBackupFileDir = "bak";
    u.Port = -1;
    auto uo = CheckParsedOptions(u);
    ASSERT_TRUE(uo);
    EXPECT_EQ(uo->Bucket, "orv-mssql-backup-t");
    EXPECT_NE(ReadFile(dir_ / "orvBackupAgent.log").find("\tinfo\tos type:"), std::string::npos);
}

TEST_F(ValidationTest, MissingFileAndUnreadableFile) {
    auto gone = CheckJSONParam();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "startParam.json not exist");
    std::filesystem::create_directory("startParam.json");
    auto dir = CheckJSONParam();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message().rfind("read startParam.json failed,err:", 0), 0u) << dir.error().Message();
}

// Parts of one file sent at once: the same values are good or bad in the file and on the
// command line; an absent setting is 1 in both; a value that is not an integer is refused by the
// reader of each source.
TEST_F(ValidationTest, UploadPartConcurrencyRange) {
    const std::string bad = "uploadPartConcurrency value can only be 1 to 16";
    struct Case {
        const char* value;  // as written in the file and on the command line; nullptr: not given
        int64_t parsed;     // the field's value when accepted
        std::string fileError, cliError;  // empty when accepted
    };
    const Case cases[] = {
        {nullptr, 1, "", ""},
        {"1", 1, "", ""},
        {"8", 8, "", ""},
        {"16", 16, "", ""},
        {"0", 0, bad, bad},
        {"17", 0, bad, bad},
        {"-1", 0, bad, bad},
        {"9223372036854775807", 0, bad, bad},
        {"2.5", 0, R"(parse startParam.json failed,err:cannot read 2.5 into field "uploadPartConcurrency" of type 64-bit integer)",
         "invalid value \"2.5\" for flag -uploadPartConcurrency: parse error"},
        {"\"4\"", 0,
         R"(parse startParam.json failed,err:cannot read string into field "uploadPartConcurrency" of type 64-bit integer)",
         "invalid value \"\"4\"\" for flag -uploadPartConcurrency: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        for (const char* biz : {kBizOnlyUpload, kBizFullAndRecurringLogBackup}) {
            SCOPED_TRACE(biz);
            StartParam p = full();
            p.Biz = biz;
            std::string json = toJson(p);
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
            std::filesystem::remove("startParam.json");

            std::vector<std::string> args{"-biz", biz, "-ak", p.AK, "-sk", p.SK, "-taskId", p.TaskId,
                                          "-kivEndpoint", p.Endpoint, "-region", p.Region,
                                          "-localBackupFileDir", p.LocalBackupFileDir, "-host", p.Host,
                                          "-port", "1433", "-username", p.Username, "-password", p.Password,
                                          "-backupStartDate", p.BackupStartDate, "-backupDBList", p.BackupDBList};
            if (c.value) args.push_back(std::string("-uploadPartConcurrency=") + c.value);
            auto parsed = ParseOptions(args);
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
    EXPECT_NE(OptionUsage().find("  -uploadPartConcurrency int\n    \tparts of one file uploaded at once, 1 to 16 "
                                 "(default 1)\n"),
              std::string::npos);
}

TEST(MaintenanceChecks, SetInfoAndGetInfo) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // nullptr when accepted
    };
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
    auto g = CheckParsedOptions(*ParseOptions({"-biz", "GetInfo", "-key", "k", "-value", "v"}));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Biz, "GetInfo");
    EXPECT_EQ(g->Key, "k");
    EXPECT_EQ(g->Value, "");
}


// The operator's modes: switches on the command line; the bucket and keys from the parameter file
// when there is one, whatever the command line says; one line for what is missing.
TEST(OperatorModeSettings, SwitchesAndTheParameterFileFirst) {
    auto on = ParseOptions({"-biz", "Verify", "-abortStaleUploads", "-json=false", "-waitLimitMinutes", "5"});
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->AbortStaleUploads);
    EXPECT_FALSE(on->Json);
    EXPECT_EQ(on->WaitLimitMinutes, 5);
    auto off = ParseOptions({"-biz", "Status"});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->Json);
    EXPECT_EQ(off->WaitLimitMinutes, kDefaultWaitLimitMinutes);
    auto bad = ParseOptions({"-json=yes"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 2);
    EXPECT_TRUE(IsOperatorMode("Status") && IsOperatorMode("Verify") && !IsOperatorMode("GetInfo"));

    TempDir dir;
    const std::string bak = dir.str();
    auto cli = *ParseOptions({"-biz", "Verify", "-json", "-taskId", "cli", "-ak", "cli-ak", "-sk", "cli-sk",
                              "-kivEndpoint", "http://cli", "-region", "r-cli", "-localBackupFileDir", "/nowhere"});
    const std::string file = fmt::format(
        R"({{"biz":"OnlyUpload","ak":"f-ak","sk":"f-sk","taskId":"f1","kivEndpoint":"http://f","region":"r-f",)"
        R"("localBackupFileDir":"{}","uploadRateMBLimit":3}})",
        bak);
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
        std::optional<std::string> file;
        const char* error;
    };
    const Case cases[] = {
        {{"-biz", "Status", "-localBackupFileDir", bak}, std::nullopt, "taskId is not given in the command line"},
        {{"-biz", "Status", "-taskId", "t"}, std::nullopt, "localBackupFileDir is not given in the command line"},
        {{"-biz", "Status"}, R"({"taskId":"t"})", "localBackupFileDir is not given in startParam.json"},
        {{"-biz", "Status", "-taskId", "t", "-localBackupFileDir", bak + "/none"}, std::nullopt, ""},
        {{"-biz", "Verify", "-taskId", "t", "-sk", "secret-sk", "-localBackupFileDir", bak}, std::nullopt,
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
        EXPECT_EQ(r.error().Message().find("secret-sk"), std::string::npos);
        EXPECT_EQ(r.error().Message().find('\n'), std::string::npos);
    }
    auto status = CheckOperatorParam(*ParseOptions({"-biz", "Status", "-taskId", "t", "-localBackupFileDir", bak}),
                                     std::nullopt);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->Bucket, "orv-mssql-backup-t");
}

}  // namespace
}  // namespace orv
