// The real agent fed hostile input: parameter files, operator manifests, command objects, and
// database names made of quotes, brackets and pattern characters. Each run ends with the message
// its input calls for (or carries on, for input that is to be ignored), never with a crash, and
// nothing it prints or logs shows the secret key or the SQL password.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "model/manifest_csv.h"
#include "mssql/mssql_client.h"
#include "agent_test.h"
#include "child_process.h"
#include "redact.h"
#include "servers.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace orv;
using namespace testsupport;

constexpr const char* kTask = "task-bad";
// The name ends in the task ID, and the parameter files carry no bucket name, so this constant and
// kTask have to change together.
constexpr const char* kBucket = "orv-mssql-backup-task-bad";
constexpr size_t kTenMiB = 10u << 20;

// Polls every 200 ms on the steady clock, which changes of the system time do not move. The
// predicate may run many times, so it must only look and not change anything.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(200ms);
    }
    // One more look after the deadline counts a condition that became true during the last sleep.
    return pred();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counts matches that do not overlap, "aa" twice in "aaaa". `what` must not be empty: the
    // search would then find the same position forever.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Keeps failure messages readable, as some inputs and the log lines quoting them run to several
// MiB.
std::string head(const std::string& text) { return text.size() > 4000 ? text.substr(0, 4000) + "..." : text; }

// A JSON string literal of any bytes (control bytes escaped, the rest as it is).
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast in the next test matters where char is signed: byte 0xff would be negative
            // there and be escaped as a control byte instead of passing through unchanged.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Runs the real agent binary in a working directory of its own, against the storage server of the
// base fixture. A test writes the parameter file, the manifest or the command object first and
// starts the agent after that, then judges it by its output, its log, its local table and the
// objects in the bucket.
class AgentBadInput : public testsupport::AgentTest {
protected:
    AgentBadInput() : AgentTest(kBucket, "orv-badinput") {}

    // The parameter members shared by every run, without the surrounding braces.
    std::string commonParams(const std::string& biz) {
        // There is no comma at the end, so callers can close the object at once or add members
        // after a comma of their own. The directory goes through jsonString because a Windows path
        // holds backslashes; the other values are inserted as they are.
        return fmt::format(R"("biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}",)"
                           R"("localBackupFileDir":{})",
                           biz, KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(),
                           KivLocalServer::kRegion, jsonString(bak_.string()));
    }

    void startAgent() {
        // The working directory is where the agent finds startParam.json and leaves its log and
        // table. The fixed UTC zone makes local dates in the parameters independent of the
        // machine.
        agent_ = std::make_unique<Process>(std::vector<std::string>{ORV_BIN},
                                           ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});
    }

    // Starts an upload-only run and waits for its end; the report of the worker that stopped it.
    ProcessResult runUploadOnlyToEnd() {
        WriteFile(work_ / "startParam.json", "{" + commonParams("OnlyUpload") + "}");
        startAgent();
        // An agent that does not stop within the limit is reported through timedOut, which the
        // callers check along with the exit code and the signal.
        return agent_->Wait(40s);
    }

    // The run-time log with its rotated files (a line of several MiB rotates it).
    std::string log() {
        std::string out;
        // With an error code the iterator yields nothing for an unreadable directory instead of
        // throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work_, ec))
            if (e.path().filename().string().starts_with("orvBackupAgent") && e.path() != work_ / "orvBackupAgent.log")
                out += ReadFile(e.path());
        // The current file comes last, after the rotated ones, which the directory lists in no
        // fixed order. Checks should therefore look for single entries and not for the order of
        // entries across files.
        return out + ReadFile(work_ / "orvBackupAgent.log");
    }

    // Rule: neither credential shows anywhere the agent writes text.
    void expectNoSecrets(const std::string& what, const std::string& text) {
        // Compares positions and prints only the label, so a failing check does not itself write
        // the secret into the test output.
        EXPECT_EQ(text.find(KivLocalServer::kSK), std::string::npos) << what;
        EXPECT_EQ(text.find(EmuServer::kPassword), std::string::npos) << what;
    }
    void expectNoSecretsAnywhere(const ProcessResult& r) {
        expectNoSecrets("stdout", r.out);
        expectNoSecrets("stderr", r.err);
        expectNoSecrets("log", log());
    }

    // Maps each backup set ID to its upload flag, "N" or "Y". When the table cannot be opened or
    // queried yet the map is empty, so the function can be polled while the agent is starting.
    std::map<int64_t, std::string> uploadStates() {
        std::map<int64_t, std::string> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(platform::PathToUtf8(work_ / "orvBackupManifest.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            // The agent may be writing to the table at this moment; wait up to 5 seconds for its
            // lock instead of failing at once.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "select backup_set_id, is_upload from manifest", -1, &st, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW)
                    rows[sqlite3_column_int64(st, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            }
            sqlite3_finalize(st);
        }
        // SQLite hands out a handle even for most failed opens, so it is closed on that path as
        // well.
        sqlite3_close(db);
        return rows;
    }

    // A fresh working directory and backup directory for the next run of a table.
    void freshDirs(int n) {
        // The numbered names keep the log, table and manifest of one run away from the next. The
        // bucket is not renewed, so its objects stay for the rest of the test.
        work_ = dir_ / fmt::format("work{}", n);
        bak_ = dir_ / fmt::format("bak{}", n);
        fs::create_directories(work_);
        fs::create_directories(bak_);
    }

    // Null until startAgent is called; the test that uses RunProcess leaves it so.
    std::unique_ptr<Process> agent_;
};

// Every case must fail while the parameters are read or checked. Exit code 1 without a signal
// separates a reported error from a crash, and the missing "agent start" line and table show that
// no work had begun.
TEST_F(AgentBadInput, HostileParameterFilesEndTheRunWithAClearMessage) {
    // Both secrets are planted in malformed files on purpose: a parser message that quoted the
    // text around the error would reveal them, and the check at the end of each run would find
    // them.
    const std::string sk = KivLocalServer::kSK, pw = EmuServer::kPassword;
    struct Case {
        std::string name, file, message;
    };
    // The `s` suffix keeps the bytes after a NUL, where a plain literal would be cut short. In the
    // last case jsonString turns the NUL into a valid escape, so parsing succeeds and the
    // directory check is what refuses the path. That case names the directory twice, and the
    // expected message is that of the later value. The table is built before the loop, so bak_
    // here is the directory set before the first freshDirs.
    const Case cases[] = {
        {"NUL byte inside the secret key", "{\"biz\":\"OnlyUpload\",\"sk\":\"" + sk + "\0\"}"s,
         "parse startParam.json failed,err:"},
        {"invalid UTF-8 inside the password", "{\"biz\":\"OnlyUpload\",\"password\":\"" + pw + "\xc3\x28\"}",
         "parse startParam.json failed,err:"},
        {"garbage after the object", "{\"sk\":\"" + sk + "\",\"password\":\"" + pw + "\"}]]",
         "parse startParam.json failed,err:"},
        {"a 10 MiB line of brackets", "{\"sk\":\"" + sk + "\",\"ak\":" + std::string(kTenMiB, '['),
         "parse startParam.json failed,err:"},
        {"a member nested 200000 levels deep",
         "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"biz\":\"OnlyUpload\"}",
         "parse startParam.json failed,err:values nested deeper than 64 levels"},
        {"a huge port", "{\"port\":" + std::string(500, '9') + "}", "parse startParam.json failed,err:"},
        {"the port as text", R"({"port":"1433"})", "parse startParam.json failed,err:"},
        {"a list of objects", "[{\"biz\":\"OnlyUpload\"}]", "parse startParam.json failed,err:"},
        {"only NUL bytes", std::string(64, '\0'), "parse startParam.json failed,err:"},
        {"a quoted, bracketed biz", R"({"biz":"OnlyUpload'; DROP TABLE kv; --[x]%s"})",
         "biz value not valid, can only be OnlyUpload/FullAndRecurringLogBackup/OnlyRecurringLogBackup"},
        {"percent signs in a missing directory",
         "{\"biz\":\"OnlyUpload\",\"ak\":\"a\",\"sk\":\"" + sk +
             "\",\"taskId\":\"t\",\"kivEndpoint\":\"e\",\"region\":\"r\",\"localBackupFileDir\":\"no%s%n%d[']\"}",
         "目录(no%s%n%d['])不存在"},
        {"NUL byte inside the backup directory",
         "{" + commonParams("OnlyUpload") + ",\"localBackupFileDir\":" + jsonString(bak_.string() + "\0/x"s) + "}",
         "获取目录信息失败：Invalid argument"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshDirs(++n);
        WriteFile(work_ / "startParam.json", c.file);
        const ProcessResult r = RunProcess({ORV_BIN}, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""}, 30s);
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.exitCode, 1) << c.name;
        // The tabs tie the message to its level and to its start: it must follow the level field
        // directly. Standard output spells the level in capitals, the log in small letters.
        EXPECT_NE(r.out.find("\tERROR\t" + c.message), std::string::npos) << c.name << "\n" << head(r.out);
        EXPECT_NE(log().find("\terror\t" + c.message), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("agent start"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(work_ / "orvBackupManifest.db")) << c.name;
        expectNoSecretsAnywhere(r);
    }
    // A directory in place of the file cannot be read.
    freshDirs(++n);
    // Opening or reading a directory fails before there is any text to parse, hence the expected
    // "read" message instead of "parse".
    fs::create_directory(work_ / "startParam.json");
    const ProcessResult r = RunProcess({ORV_BIN}, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""}, 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("\tERROR\tread startParam.json failed,err:"), std::string::npos)
        << Redact(r.out, {KivLocalServer::kSK, EmuServer::kPassword});
}

// Here the parameters are good and the fault lies in the manifest placed in the backup directory.
// Each run must get as far as the import, name the offending value, and end with exit code 1 and
// its exit line, with nothing uploaded.
TEST_F(AgentBadInput, HostileOperatorManifestsStopTheImportWithTheirMessages) {
    struct Case {
        std::string name, csv, report;
    };
    const std::string unreadable = "文件读取失败, filePath:orv_backup_meta.csv";
    // The cases go from the outside in: text that is no CSV, rows that are too short, set IDs that
    // are no 64-bit integer, file names that lead nowhere or to a directory, and database names
    // that would break the answer format. 99999999999999999999 has 20 digits, more than the 19 of
    // the largest int64_t. Where a message repeats the value, NUL and invalid bytes are expected
    // unchanged, except that the forged line shows its line break escaped.
    const Case cases[] = {
        {"bare quote in a name", "1,o'neil\"x,L,f.trn,N\n", unreadable},
        {"quote never closed over a 10 MiB line", "1,\"" + std::string(kTenMiB, 'q'), unreadable},
        {"field count changes", "1,a]b,L,f.trn,N\n2,p%q,L,g.trn,N,x\n", unreadable},
        {"records of 4 fields", "1,x_y,L,f.trn\n2,x_y,L,g.trn\n", "csv row must has at least 5 columns"},
        {"set ID beyond 64 bits", "99999999999999999999,db,L,f.trn,N\n",
         "backupSetId in manifest must be int,current is:99999999999999999999"},
        {"set ID with percent signs", "%s%n%d,db,L,f.trn,N\n", "backupSetId in manifest must be int,current is:%s%n%d"},
        {"set ID with a NUL byte", "1\0,db,L,f.trn,N\n"s, "backupSetId in manifest must be int,current is:1\0"s},
        {"set ID of invalid UTF-8", "\xff\xfe,db,L,f.trn,N\n",
         "backupSetId in manifest must be int,current is:\xff\xfe"},
        {"file name with a NUL byte", "1,db,L,x\0y.trn,N\n"s, "获取文件信息失败："},
        {"file name that is the parent directory", "1,db,L,C:\\dir\\..,N\n", "不是文件，是一个目录"},
        // Database names that would add a line or a field to the answer object.
        {"a line forged in a database name",
         "1,db,L,f.trn,N\n2,\"x\naction=upload_last_log_bak source=agent time=9 dbName=other\",L,g.trn,N\n",
         "db name not supported! dbName:\"x\\naction=upload_last_log_bak source=agent time=9 dbName=other\", it "
         "holds a line break (U+000A)"},
        {"a blank in a database name", "1,Sales DB,L,f.trn,N\n",
         "db name not supported! dbName:\"Sales DB\", it holds a blank"},
        {"a pair in a database name", "1,x=y,L,f.trn,N\n", "db name not supported! dbName:\"x=y\", it holds \"=\""},
        {"a control byte in a database name", "1,p%q\x01,L,f.trn,N\n", "it holds a control character (U+0001)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshDirs(++n);
        WriteFile(bak_ / kManifestFileName, c.csv);
        // This is the file that a name cut at its NUL byte would reach. Its presence makes such a
        // cut visible, since the run would then find a file instead of reporting the failure.
        WriteFile(bak_ / "x", "must not be uploaded in place of x\\0y.trn");
        const ProcessResult r = runUploadOnlyToEnd();
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.exitCode, 1) << c.name;
        const std::string text = log();
        // The search works on whole std::strings, so the expected text may itself hold a NUL byte.
        EXPECT_NE(text.find(c.report), std::string::npos) << c.name << "\n" << head(text);
        EXPECT_NE(r.out.find("\tINFO\tagent exit, msg:"), std::string::npos) << c.name << "\n" << head(r.out);
        expectNoSecretsAnywhere(r);
    }
    // Nothing of any of these files reached the bucket.
    for (const std::string& key : kiv_.Keys()) EXPECT_EQ(key, "") << key;
}

// The counterpart of the refused names: quotes, brackets, percent signs, a semicolon and an
// invalid UTF-8 byte are legal here and must arrive unchanged in the object keys and the manifest.
TEST_F(AgentBadInput, HostileNamesInTheOperatorManifestAreUploadedUnderTheirOwnNames) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"p%q'[a]b_FULL.bak", std::string(3000, 'p')},
        {"o'neil %2F;x_LOG.trn", std::string(2000, 'o')},
    };
    // The two contents differ in length and letter, so a mix-up of the files would show in the
    // comparison.
    for (const auto& [name, content] : files) WriteFile(bak_ / name, content);
    // The rows give one Windows path and one POSIX path, neither of which exists here. Only the
    // last component counts, and it is looked up in the backup directory.
    WriteFile(bak_ / kManifestFileName,
              "5,\"o'neil]\",D,\"C:\\b\\p%q'[a]b_FULL.bak\",N,2020-01-01T00:00:00Z\n"
              "6,p%q\xff,L,/b/o'neil %2F;x_LOG.trn,N,2020-01-01T00:00:00Z\n");
    WriteFile(work_ / "startParam.json", "{" + commonParams("OnlyUpload") + "}");
    startAgent();
    // Waiting for the second file is enough because the first row's file is uploaded before it.
    ASSERT_TRUE(eventually([&] { return kiv_.GetText(files[1].first).has_value(); }, 40s)) << head(log());
    for (const auto& [name, content] : files) EXPECT_EQ(kiv_.GetText(name), content) << name;
    // The manifest follows each file into the bucket.
    const std::string expected =
        "5,o'neil],D,p%q'[a]b_FULL.bak,Y,2020-01-01T00:00:00Z,,,,,,,\n"
        "6,p%q\xff,L,o'neil %2F;x_LOG.trn,Y,2020-01-01T00:00:00Z,,,,,,,\n";
    // Polled, because the manifest uploaded after the first file still has "N" in the second row.
    // In the final text the paths are cut to file names, quotes that were not needed are gone, and
    // columns the input left out are empty.
    EXPECT_TRUE(eventually([&] { return kiv_.GetText(kManifestFileName) == expected; }, 20s))
        << kiv_.GetText(kManifestFileName).value_or("(none)");
    // Two backups and the manifest; a fourth key would mean that something was also stored under
    // an altered name.
    EXPECT_EQ(kiv_.Keys().size(), 3u);
    EXPECT_TRUE(agent_->Running());
    expectNoSecrets("stdout", agent_->Out());
    expectNoSecrets("log", log());
}

// The command object mixes lines to ignore with lines to obey. The manifest has one backup for the
// database that a command reports as finished and one for another database, so the outcome shows
// which lines were acted on.
TEST_F(AgentBadInput, HostileCommandObjectLinesAreIgnoredOrTakenAsTheyAre) {
    WriteFile(bak_ / "skip_LOG.trn", std::string(1000, 's'));
    WriteFile(bak_ / "keep_LOG.trn", std::string(1000, 'k'));
    WriteFile(bak_ / kManifestFileName,
              "1,p%q'[x],L,skip_LOG.trn,N,2030-01-01T00:00:00Z\n2,plain,L,keep_LOG.trn,N,2030-01-01T00:00:00Z\n");
    std::string junk(kTenMiB, 'j');
    // Every 97th byte is replaced: offset 0 becomes a blank, 97 and 194 become "=", 291 a blank
    // again. The 10 MiB line thus falls into many words that look like pairs but hold no command.
    for (size_t i = 0; i < junk.size(); i += 97) junk[i] = (i / 97) % 3 ? '=' : ' ';
    // The third line has a good time followed by a malformed pair and a bare key, and the log must
    // still show time 5. The fourth names no database and no usable time, so it is logged with an
    // empty name and time 0. The last piece adds 100000 empty lines.
    const std::string cmd = junk + "\n" + "\0\xff\xfe time=abc dbName=x\n"s +  // no action word: ignored
                            "xxsend_online_db_cmdyy \0 \xff [%s] 'q'\r\n"s +   // the open command, in a word
                            "action=upload_last_log_bak dbName=p%q'[x] time=5 time=a=b dbName\r\n" +
                            "upload_last_log_bak time==1\n" +  // "time==1" carries nothing
                            std::string(100000, '\n');
    // PutText returns the reason for a failure, so an empty string means the object was stored.
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", cmd), "");
    WriteFile(work_ / "startParam.json", "{" + commonParams("OnlyUpload") + "}");
    startAgent();
    ASSERT_TRUE(eventually([&] { return kiv_.GetText("keep_LOG.trn").has_value(); }, 40s)) << head(log());
    ASSERT_TRUE(eventually([&] { return kiv_.GetText(kManifestFileName).has_value(); }, 20s)) << head(log());
    const std::string text = log();
    // The line break closes the expected text, so a longer number beginning with 5 would not
    // match.
    EXPECT_NE(text.find("initUploadedLastLogDBName success，dbName:p%q'[x], time:5\n"), std::string::npos)
        << head(text);
    EXPECT_NE(text.find("initUploadedLastLogDBName success，dbName:, time:0\n"), std::string::npos) << head(text);
    // Acknowledged once with the database list; the reported database's file stays behind and the
    // other database's backup, started after the acknowledgment, is its last.
    ASSERT_TRUE(
        eventually([&] { return count(kiv_.GetText("agent_response.txt").value_or(""), "\naction=") == 3; }, 20s))
        << kiv_.GetText("agent_response.txt").value_or("");
    // The poll before this line has just seen three entries, so the optional holds a value. The
    // three checks that follow account for each of them.
    const std::string answer = *kiv_.GetText("agent_response.txt");
    EXPECT_TRUE(answer.starts_with("\naction=receive_online_cmd source=agent time=")) << answer;
    EXPECT_NE(answer.find("\naction=send_db_name_list source=agent dbNameList= time="), std::string::npos) << answer;
    // 1893456000 is 2030-01-01T00:00:00Z, the date in the manifest row: 21915 days of 86400
    // seconds. It has to lie after the time of the acknowledgment, so the test relies on a clock
    // set before 2030.
    EXPECT_NE(answer.find("\naction=upload_last_log_bak source=agent time=1893456000 dbName=plain backupSetId=2"),
              std::string::npos)
        << answer;
    EXPECT_FALSE(kiv_.GetText("skip_LOG.trn"));
    // The file held back keeps its "N" in the local table; it is not marked as done.
    EXPECT_EQ(uploadStates(), (std::map<int64_t, std::string>{{1, "N"}, {2, "Y"}}));
    EXPECT_TRUE(agent_->Running());
    expectNoSecrets("stdout", agent_->Out());
    expectNoSecrets("log", text);
}

// Unlike the lines ignored in the test before, a command word that is recognised but has an
// unreadable time ends the run. Guessing a time could hold back or release the wrong backups, so
// the agent must stop with the reason.
TEST_F(AgentBadInput, MalformedCommandTimesStopTheAgentWithTheirMessages) {
    struct Case {
        std::string line, message;
    };
    // The times are too long for 64 bits, have a fraction, or hold something other than plain
    // digits. The prefix of the message tells which of the two commands was being read.
    const Case cases[] = {
        {"action=receive_online_cmd time=99999999999999999999", "readReceiveCmd failed，time not int,err:"},
        {"action=receive_online_cmd time=" + std::string(kTenMiB, '1'), "readReceiveCmd failed，time not int,err:"},
        {"receive_online_cmd time=%s%n[']", "readReceiveCmd failed，time not int,err:"},
        {"\xff receive_online_cmd time=\0"s, "readReceiveCmd failed，time not int,err:"},
        {"action=upload_last_log_bak dbName=o'neil time=1.5", "initUploadedLastLogDBName failed，time not int,err:"},
        {"action=upload_last_log_bak dbName=a]b time=\xef\xbc\x91",
         "initUploadedLastLogDBName failed，time not int,err:"},
    };
    int n = 0;
    for (const Case& c : cases) {
        freshDirs(++n);
        // An empty manifest gives the import nothing to refuse, so the run gets as far as the
        // command object.
        WriteFile(bak_ / kManifestFileName, "");
        // Each case overwrites the same object. The opening command comes first so that only the
        // time in the second line is at fault.
        ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd\n" + c.line + "\n"), "");
        const ProcessResult r = runUploadOnlyToEnd();
        EXPECT_EQ(r.signal, 0) << c.message;
        EXPECT_FALSE(r.timedOut) << c.message;
        EXPECT_EQ(r.exitCode, 1) << c.message;
        const std::string text = log();
        EXPECT_NE(text.find("\terror\t" + c.message), std::string::npos) << head(text);
        EXPECT_NE(r.out.find("\tINFO\tagent exit, msg:"), std::string::npos) << head(r.out);
        expectNoSecretsAnywhere(r);
    }
    // Nothing was acknowledged.
    EXPECT_FALSE(kiv_.GetText("agent_response.txt"));
}

// Databases literally named with quotes, brackets and LIKE pattern characters, beside decoys
// that an unescaped name or pattern would reach.
TEST_F(AgentBadInput, QuotedAndBracketedDatabaseNamesGetTheirOwnBackupsOnly) {
    // Each decoy is what a name turns into when it is not escaped: "%" in a LIKE pattern also
    // matches "pzzq" and "_" matches the z of "xzy"; a quote that ends the literal leaves "o", and
    // a bracket that ends the name leaves "a". The last two are names that already look escaped or
    // quoted.
    const std::vector<std::string> names = {"p%q", "o'neil", "a]b", "x_y"};
    const std::vector<std::string> decoys = {"pzzq", "o", "a", "xzy", "[a]]b]", "o'neil'"};
    EmuServer emu(dir_ / "emu", R"({"backup_bytes": 4000, "backup_seconds": 0})");
    ASSERT_TRUE(emu.Start()) << emu.err();
    // A connection of the test's own, beside the agent's, to set up the databases and to read the
    // backup history. Its calls return an Error that is false on success, hence ASSERT_FALSE.
    MSSQLClient admin("127.0.0.1", emu.port(), EmuServer::kLogin, EmuServer::kPassword);
    ASSERT_FALSE(admin.InitDB());
    for (const auto& name : names)
        ASSERT_FALSE(admin.ExecSQL("EMU ADD DATABASE [" + QuoteSqlBracketName(name) + "]")) << name;
    for (const auto& name : decoys) {
        ASSERT_FALSE(admin.ExecSQL("EMU ADD DATABASE [" + QuoteSqlBracketName(name) + "]")) << name;
        // A decoy's own backup, which no harvest of the four names may pick up.
        const fs::path file = dir_ / fmt::format("decoy{}.bak", name.size());
        ASSERT_FALSE(admin.ExecSQL(fmt::format("EMU RECORD BACKUP DATABASE [{}] TO DISK = {}",
                                               QuoteSqlBracketName(name), QuoteSqlLiteral(file.string()))))
            << name;
    }
    // The emulator took the names exactly as written.
    auto infos = admin.QueryDBInfo(BuildDBNameListSqlStr(names));
    ASSERT_TRUE(infos) << infos.error().Message();
    std::set<std::string> found;
    for (const DBInfo& i : *infos) found.insert(i.Name);
    // Comparing whole sets shows both that no name was lost and that no decoy was matched by the
    // quoted list.
    EXPECT_EQ(found, (std::set<std::string>(names.begin(), names.end())));

    // The blanks around some names in backupDBList must be trimmed, or those databases would not
    // be found. The start date lies before any backup made here, so it filters nothing out.
    WriteFile(work_ / "startParam.json",
              "{" + commonParams("FullAndRecurringLogBackup") +
                  fmt::format(R"(,"host":"127.0.0.1","port":{},"username":"{}","password":"{}",)", emu.port(),
                              EmuServer::kLogin, EmuServer::kPassword) +
                  R"("backupStartDate":"2020-01-01 00:00:00","backupDBList":" p%q , o'neil,a]b,x_y ",)"
                  R"("logBackupInterval":1})");
    startAgent();
    // The full backups are taken first, then one log backup each; the first upload follows.
    auto history = [&] {
        // A failed query counts as an empty history, so the polling goes on instead of ending the
        // test.
        auto files = admin.QueryBackupMeta(BuildDBNameListSqlStr(names), "2020-01-01 00:00:00", 0, false);
        return files ? *files : std::vector<BackupFile>{};
    };
    // Four databases with one full and one log backup each make 8. More may turn up, because log
    // backups recur while the test runs, so this and the next check ask for at least 8.
    ASSERT_TRUE(eventually([&] { return history().size() >= 8; }, 60s)) << head(log()) << head(agent_->Out());
    ASSERT_TRUE(eventually([&] { return uploadStates().size() >= 8; }, 20s)) << head(log());
    ASSERT_TRUE(eventually([&] { return kiv_.GetText(kManifestFileName).has_value(); }, 30s)) << head(log());

    // A multiset keeps repeated types, so exactly one full backup can be required while any
    // further log backups are allowed.
    std::map<std::string, std::multiset<std::string>> kinds;
    for (const BackupFile& f : history()) {
        kinds[f.DatabaseName].insert(f.BackupType);
        const std::string file = fs::path(f.PhysicalDeviceName).filename().string();
        // Each backup went to a file named after its own database.
        EXPECT_TRUE(file.starts_with(f.DatabaseName + "_")) << f.DatabaseName << " " << file;
        EXPECT_TRUE(file.ends_with(f.BackupType == "D" ? "_FULL.bak" : "_LOG.trn")) << file;
        EXPECT_TRUE(fs::exists(bak_ / file)) << file;
    }
    for (const auto& name : names) {
        ASSERT_TRUE(kinds.count(name)) << name;
        EXPECT_EQ(kinds[name].count("D"), 1u) << name;
        EXPECT_GE(kinds[name].count("L"), 1u) << name;
    }
    // With the four names already found, an equal count rules out a fifth database.
    EXPECT_EQ(kinds.size(), names.size());
    const std::string text = log();
    for (const auto& name : names) {
        // The history shows what the server did, the log what the agent sent. The closing bracket
        // in the expected statement makes sure that the whole escaped name was used and not just
        // its beginning.
        EXPECT_EQ(count(text, "ExecSQL Start, sql:BACKUP DATABASE [" + QuoteSqlBracketName(name) + "] TO DISK = "), 1u)
            << name;
        EXPECT_GE(count(text, "ExecSQL Start, sql:BACKUP LOG [" + QuoteSqlBracketName(name) + "] TO DISK = "), 1u)
            << name;
    }
    // The decoys keep only the backup recorded for them.
    auto decoyHistory = admin.QueryBackupMeta(BuildDBNameListSqlStr(decoys), "2020-01-01 00:00:00", 0, false);
    ASSERT_TRUE(decoyHistory);
    // One entry for each decoy is the one recorded during setup; another would mean that the agent
    // had backed up a decoy.
    EXPECT_EQ(decoyHistory->size(), decoys.size());
    // The local table holds exactly the four databases' sets; the first full backup is in the
    // bucket under its file name.
    EXPECT_EQ(uploadStates().size(), history().size());
    // A copy, because history() returns a temporary that is gone after this statement. The next
    // checks rely on the oldest backup coming first and on "p%q" leading the list in the
    // parameters.
    const BackupFile first = history().front();
    const std::string firstFile = fs::path(first.PhysicalDeviceName).filename().string();
    EXPECT_EQ(first.DatabaseName, "p%q");
    // Compares the stored object with the file on disk byte for byte; a missing object is unequal
    // to any content.
    EXPECT_EQ(kiv_.GetText(firstFile), ReadFile(bak_ / firstFile)) << firstFile;
    EXPECT_TRUE(agent_->Running());
    expectNoSecrets("stdout", agent_->Out());
    expectNoSecrets("stderr", agent_->Err());
    expectNoSecrets("log", text);
}

}  // namespace
