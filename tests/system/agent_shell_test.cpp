// Runs the real program in fresh working directories: start parameters, console and log lines,
// exit statuses, the maintenance modes and one agent per working directory.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "child_process.h"
#include "temp_dir.h"
#include "text_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// The message parts of console lines ("<time>\t<LEVEL>\t<message>").
std::vector<std::string> consoleMessages(const std::string& out, const std::string& level) {
    // The pattern has to match the whole line, so output of another shape (usage text, GetInfo's
    // settings) is dropped without a failure. The time ends in a numeric offset such as +0000 or
    // in Z.
    static const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:[+-]\d{4}|Z))\t(INFO|ERROR)\t(.*))");
    std::vector<std::string> msgs;
    for (const auto& l : SplitLines(out)) {
        std::smatch m;
        // The time is captured too, which makes the level group 2 and the message group 3.
        if (std::regex_match(l, m, line) && m[2] == level) msgs.push_back(m[3]);
    }
    return msgs;
}

// The same filter for the log file, whose lines carry a time without milliseconds or zone and the
// level in lower case. The time is not captured here, so the level is group 1 and the message
// group 2. Asking for "ERROR" instead of "error" would give an empty list.
std::vector<std::string> fileMessages(const std::string& log, const std::string& level) {
    static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(info|error)\t(.*))");
    std::vector<std::string> msgs;
    for (const auto& l : SplitLines(log)) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[1] == level) msgs.push_back(m[2]);
    }
    return msgs;
}

// googletest builds a new fixture object for each test, so each starts with its own directory.
// Within one test the directory is shared by all the processes it starts: settings, log, database
// and lock file stay from one run to the next unless the test removes them.
class AgentShell : public testing::Test {
protected:
    // Start parameters name this directory by the relative path "bak", which works because the
    // child runs with dir_ as its working directory.
    void SetUp() override { fs::create_directory(dir_ / "bak"); }

    // For starts that are expected to end by themselves, with 20 s as the limit. TZ is fixed so
    // that times do not depend on the zone of the machine running the test.
    ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORV_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, ProcessOptions{dir_.str(), {{"TZ", "UTC0"}}, ""}, 20s);
    }

    // For programs that stay up, such as an agent waiting for its storage or a maintenance mode.
    // The caller polls the output through the returned handle and ends the process with Kill().
    std::unique_ptr<Process> start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ORV_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, ProcessOptions{dir_.str(), {{"TZ", "UTC0"}}, ""});
    }

    // Reads the file anew at each call. Runs in the same directory add to one log, so a test that
    // counts lines per run removes the file first.
    std::string log() { return ReadFile(dir_ / "orvBackupAgent.log"); }

    TempDir dir_;
};

// Compared as a whole, so a start that is checked against it must use the task ID T-7.
// OneAgentPerWorkingDirectory runs as t-7 and spells out its own line; a change of the version
// text has to be made in both places.
const char* kStartLine = "agent start, version:2025_0402_1444, orv task id:T-7, runtime log file is orvBackupAgent.log";

TEST_F(AgentShell, ParameterFileWithByteOrderMarkStartsTheAgent) {
    // The JSON is preceded by the three bytes of the UTF-8 byte order mark, a line feed and
    // spaces, and followed by blank lines. All of this has to be skipped for the settings to be
    // read.
    WriteFile(dir_ / "startParam.json",
              "\xEF\xBB\xBF\n  {\"biz\":\"OnlyUpload\",\"ak\":\"AK\",\"sk\":\"SECRET-SK\",\"TASKID\":\"T-7\","
              "\"kivEndpoint\":\"http://127.0.0.1:9\",\"region\":\"r1\",\"localBackupFileDir\":\"bak\"}\n\n");
    // Options on the command line are ignored while the file exists.
    const ProcessResult r = run({"-biz", "GetInfo"});
    // The task ID read from the capitalised key names a bucket the storage can never have: the
    // storage check before any work refuses it, and the run ends there.
    EXPECT_EQ(r.exitCode, 1);
    // GetInfo, given on the command line, would print the stored settings and stay running. The
    // start line together with exit status 1 therefore shows that the file decided the mode.
    EXPECT_EQ(consoleMessages(r.out, "INFO"), (std::vector<std::string>{kStartLine}));
    const auto errors = consoleMessages(r.out, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The reason after the last colon is left open.
    EXPECT_EQ(
        errors[0].rfind("storage refused the agent: endpoint http://127.0.0.1:9, bucket orv-mssql-backup-T-7: ", 0), 0u)
        << errors[0];
    // The log has one line more than the console: the operating system comes before the start
    // line.
    const auto info = fileMessages(log(), "info");
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[0], std::string("os type:") + ORV_OS_NAME);
    EXPECT_EQ(info[1], kStartLine);
    EXPECT_EQ(r.out.find("SECRET-SK"), std::string::npos);
    EXPECT_EQ(log().find("SECRET-SK"), std::string::npos);
}

TEST_F(AgentShell, BadParameterFilesEndTheRunWithTheirMessages) {
    struct Case {
        std::string json;
        std::string message;  // the whole message, or its beginning when it ends with "..."
        int times;            // how often it shows on the console and in the file
    };
    // Each case gets past the checks before the one it is meant for. GetInfo is refused here
    // although the command line accepts it. The percent sign in "nope%d" must come out unchanged
    // in the message. The last case names startParam.json itself as the certificate file: it can
    // be read but holds no certificate.
    const Case cases[] = {
        {R"({"biz":"OnlyUpload","port":"1433"})", "parse startParam.json failed,err:...", 2},
        {R"({"biz":"GetInfo","key":"pauseBackup"})",
         "biz value not valid, can only be OnlyUpload/FullAndRecurringLogBackup/OnlyRecurringLogBackup", 2},
        {R"({"biz":"OnlyUpload","ak":"a","sk":"s","taskId":"t","kivEndpoint":"e","region":"r","localBackupFileDir":"nope%d"})",
         "目录(nope%d)不存在", 1},
        {R"({"biz":"FullAndRecurringLogBackup","ak":"a","sk":"s","taskId":"t","kivEndpoint":"e","region":"r",)"
         R"("localBackupFileDir":"bak","host":"h","port":1,"username":"u","password":"p","backupStartDate":"2025-02-13 15:34",)"
         R"("backupDBList":"db1","logBackupInterval":5})",
         "Error parsing time, time format not right:2025-02-13 15:34, right format:2006-01-02 15:04:05", 3},
        {R"({"biz":"FullAndRecurringLogBackup","ak":"a","sk":"s","taskId":"t","kivEndpoint":"e","region":"r",)"
         R"("localBackupFileDir":"bak","host":"h","port":1,"username":"u","password":"p","backupStartDate":"2025-02-13 15:34:00",)"
         R"("backupDBList":"db1"})",
         "logBackupInterval can not be 0", 2},
        {R"({"biz":"OnlyUpload","ak":"a","sk":"s","taskId":"t","kivEndpoint":"e","region":"r","kivCaFile":"no-ca.pem"})",
         "kivCaFile no-ca.pem cannot be read", 2},
        {R"({"biz":"OnlyUpload","ak":"a","sk":"s","taskId":"t","kivEndpoint":"e","region":"r","kivCaFile":"startParam.json"})",
         "kivCaFile startParam.json holds no PEM certificate", 2},
    };
    for (const Case& c : cases) {
        // The log grows from run to run, so without this the error count of one case would include
        // those of the cases before it. In the first round there is no file yet, which fs::remove
        // accepts.
        fs::remove(dir_ / "orvBackupAgent.log");
        WriteFile(dir_ / "startParam.json", c.json);
        const ProcessResult r = run({});
        EXPECT_EQ(r.exitCode, 1) << c.json;
        const auto console = consoleMessages(r.out, "ERROR");
        const auto file = fileMessages(log(), "error");
        // These two are ASSERTs because the loop below indexes both lists by the console's count;
        // a shorter file list would be read past its end.
        ASSERT_EQ(console.size(), static_cast<size_t>(c.times)) << r.out;
        ASSERT_EQ(file.size(), static_cast<size_t>(c.times)) << log();
        for (size_t i = 0; i < console.size(); ++i) {
            if (c.message.ends_with("...")) {
                // Dropping the three dots turns "parse startParam.json failed,err:..." into the
                // prefix "parse startParam.json failed,err:". The size check after it demands that
                // some detail follows the prefix.
                const std::string prefix = c.message.substr(0, c.message.size() - 3);
                EXPECT_EQ(console[i].rfind(prefix, 0), 0u) << console[i];
                EXPECT_GT(console[i].size(), prefix.size());
            } else {
                EXPECT_EQ(console[i], c.message);
            }
            EXPECT_EQ(file[i], console[i]);
        }
        // The start line is an INFO line, so an empty list shows that the parameters were refused
        // before the agent announced itself.
        EXPECT_TRUE(consoleMessages(r.out, "INFO").empty());
    }
}

TEST_F(AgentShell, CommandLineChecksDefaultsAndUsage) {
    // Complete except for the port, so the port check is the one that fails. The list mixes "-name
    // value" with "-name=value", and "--port" is added further down, so the three spellings are
    // covered together.
    const std::vector<std::string> base{"-biz",
                                        "FullAndRecurringLogBackup",
                                        "-ak",
                                        "a",
                                        "-sk",
                                        "s",
                                        "-taskId",
                                        "T-7",
                                        "-kivEndpoint",
                                        "e",
                                        "-region",
                                        "r",
                                        "-localBackupFileDir",
                                        "bak",
                                        "-host",
                                        "h",
                                        "-username",
                                        "u",
                                        "-password",
                                        "p",
                                        "-backupStartDate=2025-02-13 15:34:51",
                                        "-backupDBList",
                                        "db1"};
    ProcessResult r = run(base);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(consoleMessages(r.out, "ERROR"), (std::vector<std::string>{"port can not be 0", "port can not be 0"}));

    // With a port the defaults carry the rest (interval 20 is not 0).
    std::vector<std::string> ok = base;
    ok.insert(ok.end(), {"--port", "1433"});
    r = run(ok);
    // The endpoint "e" leads to no storage, so the test looks at the start line and leaves open
    // how the run ends.
    EXPECT_EQ(consoleMessages(r.out, "INFO"), std::vector<std::string>{kStartLine});

    std::vector<std::string> remove = ok;
    remove.insert(remove.end(), {"-isRemoveBackupFileAfterUpload", "2"});
    r = run(remove);
    EXPECT_EQ(r.exitCode, 1);
    // at(0) throws when there is no error line, which fails the test, where operator[] on an empty
    // vector would be undefined behaviour.
    EXPECT_EQ(consoleMessages(r.out, "ERROR").at(0), "IsRemoveBackupFileAfterUpload value can only be 0 or 1");

    // The task ID, endpoint and region are missing as well. Looking at the first error pins the
    // order of the checks: the secret key is reported before those.
    r = run({"-biz", "OnlyUpload", "-ak", "a"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(consoleMessages(r.out, "ERROR").at(0), "Your Secret Access Key can not be null");

    // backupStartDate is among the settings GetInfo prints, yet SetInfo does not accept it. The
    // refusal ends the program with status 1, while an accepted SetInfo stays running.
    r = run({"-biz", "SetInfo", "-key", "backupStartDate", "-value", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(consoleMessages(r.out, "ERROR"),
              std::vector<std::string>{"key only support logBackupInterval/pauseBackup"});
}

// -h answers on standard output with status 0: how the program starts, every run mode, every
// option, the exit statuses. A bad command line gets its problem and the same text on standard
// error, with status 2. Neither writes a log.
TEST_F(AgentShell, UsageOnRequestAndAfterABadCommandLine) {
    const ProcessResult help = run({"-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    const std::string& usage = help.out;
    EXPECT_EQ(usage.rfind("usage: orv-mssql-tool [-option value ...]   (a startParam.json in the working directory "
                          "wins over the options)\n",
                          0),
              0u)
        << usage;
    // The line start with its indent and the two spaces after the name tie the match to the mode's
    // own entry, so a mention elsewhere in the text does not count.
    for (const char* mode : {"OnlyUpload", "FullAndRecurringLogBackup", "OnlyRecurringLogBackup", "GetInfo", "SetInfo",
                             "Status", "Verify"})
        EXPECT_NE(usage.find(std::string("\n  ") + mode + "  "), std::string::npos) << mode;
    // The text after each name is its value's placeholder. "-json " and "-abortStaleUploads " have
    // none; their trailing space keeps a longer option name from matching.
    for (const char* option : {"-biz MODE",
                               "-taskId ID",
                               "-kivEndpoint URL",
                               "-region REGION",
                               "-ak KEY_ID",
                               "-sk SECRET",
                               "-kivCaFile FILE",
                               "-localBackupFileDir DIR",
                               "-uploadRateMBLimit MIB_PER_S",
                               "-uploadPartConcurrency N",
                               "-isRemoveBackupFileAfterUpload 0|1",
                               "-host HOST",
                               "-port PORT",
                               "-username NAME",
                               "-password PASSWORD",
                               "-odbcDriver NAME",
                               "-backupStartDate TIME",
                               "-backupDBList DB1,DB2",
                               "-logBackupInterval MINUTES",
                               "-key KEY",
                               "-value VALUE",
                               "-json ",
                               "-waitLimitMinutes MINUTES",
                               "-abortStaleUploads "})
        EXPECT_NE(usage.find(std::string("\n  ") + option), std::string::npos) << option;
    // The statuses are searched from this heading on, so an indented digit earlier in the usage
    // text cannot satisfy the check.
    const size_t exits = usage.find("\nExit status:\n");
    ASSERT_NE(exits, std::string::npos) << usage;
    for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
        EXPECT_NE(usage.find(status, exits), std::string::npos) << status;
    EXPECT_EQ(run({"-help"}).out, usage);

    struct Case {
        std::vector<std::string> args;
        const char* problem;  // the first line on standard error
    };
    const Case cases[] = {
        {{"-bogus=1"}, "flag provided but not defined: -bogus"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-biz", "OnlyUpload", "-uploadRateMBLimit", "5MB"},
         "invalid value \"5MB\" for flag -uploadRateMBLimit: parse error"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.problem;
        // The parentheses make "\n" + usage a std::string first; two plain C strings could not be
        // added. The whole of standard error is compared, so nothing may stand between the problem
        // line and the text that -h prints.
        EXPECT_EQ(r.err, c.problem + ("\n" + usage));
        EXPECT_EQ(r.out, "");
    }
    // Stands after all the runs of this test, so a single check covers the help requests and the
    // three bad command lines.
    EXPECT_FALSE(fs::exists(dir_ / "orvBackupAgent.log"));
}

// An unknown key of startParam.json is one warning line, on the console and in the log, naming
// the known key nearest to it, before any check's error; the agent goes on when nothing else is wrong.
TEST_F(AgentShell, UnknownParameterKeysAreWarnedOf) {
    // The capital in T-7 matters for the second run below: the storage check refuses that bucket
    // name and the run ends. With a name such as t-7 the agent would keep waiting for the storage,
    // and run() needs a program that ends.
    const std::string settings =
        R"("ak":"a","sk":"SECRET-SK","taskId":"T-7","kivEndpoint":"http://127.0.0.1:9","region":"r","localBackupFileDir":"bak")";
    WriteFile(dir_ / "startParam.json",
              R"({"biz":"FullAndRecurringLogBackup",)" + settings +
                  R"(,"host":"h","port":1,"username":"u","password":"p","backupStartDate":"2025-02-13 15:34:00",)"
                  R"("backupDBList":"db1","logBackupIntervall":5})");
    ProcessResult r = run({});
    const std::string warning =
        R"(unknown key "logBackupIntervall" in startParam.json, ignored; did you mean "logBackupInterval"?)";
    EXPECT_EQ(r.exitCode, 1);
    // The misspelt key is ignored, not taken for its neighbour, so the interval stays 0 and its
    // check fails. The start line is therefore missing and the warning is the one INFO line.
    EXPECT_EQ(consoleMessages(r.out, "INFO"), std::vector<std::string>{warning});
    EXPECT_EQ(consoleMessages(r.out, "ERROR"),
              (std::vector<std::string>{"logBackupInterval can not be 0", "logBackupInterval can not be 0"}));
    // The warning comes first in the output as in the log.
    EXPECT_LT(r.out.find(warning), r.out.find("logBackupInterval can not be 0"));
    const std::string firstLog = log();
    EXPECT_EQ(fileMessages(firstLog, "info"), std::vector<std::string>{warning});
    EXPECT_LT(firstLog.find(warning), firstLog.find("logBackupInterval can not be 0"));

    // Clears the first run's lines, so that the log's first two info entries are this run's
    // warnings.
    fs::remove(dir_ / "orvBackupAgent.log");
    // "comment" is not near any known key and gets no suggestion; "uploadRateMBLimt" lacks one
    // letter and does. The warnings are expected in the order of the keys in the file.
    WriteFile(dir_ / "startParam.json",
              R"({"biz":"OnlyUpload",)" + settings + R"(,"comment":"x","uploadRateMBLimt":5})");
    r = run({});
    const std::vector<std::string> warnings{
        R"(unknown key "comment" in startParam.json, ignored)",
        R"(unknown key "uploadRateMBLimt" in startParam.json, ignored; did you mean "uploadRateMBLimit"?)"};
    const auto info = consoleMessages(r.out, "INFO");
    ASSERT_GE(info.size(), 3u) << r.out;
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 3),
              (std::vector<std::string>{warnings[0], warnings[1], kStartLine}));
    const auto fileInfo = fileMessages(log(), "info");
    // Two entries are compared here against three on the console, because the log's operating
    // system line belongs to the file alone and the start line is not directly next.
    ASSERT_GE(fileInfo.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(fileInfo.begin(), fileInfo.begin() + 2), warnings);
}

TEST_F(AgentShell, MaintenanceModesShowAndStoreSettingsThenStayIdle) {
    auto get = start({"-biz", "GetInfo"});
    // pauseBackup is the last of the three settings printed, so waiting for it lets the whole
    // output be compared afterwards.
    ASSERT_TRUE(
        get->WaitForOutput([](const std::string& o) { return o.find("pauseBackup:") != std::string::npos; }, 10s))
        << get->Out();
    // The output is bare, without times or a start line. In a fresh directory the values are
    // empty, and the database is created even by this reading mode.
    EXPECT_EQ(get->Out(), "backupStartDate:\nlogBackupInterval:\npauseBackup:\n");
    EXPECT_TRUE(fs::exists(dir_ / "orvBackupManifest.db"));
    // Gives a program that ends after printing the time to do so; checked at once, it might still
    // be seen running.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(get->Running());
    get->Kill();

    // pauseBackup is set twice, to y and then to n, so that the final GetInfo also shows that a
    // later value replaces the earlier one.
    for (const auto& [key, value] :
         {std::pair{"pauseBackup", "y"}, std::pair{"pauseBackup", "n"}, std::pair{"logBackupInterval", "15"}}) {
        auto set = start({"-biz", "SetInfo", "-key", key, "-value", value});
        const std::string expected = std::string("update info success, key:") + key + ", value:" + value;
        // Compared for equality, so the message comes without a line feed. The process is killed
        // soon after it appears, so the value has to be stored by the time the message is printed.
        ASSERT_TRUE(set->WaitForOutput([&](const std::string& o) { return o == expected; }, 10s)) << set->Out();
        EXPECT_TRUE(set->Running());
        set->Kill();
    }

    get = start({"-biz", "GetInfo"});
    ASSERT_TRUE(
        get->WaitForOutput([](const std::string& o) { return o.find("pauseBackup:") != std::string::npos; }, 10s));
    // Read by a new process after the earlier ones were killed, so 15 and n can only come from the
    // database file.
    EXPECT_EQ(get->Out(), "backupStartDate:\nlogBackupInterval:15\npauseBackup:n\n");
}

TEST_F(AgentShell, SetInfoWaitsForABusyDatabase) {
    // Create the database, then hold its write lock from this process.
    auto set = start({"-biz", "SetInfo", "-key", "pauseBackup", "-value", "y"});
    // Any output will do here: it shows that the first SetInfo has got through, so the database
    // file exists before this process opens it.
    ASSERT_TRUE(set->WaitForOutput([](const std::string& o) { return !o.empty(); }, 10s));
    set->Kill();

    sqlite3* db = nullptr;
    // sqlite3_open takes its file name in UTF-8, hence the conversion of the path.
    ASSERT_EQ(sqlite3_open(platform::PathToUtf8(dir_ / "orvBackupManifest.db").c_str(), &db), SQLITE_OK);
    // An exclusive transaction keeps other connections from writing until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    set = start({"-biz", "SetInfo", "-key", "pauseBackup", "-value", "n"});
    // Long enough for a SetInfo that gave up on the locked database, or went past the lock, to
    // have printed something.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(set->Out(), "");  // still waiting for the lock
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The same process, started while the lock was held, has to finish its update after the
    // release; it is not started again.
    EXPECT_TRUE(set->WaitForOutput(
        [](const std::string& o) { return o == "update info success, key:pauseBackup, value:n"; }, 10s))
        << set->Out();
}

TEST_F(AgentShell, OneAgentPerWorkingDirectory) {
    // An upload-only agent without a storage to reach: it opens its database, stores its interval
    // and then waits for the storage, holding the directory, without any server.
    const std::string params =
        R"({"biz":"OnlyUpload","ak":"AK","sk":"SECRET-SK","taskId":"t-7","kivEndpoint":"http://127.0.0.1:9",)"
        R"("region":"r1","localBackupFileDir":"bak","logBackupInterval":7,"backupStartDate":"2999-01-01 00:00:00"})";
    // The agent gets to its first storage request after taking the directory and storing its
    // interval, so this text marks the point from which other starts can be tried.
    const auto waiting = [](const std::string& o) { return o.find("storage request failed: ") != std::string::npos; };
    const std::string startLine =
        "agent start, version:2025_0402_1444, orv task id:t-7, runtime log file is orvBackupAgent.log";
    // The pid is that of the agent holding the directory, not of the refused process.
    const auto refusal = [](int pid) {
        return "another agent is running in this working directory, pid:" + std::to_string(pid) +
               ", lock file:orvBackupAgent.lock";
    };
    WriteFile(dir_ / "startParam.json", params);
    auto first = start({});
    ASSERT_TRUE(first->WaitForOutput(waiting, 10s)) << first->Out();

    const std::vector<std::string> kiv{
        "-ak", "AK", "-sk", "SECRET-SK", "-kivEndpoint", "http://127.0.0.1:9", "-region", "r1", "-localBackupFileDir",
        "bak"};
    const std::vector<std::string> server{"-host",
                                          "127.0.0.1",
                                          "-port",
                                          "9",
                                          "-username",
                                          "u",
                                          "-password",
                                          "p",
                                          "-backupStartDate=2020-01-01 00:00:00",
                                          "-backupDBList",
                                          "db1"};
    // Builds a complete command line for the given mode. The server settings are added for the two
    // modes that back up databases, so a refusal cannot be put down to a missing option.
    auto options = [&](const std::string& biz, const std::string& task, bool withServer) {
        std::vector<std::string> args{"-biz", biz, "-taskId", task};
        args.insert(args.end(), kiv.begin(), kiv.end());
        if (withServer) args.insert(args.end(), server.begin(), server.end());
        return args;
    };
    struct Starter {
        const char* what;
        bool parameterFile;  // startParam.json present: the options are ignored
        std::vector<std::string> args;
    };
    // The first two starts read the same parameter file as the running agent. The other three use
    // options, with different task IDs and modes, to show that the refusal depends on the
    // directory alone.
    const Starter starts[] = {
        {"the same start again", true, {}},
        {"a maintenance command typed beside the parameter file", true, {"-biz", "GetInfo"}},
        // Another task would clear the first one's run-time settings in the shared database.
        {"upload only, another task", false, options("OnlyUpload", "T-8", false)},
        {"log backups only", false, options("OnlyRecurringLogBackup", "T-7", true)},
        {"full and log backups", false, options("FullAndRecurringLogBackup", "T-7", true)},
    };
    for (const Starter& s : starts) {
        if (s.parameterFile) {
            WriteFile(dir_ / "startParam.json", params);
        } else {
            // With the file still there the options would be ignored, and the start would just
            // repeat the first case.
            fs::remove(dir_ / "startParam.json");
        }
        const ProcessResult r = run(s.args);
        EXPECT_EQ(r.exitCode, 1) << s.what;
        EXPECT_EQ(consoleMessages(r.out, "ERROR"), std::vector<std::string>{refusal(first->pid())}) << s.what;
        EXPECT_TRUE(consoleMessages(r.out, "INFO").empty()) << s.what << "\n" << r.out;
        EXPECT_TRUE(first->Running()) << s.what;
    }
    // Refused starts write to the log of the running agent's directory: one error line for each of
    // the five, all naming the same pid.
    EXPECT_EQ(fileMessages(log(), "error"), std::vector<std::string>(std::size(starts), refusal(first->pid())));
    const auto info = fileMessages(log(), "info");
    // Counts the line for t-7, which the first two starts would have repeated had they gone on.
    // For the other task IDs the empty INFO list in the loop gives the same assurance.
    EXPECT_EQ(std::count(info.begin(), info.end(), startLine), 1) << log();

    // The maintenance modes work beside the agent, on its database as it left it.
    fs::remove(dir_ / "startParam.json");
    auto get = start({"-biz", "GetInfo"});
    ASSERT_TRUE(
        get->WaitForOutput([](const std::string& o) { return o.find("pauseBackup:") != std::string::npos; }, 10s))
        << get->Out();
    // The 7 is the running agent's interval. The refused starts with options gave none, so had one
    // of them stored its default, 20 would show here.
    EXPECT_EQ(get->Out(), "backupStartDate:\nlogBackupInterval:7\npauseBackup:\n");
    auto set = start({"-biz", "SetInfo", "-key", "pauseBackup", "-value", "y"});
    EXPECT_TRUE(set->WaitForOutput(
        [](const std::string& o) { return o == "update info success, key:pauseBackup, value:y"; }, 10s))
        << set->Out();
    EXPECT_TRUE(first->Running());

    // A killed agent leaves no lock behind: the next one starts and is the one named from then on.
    first->Kill();
    WriteFile(dir_ / "startParam.json", params);
    auto next = start({});
    ASSERT_TRUE(next->WaitForOutput(waiting, 10s)) << next->Out();
    // Expecting the new agent's pid shows that the pid of the killed one is not reported any more.
    const ProcessResult r = run({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(consoleMessages(r.out, "ERROR"), std::vector<std::string>{refusal(next->pid())});
    EXPECT_TRUE(next->Running());
}

}  // namespace
