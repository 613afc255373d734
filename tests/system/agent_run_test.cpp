// The real agent against mssql-emu and kiv-local: backups taken, harvested, uploaded with the
// manifest, the control-file exchange, restarts and a server outage.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "model/manifest_csv.h"
#include "mssql/mssql_client.h"
#include "agent_test.h"
#include "child_process.h"
#include "json_text.h"
#include "redact.h"
#include "request_log.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orv;
using namespace testsupport;

constexpr const char* kTask = "task-e2e";
constexpr const char* kBucket = "orv-mssql-backup-task-e2e";

size_t countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

struct Row {
    int64_t id;
    std::string db, type, file, isUpload;
};

class AgentRun : public testsupport::AgentTest {
protected:
    AgentRun() : AgentTest(kBucket) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_TRUE(emu_.Start()) << emu_.err();
    }

    void writeParams(const std::string& biz, const std::string& extra = "", bool withHost = true) {
        std::string hostPart;
        if (withHost)
            hostPart = fmt::format(R"("host":"127.0.0.1","port":{},"username":"{}","password":"{}",)", emu_.port(),
                                   EmuServer::kLogin, EmuServer::kPassword);
        WriteFile(work_ / "startParam.json",
                  fmt::format(R"({{"biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}",)"
                              R"({}"backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1, db2",)"
                              R"("logBackupInterval":1,"localBackupFileDir":"{}"{}}})",
                              biz, KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(),
                              KivLocalServer::kRegion, hostPart, testsupport::JsonEscaped(bak_.string()), extra));
    }

    // The operator's status of the working directory, as JSON, and its exit status.
    nlohmann::json status(int* exitCode = nullptr, const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv{ORV_BIN, "-biz", "Status", "-json"};
        argv.insert(argv.end(), more.begin(), more.end());
        auto r = testsupport::RunProcess(argv, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""}, 60s);
        if (exitCode) *exitCode = r.exitCode;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    static nlohmann::json database(const nlohmann::json& st, const std::string& name) {
        if (st.is_discarded()) return nullptr;
        for (const auto& db : st["databases"])
            if (db["name"] == name) return db;
        return nullptr;
    }
    static bool attentionHas(const nlohmann::json& st, const std::string& text) {
        if (st.is_discarded()) return false;
        for (const auto& a : st["attention"])
            if (a.get<std::string>().find(text) != std::string::npos) return true;
        return false;
    }

    void startAgent() {
        agent_ = std::make_unique<Process>(std::vector<std::string>{ORV_BIN},
                                           ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});
    }

    // The log as read by the secret checks, and as shown elsewhere: a leaked credential is not
    // printed again by a failing check.
    std::string rawLog() { return ReadFile(work_ / "orvBackupAgent.log"); }
    std::string log() { return Redact(rawLog(), {KivLocalServer::kSK, EmuServer::kPassword}); }
    std::string out() { return Redact(agent_->Out(), {KivLocalServer::kSK, EmuServer::kPassword}); }

    std::vector<Row> manifestRows() {
        std::vector<Row> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(platform::PathToUtf8(work_ / "orvBackupManifest.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "select backup_set_id, database_name, type, physical_device_name, is_upload from "
                               "manifest order by backup_set_id",
                               -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto text = [&](int i) {
                    const auto* p = sqlite3_column_text(st, i);
                    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
                };
                rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3), text(4)});
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }

    // The server's backup history of both databases, as the agent's manifest writes it once uploaded.
    std::vector<BackupFile> history() {
        MSSQLClient client("127.0.0.1", emu_.port(), EmuServer::kLogin, EmuServer::kPassword);
        if (client.InitDB()) return {};
        auto files = client.QueryBackupMeta("'db1','db2'", "2020-01-01 00:00:00", 0, false);
        if (!files) return {};
        for (auto& f : *files) {
            f.PhysicalDeviceName = fs::path(f.PhysicalDeviceName).filename().string();
            f.IsUpload = "Y";
            f.DeviceType.clear();  // not carried by the manifest
        }
        return *files;
    }

    void emuAdmin(const std::string& sql) {
        MSSQLClient client("127.0.0.1", emu_.port(), EmuServer::kLogin, EmuServer::kPassword);
        ASSERT_FALSE(client.InitDB());
        ASSERT_FALSE(client.ExecSQL(sql)) << sql;
    }

    size_t manifestObjectRecords() {
        auto csv = kiv_.GetText(kManifestFileName);
        return csv ? SplitLines(*csv).size() : 0;
    }

    EmuServer emu_{dir_ / "emu",
                   R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 300000, "backup_seconds": 0,)J"
                   R"J("databases": [{"name": "db1", "recovery_model": 1}, {"name": "db2", "recovery_model": 1}]})J"};
    std::unique_ptr<Process> agent_;
};

TEST_F(AgentRun, FullAndLogBackupsReachTheBucketAcrossAServerOutage) {
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    // Full backups of both databases first, then the first log backups right after.
    ASSERT_TRUE(Eventually(
        [&] { return countMatches(log(), "ExecSQL Success cost:[0-9.]+ s, sql:BACKUP LOG \\[db2\\]") == 1; }, 30s))
        << log() << out();
    const std::string early = log();
    // The backup folder as the agent joins it with a file name: with the system's own separator.
    const std::string bakDir = std::regex_replace((bak_ / "").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    for (const char* db : {"db1", "db2"}) {
        EXPECT_EQ(
            countMatches(
                early,
                fmt::format(
                    R"(\tinfo\tExecSQL Start, sql:BACKUP DATABASE \[{0}\] TO DISK = N'{1}{0}_\d{{4}}(_\d\d){{5}}_FULL\.bak'  WITH FORMAT,COMPRESSION\n)",
                    db, bakDir)),
            1u)
            << early;
        EXPECT_EQ(
            countMatches(
                early,
                fmt::format(
                    R"(\tinfo\tExecSQL Start, sql:BACKUP LOG \[{0}\] TO DISK = N'{1}{0}_\d{{4}}(_\d\d){{5}}_LOG\.trn'  WITH COMPRESSION\n)",
                    db, bakDir)),
            1u);
    }
    EXPECT_LT(early.rfind("sql:BACKUP DATABASE"), early.find("sql:BACKUP LOG"));
    EXPECT_NE(early.find("agent start, version:2025_0402_1444, orv task id:task-e2e"), std::string::npos);

    // Every set of the history enters the local manifest table within one harvest pass.
    ASSERT_TRUE(Eventually([&] { return manifestRows().size() == 4; }, 8s)) << log();

    // The server goes away for 30 seconds: the harvest keeps failing and re-initialising, the
    // agent stays up, and uploads go on.
    emu_.Stop();
    std::this_thread::sleep_for(30s);
    ASSERT_TRUE(agent_->Running()) << log();
    const std::string outage = log();
    EXPECT_GE(countMatches(outage, "\tinfo\tget backup files meta failed:"), 10u);
    EXPECT_GE(countMatches(outage, "\terror\tdb conn failed:"), 10u);
    ASSERT_TRUE(emu_.Start()) << emu_.err();

    // A backup another tool makes after the restart is harvested and uploaded too.
    WriteFile(bak_ / "db1_other_LOG.trn", std::string(5000, 'o'));
    emuAdmin("EMU RECORD BACKUP LOG db1 TO DISK = '" + (bak_ / "db1_other_LOG.trn").string() + "'");
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() >= 5; }, 60s)) << log();
    ASSERT_TRUE(agent_->Running());

    // The manifest object lists exactly the uploaded sets, ascending, byte for byte.
    const auto rows = manifestRows();
    std::vector<BackupFile> uploaded;
    for (const BackupFile& f : history()) {
        for (const Row& r : rows)
            if (r.id == f.BackupSetId && r.isUpload == "Y") uploaded.push_back(f);
    }
    ASSERT_GE(uploaded.size(), 5u);
    EXPECT_EQ(*kiv_.GetText(kManifestFileName), FormatManifestCSV(uploaded));
    EXPECT_EQ(ReadFile(bak_ / kManifestFileName), FormatManifestCSV(uploaded));
    EXPECT_EQ(uploaded.back().PhysicalDeviceName, "db1_other_LOG.trn");

    // Each uploaded file is in the bucket under its name, whole, with the task's metadata, and
    // stays on disk (isRemoveBackupFileAfterUpload is 0).
    for (const BackupFile& f : uploaded) {
        auto content = kiv_.GetText(f.PhysicalDeviceName);
        ASSERT_TRUE(content) << f.PhysicalDeviceName;
        EXPECT_EQ(*content, ReadFile(bak_ / f.PhysicalDeviceName)) << f.PhysicalDeviceName;
        auto meta = kiv_.Metadata(f.PhysicalDeviceName);
        ASSERT_TRUE(meta);
        EXPECT_EQ((*meta)["taskid"], kTask);
        EXPECT_EQ((*meta)["region"], KivLocalServer::kRegion);
    }
    // The manifest goes up after a file while it is small, but not while other files wait: never
    // more often than files went up.
    const size_t manifestUploads = countMatches(log(), "Upload success, file:orv_backup_meta\\.csv");
    EXPECT_GE(manifestUploads, 1u);
    EXPECT_LE(manifestUploads, uploaded.size());
    // Lowest set first, one file at a time: kiv-local's request log gives the opening request of
    // each upload.
    std::map<std::string, int64_t> setOf;
    std::vector<int64_t> ascending;
    for (const BackupFile& f : uploaded) {
        setOf[f.PhysicalDeviceName] = f.BackupSetId;
        ascending.push_back(f.BackupSetId);
    }
    std::sort(ascending.begin(), ascending.end());
    std::vector<int64_t> order;
    std::string open;  // the file whose upload was opened and not yet completed
    for (const LoggedRequest& r : ReadRequestLog(kiv_.requestLog(), kBucket)) {
        if (!setOf.contains(r.key)) continue;
        if (r.op == "create") {
            if (open == r.key) continue;  // the same file's upload opened again after a failure
            EXPECT_EQ(open, "") << r.key << " opened while " << open << " was uploading";
            open = r.key;
            order.push_back(setOf[r.key]);
        } else if (r.op == "complete" && r.status == 200) {
            open.clear();
        }
    }
    EXPECT_EQ(order, ascending);
    // No secret in the log or on the console.
    EXPECT_EQ(rawLog().find(KivLocalServer::kSK), std::string::npos);
    EXPECT_EQ(rawLog().find(EmuServer::kPassword), std::string::npos);
    EXPECT_EQ(agent_->Out().find(KivLocalServer::kSK), std::string::npos);
}

TEST_F(AgentRun, LogBackupsOnlyAndLocalFilesRemovedAfterUpload) {
    // Full backups made by another tool, with their files in the backup directory.
    for (const char* db : {"db1", "db2"}) {
        const fs::path file = bak_ / fmt::format("{}_other_FULL.bak", db);
        WriteFile(file, std::string(7000, 'f'));
        emuAdmin(fmt::format("EMU RECORD BACKUP DATABASE {} TO DISK = '{}'", db, file.string()));
    }
    writeParams("OnlyRecurringLogBackup", R"(,"isRemoveBackupFileAfterUpload":1)");
    startAgent();
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() >= 4; }, 60s)) << log();
    const std::string text = log();
    EXPECT_EQ(text.find("sql:BACKUP DATABASE"), std::string::npos);
    EXPECT_EQ(countMatches(text, "sql:BACKUP LOG \\[db1\\]"), countMatches(text, "sql:BACKUP LOG \\[db2\\]"));
    for (const Row& r : manifestRows()) {
        if (r.isUpload != "Y") continue;
        EXPECT_FALSE(fs::exists(bak_ / r.file)) << r.file;
        EXPECT_TRUE(kiv_.GetText(r.file)) << r.file;
        EXPECT_NE(text.find("remove backup file success, file:" + (bak_ / r.file).string()), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(bak_ / kManifestFileName));
}

// A whole run (full and log backups, harvest, upload with the manifest) against a server in
// each encryption mode; every login of the agent is encrypted as far as the server allows.
struct EncryptionMode {
    const char* name;  // the server's mode
    const char* seen;  // how the server sees the agent's logins in it
};
void PrintTo(const EncryptionMode& m, std::ostream* os) { *os << m.name; }

class AgentRunEncrypted : public AgentRun, public testing::WithParamInterface<EncryptionMode> {
protected:
    // How the server saw each accepted login since its start.
    std::vector<std::string> loginEncryptions() {
        std::vector<std::string> seen;
        auto cs = odbc::BuildConnectionString(
            odbc::ConnectionTarget{"127.0.0.1", emu_.port(), EmuServer::kLogin, EmuServer::kPassword, "msdb"},
            odbc::FreeTdsFlavor());
        auto pool = cs ? odbc::Pool::Open(*cs) : std::unexpected(cs.error());
        if (!pool) return {"connection string or pool: " + pool.error().Message()};
        auto lease = (*pool)->Acquire();
        if (!lease) return {"login: " + Redact(lease.error().Message(), {EmuServer::kPassword})};
        auto st = odbc::Statement::Make(lease->conn());
        if (!st || st->ExecDirect("EMU SHOW LOGINS")) return {"EMU SHOW LOGINS failed"};
        for (;;) {
            auto row = st->Fetch();
            if (!row || !*row) break;
            if (st->GetInt64(3)->value_or(0) == 1) seen.push_back(st->GetText(4)->value_or(""));
        }
        return seen;
    }
};

TEST_P(AgentRunEncrypted, BackupsAreHarvestedAndUploaded) {
    const auto [mode, expected] = GetParam();
    emuAdmin(std::string("EMU SET ENCRYPTION ") + mode);
    emu_.Stop();  // the login notes start again with the process
    ASSERT_TRUE(emu_.Start()) << emu_.err();
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    // One file goes up per upload pass: the two full backups are enough to show the way through.
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() >= 2; }, 60s)) << log() << out();
    std::set<std::string> harvested, uploaded;
    for (const Row& r : manifestRows()) {
        harvested.insert(r.db + " " + r.type);
        if (r.isUpload != "Y") continue;
        uploaded.insert(r.db + " " + r.type);
        EXPECT_TRUE(kiv_.GetText(r.file)) << r.file;
    }
    EXPECT_EQ(harvested, (std::set<std::string>{"db1 D", "db1 L", "db2 D", "db2 L"}));
    EXPECT_TRUE(uploaded.count("db1 D") && uploaded.count("db2 D")) << log();
    const auto seen = loginEncryptions();
    EXPECT_GE(seen.size(), 2u);  // the agent's logins and the check's own
    for (const auto& e : seen) EXPECT_EQ(e, expected);
    EXPECT_EQ(rawLog().find(EmuServer::kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, AgentRunEncrypted,
                         testing::Values(EncryptionMode{"off", "none"}, EncryptionMode{"offered", "login"},
                                         EncryptionMode{"required", "session"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentRun, PreCheckFailureEndsTheRunBeforeAnyBackup) {
    emuAdmin("EMU SET DATABASE db2 RECOVERY SIMPLE");
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    const auto r = agent_->Wait(30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("\tERROR\tdb recovery model not full! dbName:db2\n"), std::string::npos)
        << Redact(r.out, {KivLocalServer::kSK, EmuServer::kPassword});
    EXPECT_EQ(log().find("BACKUP "), std::string::npos);
    EXPECT_EQ(kiv_.Keys(), std::vector<std::string>{});
}

// Fields of the answer object's lines, in order.
std::vector<std::map<std::string, std::string>> answerLines(const std::string& text) {
    std::vector<std::map<std::string, std::string>> out;
    for (const std::string& line : SplitLines("\n" + text + "\n")) {
        if (line.empty()) continue;
        std::map<std::string, std::string> fields;
        std::istringstream in(line);
        for (std::string f; in >> f;) {
            const auto eq = f.find('=');
            if (eq != std::string::npos) fields[f.substr(0, eq)] = f.substr(eq + 1);
        }
        out.push_back(fields);
    }
    return out;
}

TEST_F(AgentRun, OpenCommandIsAcknowledgedAndLastBackupsReported) {
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd source=orv time=1\r\n"), "");
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    // The first pass acknowledges and reports the database list, once.
    ASSERT_TRUE(
        Eventually([&] { return answerLines(kiv_.GetText("agent_response.txt").value_or("")).size() == 2; }, 30s))
        << log();
    auto answer = answerLines(*kiv_.GetText("agent_response.txt"));
    EXPECT_EQ(answer[0]["action"], "receive_online_cmd");
    EXPECT_EQ(answer[0]["source"], "agent");
    EXPECT_EQ(answer[1]["action"], "send_db_name_list");
    EXPECT_EQ(answer[1]["dbNameList"], "db1,db2");
    const int64_t ack = std::stoll(answer[0]["time"]);
    EXPECT_GT(ack, 0);
    EXPECT_TRUE(kiv_.GetText("agent_response.txt")->starts_with("\naction=receive_online_cmd source=agent time="));

    // Backups made after the acknowledgment are each database's last: reported once uploaded.
    std::this_thread::sleep_for(1500ms);
    for (const char* db : {"db2", "db1"}) {
        const fs::path file = bak_ / fmt::format("{}_late_LOG.trn", db);
        WriteFile(file, std::string(3000, 'l'));
        emuAdmin(fmt::format("EMU RECORD BACKUP LOG {} TO DISK = '{}'", db, file.string()));
    }
    ASSERT_TRUE(
        Eventually([&] { return answerLines(kiv_.GetText("agent_response.txt").value_or("")).size() >= 4; }, 90s))
        << log();
    answer = answerLines(*kiv_.GetText("agent_response.txt"));
    ASSERT_EQ(answer.size(), 4u);
    std::set<std::string> reported;
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(answer[i]["action"], "upload_last_log_bak");
        EXPECT_GT(std::stoll(answer[i]["time"]), ack);
        reported.insert(answer[i]["dbName"]);
        const int64_t id = std::stoll(answer[i]["backupSetId"]);
        for (const Row& r : manifestRows()) {
            if (r.id == id) {
                EXPECT_EQ(r.isUpload, "Y");
            }
        }
    }
    EXPECT_EQ(reported, (std::set<std::string>{"db1", "db2"}));
    // The console says what happened and what comes next.
    ASSERT_TRUE(agent_->WaitForOutput(
        [](const std::string& o) { return o.find("every database's last backup") != std::string::npos; }, 10s))
        << out();
    EXPECT_EQ(countMatches(out(),
                           "\tINFO\topen command received, acknowledged at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                           "\\(SQL Server time\\): log backups now run at least every 5 minutes; the first backup of "
                           "each database that starts after that time and is uploaded is reported as its last\n"),
              1u)
        << out();
    for (size_t i = 2; i < 4; ++i)
        EXPECT_EQ(countMatches(out(), fmt::format("\tINFO\tlast backup of database {0} reported: backup set {1}, file "
                                                  "{0}_\\S+; no more backups of {0} are taken or uploaded \\({2} of 2 "
                                                  "databases reported\\)\n",
                                                  answer[i]["dbName"], answer[i]["backupSetId"], i - 1)),
                  1u)
            << out();
    EXPECT_EQ(countMatches(out(),
                           "\tINFO\tevery database's last backup is reported \\(2 of 2\\): this task's backups are "
                           "done; the agent takes and uploads nothing more and can be stopped \\(Ctrl\\+C\\)\n"),
              1u)
        << out();
    // The status knows it from the agent's own record, with the agent that runs.
    {
        int code = -1;
        const nlohmann::json st = status(&code);
        ASSERT_FALSE(st.is_discarded());
        EXPECT_EQ(code, 0) << st.dump();
        EXPECT_TRUE(database(st, "db1")["lastBackupReported"].get<bool>());
        EXPECT_TRUE(database(st, "db2")["lastBackupReported"].get<bool>());
        EXPECT_TRUE(st["allReported"].get<bool>());
        EXPECT_TRUE(st["agent"]["running"].get<bool>());
        EXPECT_EQ(st["agent"]["pid"], agent_->pid());
        EXPECT_TRUE(st["storage"]["reachable"].get<bool>());
        EXPECT_FALSE(st["totals"]["lastUploadFailed"].get<bool>());
    }
    // The command object was read until the acknowledgment was written and never after it,
    // though later passes uploaded files, the reported backups among them.
    {
        const auto reqs = ReadRequestLog(kiv_.requestLog(), kBucket);
        const auto isCmdRead = [](const LoggedRequest& r) { return r.method == "GET" && r.key == "orv_cmd.txt"; };
        const auto ack = std::find_if(reqs.begin(), reqs.end(), [](const LoggedRequest& r) {
            return r.op == "put" && r.key == "agent_response.txt" && r.status == 200;
        });
        ASSERT_NE(ack, reqs.end());
        EXPECT_GE(std::count_if(reqs.begin(), ack, isCmdRead), 1);
        EXPECT_EQ(std::count_if(ack, reqs.end(), isCmdRead), 0);
        // The two reported backups (the late files, or the agent's own log backups when one of
        // those started after the acknowledgment and was uploaded first) went up after it.
        EXPECT_GE(std::count_if(ack, reqs.end(),
                                [](const LoggedRequest& r) {
                                    return r.op == "create" && (r.key.ends_with(".trn") || r.key.ends_with(".bak"));
                                }),
                  2);
    }

    // A restart finds the acknowledgment and db1's report in the command object (as the control
    // service copies them there): it does not acknowledge again and uploads nothing more of db1,
    // while db2, not reported there, has its next backup reported anew.
    agent_->Kill();
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt",
                           fmt::format("action=send_online_db_cmd\naction=receive_online_cmd source=orv time={}\n"
                                       "action=upload_last_log_bak dbName=db1 time={}\n",
                                       ack, ack + 1)),
              "");
    const std::string before = *kiv_.GetText("agent_response.txt");
    const int64_t lastBefore = manifestRows().back().id;
    startAgent();
    ASSERT_TRUE(
        Eventually([&] { return answerLines(kiv_.GetText("agent_response.txt").value_or("")).size() >= 5; }, 90s))
        << log();
    const std::string after = *kiv_.GetText("agent_response.txt");
    EXPECT_TRUE(after.starts_with(before));
    answer = answerLines(after);
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[4]["action"], "upload_last_log_bak");
    EXPECT_EQ(answer[4]["dbName"], "db2");
    EXPECT_GE(countMatches(log(), "initUploadedLastLogDBName success，dbName:db1, time:"), 1u);
    EXPECT_EQ(countMatches(out(), "\tINFO\topen command acknowledged before this start, at "), 1u) << out();
    EXPECT_EQ(countMatches(out(),
                           "\tINFO\tlast backup of database db1 was reported before this start \\(1 of 2 "
                           "databases reported\\)\n"),
              1u)
        << out();
    for (const Row& r : manifestRows()) {
        if (r.id > lastBefore && r.db == "db1") {
            EXPECT_EQ(r.isUpload, "N") << r.id;
        }
    }
}

// The storage is asked once before anything else: a refusal ends the start with one line naming
// the endpoint, the bucket and the service's answer, before any backup is taken.
TEST_F(AgentRun, StorageRefusalEndsTheStartBeforeAnyBackup) {
    struct Case {
        const char* name;
        const char* sk;
        const char* taskId;
        const char* answer;
    } cases[] = {
        {"wrong secret key", "not-the-secret", kTask, "403 SignatureDoesNotMatch"},
        {"bucket of another task", KivLocalServer::kSK, "task-unknown", "404 NoSuchBucket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work_);
        fs::create_directories(work_);
        WriteFile(
            work_ / "startParam.json",
            fmt::format(R"({{"biz":"FullAndRecurringLogBackup","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}",)"
                        R"("region":"{}","host":"127.0.0.1","port":{},"username":"{}","password":"{}",)"
                        R"("backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1, db2",)"
                        R"("logBackupInterval":1,"localBackupFileDir":"{}"}})",
                        KivLocalServer::kAK, c.sk, c.taskId, kiv_.endpoint(), KivLocalServer::kRegion, emu_.port(),
                        EmuServer::kLogin, EmuServer::kPassword, testsupport::JsonEscaped(bak_.string())));
        startAgent();
        const auto r = agent_->Wait(30s);
        const std::string shown = Redact(r.out, {KivLocalServer::kSK, EmuServer::kPassword});
        EXPECT_EQ(r.exitCode, 1) << shown;
        EXPECT_EQ(countMatches(shown, fmt::format("\tERROR\tstorage refused the agent: endpoint {}, bucket "
                                                  "orv-mssql-backup-{}: {}: ",
                                                  kiv_.endpoint(), c.taskId, c.answer)),
                  1u)
            << shown;
        EXPECT_EQ(log().find("BACKUP "), std::string::npos);
        EXPECT_TRUE(fs::is_empty(bak_));
        EXPECT_EQ(shown.find("not-the-secret"), std::string::npos);
    }
}

// A storage that cannot be reached does not end the agent: each failed attempt is on the
// console, the status says so past its limit, and no backup is taken until the storage answers.
TEST_F(AgentRun, UnreachableStorageIsShownAndWaitedForBeforeAnyBackup) {
    kiv_.Stop();
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    const std::string failedLine =
        fmt::format("\tINFO\tstorage request failed: GET {}/orv_cmd.txt at 127.0.0.1:{}: ", kBucket, kiv_.port());
    ASSERT_TRUE(Eventually([&] { return countMatches(out(), failedLine) >= 1; }, 30s)) << out();
    EXPECT_TRUE(agent_->Running());
    // Past the limit (none here) the status needs attention and names the agent that waits.
    nlohmann::json st;
    int code = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            st = status(&code, {"-waitLimitMinutes", "0"});
            return code == 3 && attentionHas(st, "the storage has not answered the agent for");
        },
        20s))
        << st.dump();
    EXPECT_FALSE(st["storage"]["reachable"].get<bool>());
    EXPECT_TRUE(st["agent"]["running"].get<bool>());
    EXPECT_EQ(st["agent"]["pid"], agent_->pid());
    EXPECT_EQ(log().find("BACKUP "), std::string::npos);

    // Once the storage answers, the agent goes on with its backups.
    ASSERT_TRUE(kiv_.Start()) << kiv_.err();
    ASSERT_TRUE(Eventually([&] { return log().find("sql:BACKUP DATABASE") != std::string::npos; }, 120s)) << out();
    EXPECT_EQ(
        countMatches(out(), fmt::format("\tINFO\tstorage answers again at 127.0.0.1:{}, after \\d+ failed attempts "
                                        "since \\d\\d:\\d\\d:\\d\\d\n",
                                        kiv_.port())),
        1u)
        << out();
    EXPECT_LT(log().find("storage answers: endpoint"), log().find("sql:BACKUP DATABASE"));
}

// The status wakes a monitor for a broken log chain and for work that waits with no agent to do it.
TEST_F(AgentRun, StatusNeedsAttentionForAChainGapAndForWorkWithoutAnAgent) {
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    auto uploadedLogOf = [&](const std::string& db) {
        for (const Row& r : manifestRows())
            if (r.db == db && r.type == "L" && r.isUpload == "Y") return true;
        return false;
    };
    ASSERT_TRUE(Eventually([&] { return uploadedLogOf("db1") && uploadedLogOf("db2"); }, 60s)) << log();
    int code = -1;
    nlohmann::json st = status(&code);
    EXPECT_TRUE(st["agent"]["running"].get<bool>()) << st.dump();
    EXPECT_FALSE(attentionHas(st, "log chain")) << st.dump();

    // A log backup to the null device breaks db1's chain.
    emuAdmin("EMU RECORD BACKUP LOG db1 TO DISK = 'NUL'");
    ASSERT_TRUE(Eventually(
        [&] {
            st = status(&code);
            return code == 3 && attentionHas(st, "log chain of db1 has a gap");
        },
        60s))
        << st.dump();
    EXPECT_FALSE(database(st, "db1")["chainGap"].is_null());
    EXPECT_TRUE(database(st, "db2")["chainGap"].is_null());

    // A set whose file is not there waits; with the agent gone, nothing will upload it.
    emuAdmin("EMU RECORD BACKUP LOG db2 TO DISK = '" + (bak_ / "db2_elsewhere_LOG.trn").string() + "'");
    ASSERT_TRUE(Eventually(
        [&] {
            for (const Row& r : manifestRows())
                if (r.file == "db2_elsewhere_LOG.trn") return true;
            return false;
        },
        30s))
        << log();
    EXPECT_FALSE(attentionHas(status(), "no agent runs"));
    agent_->Kill();
    st = status(&code);
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(st["agent"]["running"].get<bool>());
    EXPECT_TRUE(st["agent"]["pid"].is_null());
    EXPECT_TRUE(attentionHas(st, "backup sets wait for upload and no agent runs in this directory")) << st.dump();
}

// Backups that other jobs made, each recorded in the server's history as it would be in the
// field. Every case says what reaches the bucket, whether the manifest lists the set, and what
// the log says; none of them holds back the sets after it, of this database or the other one.
TEST_F(AgentRun, BackupsOfOtherJobsAndTheLogChain) {
    struct Case {
        std::string name;
        std::string record;           // admin statement(s), {id} is the set's ID
        std::vector<fs::path> files;  // files written before the set is recorded
        std::string key;              // object expected in the bucket; empty: nothing
        std::string logged;           // text the log holds once; {id} is the set's ID
    };
    const fs::path other = dir_ / "otherjob";
    fs::create_directories(other);
    const std::string guid = "{5B1C2D3E-0000-4000-8000-000000000001}";
    const std::vector<Case> cases = {
        {"full backup in another directory",
         "EMU RECORD BACKUP DATABASE db1 TO DISK = '" + (other / "db1_other_FULL.bak").string() + "'",
         {other / "db1_other_FULL.bak"},
         "db1_other_FULL.bak",
         "backup file is not in the backup directory, upload it from:" + (other / "db1_other_FULL.bak").string()},
        {"full backup to NUL",
         "EMU RECORD BACKUP DATABASE db1 TO DISK = 'NUL'",
         {},
         "",
         "\tinfo\twarning: skip backup set {id} of database db1 (type D, file NUL): written to the null device NUL, "},
        {"snapshot full backup",
         "EMU RECORD BACKUP DATABASE db1 TO VIRTUAL_DEVICE = '" + guid + "'",
         {},
         "",
         "\tinfo\twarning: skip backup set {id} of database db1 (type D, file " + guid +
             "): written to a virtual device (snapshot), device type 7, never a file on this host"},
        {"full backup to a URL",
         "EMU RECORD BACKUP DATABASE db1 TO URL = 'https://store.example/b/db1_url.bak'",
         {},
         "",
         "\tinfo\twarning: skip backup set {id} of database db1 (type D, file db1_url.bak): written to a URL, device type 9"},
        {"striped full backup",
         "EMU RECORD BACKUP DATABASE db1 TO DISK = '" + (bak_ / "db1_s1.bak").string() + "', DISK = '" +
             (bak_ / "db1_s2.bak").string() + "'",
         {bak_ / "db1_s1.bak", bak_ / "db1_s2.bak"},
         "",
         "\terror\trefuse backup set {id} of database db1 (type D, file db1_s"},
        {"full backup of the other database",
         "EMU RECORD BACKUP DATABASE db2 TO DISK = '" + (bak_ / "db2_FULL.bak").string() + "'",
         {bak_ / "db2_FULL.bak"},
         "db2_FULL.bak",
         "Upload success, file:db2_FULL.bak"},
        {"log backup with NULL history columns",
         "EMU RECORD BACKUP LOG db1 TO DISK = '" + (bak_ / "db1_nulls_LOG.trn").string() +
             "'; EMU SET BACKUPSET {id} checkpoint_lsn NULL; EMU SET BACKUPSET {id} backup_size NULL; "
             "EMU SET BACKUPSET {id} recovery_model NULL",
         {bak_ / "db1_nulls_LOG.trn"},
         "db1_nulls_LOG.trn",
         "Upload success, file:db1_nulls_LOG.trn"},
        {"full backup with a NULL file name",
         "EMU RECORD BACKUP DATABASE db2 TO DISK = 'D:\\lost.bak'; EMU SET BACKUPSET {id} physical_device_name NULL",
         {},
         "",
         "\terror\tQueryBackupFile skip backup set backupSetId:{id}, column physical_device_name is NULL"},
        {"log backup to NUL (a gap)",
         "EMU RECORD BACKUP LOG db1 TO DISK = 'NUL'",
         {},
         "",
         "\terror\tlog chain of database db1 is broken: backup set {id} (type L, "},
        {"log backup after the gap",
         "EMU RECORD BACKUP LOG db1 TO DISK = '" + (bak_ / "db1_after_LOG.trn").string() + "'",
         {bak_ / "db1_after_LOG.trn"},
         "db1_after_LOG.trn",
         "Upload success, file:db1_after_LOG.trn"},
        {"log backup of the other database",
         "EMU RECORD BACKUP LOG db2 TO DISK = '" + (bak_ / "db2_LOG.trn").string() + "'",
         {bak_ / "db2_LOG.trn"},
         "db2_LOG.trn",
         "Upload success, file:db2_LOG.trn"},
    };
    // A fresh server numbers the sets from 1.
    auto withId = [](std::string text, size_t id) {
        for (size_t p; (p = text.find("{id}")) != std::string::npos;) text.replace(p, 4, std::to_string(id));
        return text;
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const fs::path& f : cases[i].files) WriteFile(f, std::string(3000 + 100 * i, static_cast<char>('a' + i)));
        emuAdmin(withId(cases[i].record, i + 1));
    }
    // The open command is there from the start: nothing recorded so far started after it.
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd source=orv time=1\n"), "");
    writeParams("OnlyUpload", R"(,"isRemoveBackupFileAfterUpload":1)");
    startAgent();
    size_t uploads = 0;
    for (const Case& c : cases) uploads += c.key.empty() ? 0 : 1;
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == uploads; }, 150s)) << log();
    std::this_thread::sleep_for(1s);

    const std::string text = log();
    const auto keys = kiv_.Keys();
    const auto csv = *kiv_.GetText(kManifestFileName);
    std::map<int64_t, std::vector<std::string>> listed;  // manifest records by set ID
    for (const std::string& line : SplitLines(csv)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        if (line.ends_with(",")) fields.emplace_back();
        listed[std::stoll(fields.at(0))] = fields;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int64_t id = static_cast<int64_t>(i + 1);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countMatches(text, std::regex_replace(withId(c.logged, i + 1), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                        R"(\$&)")),
                  1u)
            << withId(c.logged, i + 1);
        EXPECT_EQ(listed.contains(id), !c.key.empty());
        if (c.key.empty()) {
            for (const fs::path& f : c.files) EXPECT_EQ(std::count(keys.begin(), keys.end(), f.filename().string()), 0);
            continue;
        }
        EXPECT_EQ(listed[id].at(3), c.key);
        EXPECT_EQ(listed[id].at(4), "Y");
        ASSERT_EQ(c.files.size(), 1u);
        EXPECT_EQ(kiv_.GetText(c.key).value_or(""), std::string(3000 + 100 * i, static_cast<char>('a' + i)));
        // Removed after upload from the backup directory only.
        EXPECT_EQ(fs::exists(c.files[0]), c.files[0].parent_path() == other);
    }
    // NULL columns the agent only records are empty fields of the manifest.
    EXPECT_EQ(listed[7].at(9), "");
    EXPECT_EQ(listed[7].at(11), "");
    EXPECT_EQ(listed[7].at(12), "");
    EXPECT_NE(listed[7].at(7), "");
    // The gap names both sets and their LSNs, once; the log backup after it adds no second line.
    std::map<int64_t, BackupFile> sets;
    for (const BackupFile& f : history()) sets[f.BackupSetId] = f;
    const std::string gapLine = fmt::format(
        "\terror\tlog chain of database db1 is broken: backup set 9 (type L, first_lsn {}, last_lsn {}) does not follow "
        "backup set 7 (type L, first_lsn {}, last_lsn {}): the log backup is not in the bucket: written to the null "
        "device NUL; later log backups of db1 cannot be restored and are not reported as the last backup until a new "
        "full backup of db1 is uploaded, which restarts the chain\n",
        sets[9].FirstLsn, sets[9].LastLsn, sets[7].FirstLsn, sets[7].LastLsn);
    EXPECT_NE(text.find(gapLine), std::string::npos) << gapLine << text;
    EXPECT_EQ(countMatches(text, "log chain of database"), 1u);
    EXPECT_EQ(countMatches(text, "file not exist! wait"), 0u);

    // Cut-over: a log backup of each database after the acknowledgment. db2's is reported as
    // before; db1's chain is broken, so its report is held back and db1 stays open.
    std::this_thread::sleep_for(1500ms);
    for (const char* db : {"db1", "db2"}) {
        WriteFile(bak_ / fmt::format("{}_late_LOG.trn", db), std::string(2000, 'l'));
        emuAdmin(fmt::format("EMU RECORD BACKUP LOG {0} TO DISK = '{1}'", db,
                             (bak_ / fmt::format("{}_late_LOG.trn", db)).string()));
    }
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == uploads + 2; }, 60s)) << log();
    std::this_thread::sleep_for(1s);
    auto answer = answerLines(kiv_.GetText("agent_response.txt").value_or(""));
    ASSERT_EQ(answer.size(), 3u) << log();
    EXPECT_EQ(answer[2]["action"], "upload_last_log_bak");
    EXPECT_EQ(answer[2]["dbName"], "db2");
    EXPECT_EQ(answer[2]["backupSetId"], "13");
    EXPECT_NE(log().find("\terror\tupload_last_log_bak held back for database db1 backup set 12: its log chain is "
                         "broken, backup set 9 (type L, "),
              std::string::npos)
        << log();

    // A new full backup of db1 restarts the chain: it is db1's last backup and is reported.
    WriteFile(bak_ / "db1_new_FULL.bak", std::string(2500, 'n'));
    emuAdmin("EMU RECORD BACKUP DATABASE db1 TO DISK = '" + (bak_ / "db1_new_FULL.bak").string() + "'");
    ASSERT_TRUE(
        Eventually([&] { return answerLines(kiv_.GetText("agent_response.txt").value_or("")).size() == 4; }, 60s))
        << log();
    answer = answerLines(*kiv_.GetText("agent_response.txt"));
    EXPECT_EQ(answer[3]["dbName"], "db1");
    EXPECT_EQ(answer[3]["backupSetId"], "14");
    EXPECT_TRUE(agent_->Running());
}

// A log backup whose history row names no file is lost to the agent: the next log backup of
// that database does not start where the last uploaded one ended, and the cut-over does not
// announce a last backup that a restore could not reach.
TEST_F(AgentRun, LogBackupLostFromTheHistoryHoldsBackThatDatabasesReport) {
    const std::vector<std::pair<std::string, std::string>> sets = {
        {"DATABASE db1", "db1_FULL.bak"}, {"DATABASE db2", "db2_FULL.bak"},
        {"LOG db1", "db1_a_LOG.trn"},     {"LOG db1", ""},
        {"LOG db1", "db1_c_LOG.trn"},     {"LOG db2", "db2_a_LOG.trn"}};
    for (size_t i = 0; i < sets.size(); ++i) {
        const auto& [what, file] = sets[i];
        WriteFile(bak_ / (file.empty() ? "lost.trn" : file), std::string(1500, 's'));
        emuAdmin(fmt::format("EMU RECORD BACKUP {} TO DISK = '{}'", what,
                             (bak_ / (file.empty() ? "lost.trn" : file)).string()));
        if (file.empty()) emuAdmin(fmt::format("EMU SET BACKUPSET {} physical_device_name NULL", i + 1));
    }
    std::map<int64_t, BackupFile> known;
    for (const BackupFile& f : history()) known[f.BackupSetId] = f;
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd source=orv time=1\n"), "");
    writeParams("OnlyUpload");
    startAgent();
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == 5; }, 90s)) << log();
    std::this_thread::sleep_for(1500ms);
    for (const char* db : {"db1", "db2"}) {
        const fs::path file = bak_ / fmt::format("{}_late_LOG.trn", db);
        WriteFile(file, std::string(1000, 'l'));
        emuAdmin(fmt::format("EMU RECORD BACKUP LOG {} TO DISK = '{}'", db, file.string()));
    }
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == 7; }, 60s)) << log();
    std::this_thread::sleep_for(1s);
    auto answer = answerLines(kiv_.GetText("agent_response.txt").value_or(""));
    ASSERT_EQ(answer.size(), 3u) << log();
    EXPECT_EQ(answer[2]["dbName"], "db2");
    EXPECT_EQ(answer[2]["backupSetId"], "8");
    const std::string text = log();
    EXPECT_EQ(countMatches(text, "\terror\tlog chain of database db1 is broken: "), 1u) << text;
    EXPECT_NE(text.find(fmt::format("log chain of database db1 is broken: backup set 5 (type L, first_lsn {}, last_lsn "
                                    "{}) does not follow backup set 3 (type L, first_lsn {}, last_lsn {}): the log "
                                    "backup does not start at the last LSN of the one before;",
                                    known[5].FirstLsn, known[5].LastLsn, known[3].FirstLsn, known[3].LastLsn)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\terror\tupload_last_log_bak held back for database db1 backup set 7: "), std::string::npos);
    EXPECT_EQ(countMatches(text, "log chain of database db2"), 0u);
}

TEST_F(AgentRun, UploadOnlyWithoutServerImportsTheOperatorsManifest) {
    // Two backup files and the operator's manifest, one record dated far in the future.
    WriteFile(bak_ / "a_FULL.bak", std::string(4000, 'a'));
    WriteFile(bak_ / "a_LOG.trn", std::string(2000, 'b'));
    WriteFile(bak_ / kManifestFileName,
              "\xEF\xBB\xBF 11 ,db1,D,D:\\old\\a_FULL.bak,Y,2025-04-02T10:00:00Z\r\n"
              "12,db1,L,/old/a_LOG.trn,N,2999-01-01T00:00:00.5Z\r\n");
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd\n"), "");
    writeParams("OnlyUpload", "", false);
    startAgent();
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == 2; }, 60s)) << log();
    EXPECT_EQ(*kiv_.GetText("a_FULL.bak"), std::string(4000, 'a'));
    EXPECT_EQ(*kiv_.GetText("a_LOG.trn"), std::string(2000, 'b'));
    EXPECT_NE(log().find("read meta record:2"), std::string::npos);
    // The acknowledgment carries the agent's own clock; the record that started later is reported.
    ASSERT_TRUE(
        Eventually([&] { return answerLines(kiv_.GetText("agent_response.txt").value_or("")).size() == 3; }, 30s))
        << log();
    auto answer = answerLines(*kiv_.GetText("agent_response.txt"));
    const int64_t ack = std::stoll(answer[0]["time"]);
    EXPECT_NEAR(static_cast<double>(ack), static_cast<double>(std::time(nullptr)), 120.0);  // TZ=UTC0 here
    EXPECT_EQ(answer[1]["dbNameList"], "db1,db2");
    EXPECT_EQ(answer[2]["action"], "upload_last_log_bak");
    EXPECT_EQ(answer[2]["dbName"], "db1");
    EXPECT_EQ(answer[2]["backupSetId"], "12");
    EXPECT_EQ(answer[2]["time"], "32472144000");
    EXPECT_TRUE(agent_->Running());
}

}  // namespace

namespace {

// kiv-local serving TLS with a certificate of a private CA, and one backup file to upload.
class AgentRunTls : public AgentRun {
protected:
    void SetUp() override {
        AgentRun::SetUp();
        kiv_.Stop();
        kiv_.ServeTls(testsupport::MakeTestCerts(dir_ / "certs"), "server");
        ASSERT_TRUE(kiv_.Start()) << kiv_.err();
        WriteFile(bak_ / "a_FULL.bak", std::string(4000, 'a'));
        WriteFile(bak_ / kManifestFileName, "11,db1,D,a_FULL.bak,Y,2025-04-02T10:00:00Z\r\n");
    }
};

TEST_F(AgentRunTls, CaFileIsTrusted) {
    writeParams("OnlyUpload",
                fmt::format(R"(,"kivCaFile":"{}")", testsupport::JsonEscaped((dir_ / "certs" / "ca.pem").string())),
                false);
    startAgent();
    ASSERT_TRUE(Eventually([&] { return manifestObjectRecords() == 1; }, 60s)) << log();
    EXPECT_EQ(*kiv_.GetText("a_FULL.bak"), std::string(4000, 'a'));
    EXPECT_TRUE(agent_->Running());
}

TEST_F(AgentRunTls, RefusedCertificateEndsTheAgentAtOnce) {
    // Without kivCaFile the system's store refuses the endpoint: the agent ends with status 1 at
    // its first storage operation, and says why and which host.
    writeParams("OnlyUpload", "", false);
    startAgent();
    const auto r = agent_->Wait(60s);
    EXPECT_FALSE(r.timedOut) << log();
    EXPECT_EQ(r.exitCode, 1) << log();
    const std::string host = kiv_.endpoint().substr(std::string("https://").size());
    EXPECT_NE(out().find("the TLS certificate of " + host + " is not accepted"), std::string::npos) << out();
    EXPECT_EQ(log().find("auto retry"), std::string::npos) << log();
    EXPECT_EQ(testsupport::WaitForHandshakes(kiv_.handshakeLog(), 1).size(), 1u);
}

}  // namespace
