// The upload worker's loop against a real kiv-local and mssql-emu, with a fake clock: what each
// pass reads and uploads, the sleep after every pass, and how a failure ends the loop.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent_core_fixture.h"
#include "model/manifest_csv.h"
#include "request_log.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using Sleeps = std::vector<std::chrono::nanoseconds>;
using testing_biz::UploadStep;
using testsupport::LoggedRequest;
using testsupport::ReadRequestLog;
using testsupport::StopLoop;
using testsupport::WriteFile;

constexpr const char* kBucket = "orv-mssql-backup-task-1";

// A time on the server's scale (seconds of its wall clock, read as UTC) as the server writes it.
std::string serverTimeText(int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds(seconds)};
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss hms(t - day);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

class UploadLoop : public UploadStep {
protected:
    // Adds `count` rows marked uploaded to the local table above set ID 999999 (clear of the
    // server's IDs) and after the highest set ID there, in one
    // transaction, as a long history leaves them; `nameBytes` pads their file names.
    void seedUploaded(int64_t count, size_t nameBytes = 40) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "orvBackupManifest.db").c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(
                      raw,
                      "INSERT INTO manifest (backup_set_id, database_name, type, physical_device_name, "
                      "is_upload, backup_start_date, backup_finish_date, first_lsn, last_lsn, "
                      "checkpoint_lsn, database_backup_lsn, backup_size, recovery_model) VALUES "
                      "(max(coalesce((SELECT max(backup_set_id) FROM manifest), 0), 999999) + 1, 'old_db', 'L', ?, "
                      "'Y', '2024-01-01T00:00:00Z', '2024-01-01T00:00:01Z', '', '', '', '', '4096', "
                      "'FULL')",
                      -1, &st, nullptr),
                  SQLITE_OK);
        for (int64_t i = 0; i < count; ++i) {
            std::string name = fmt::format("old_db_{}_", i);
            name.resize(std::max(name.size(), nameBytes - 4), 'x');
            name += ".trn";
            sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }

    // The manifest's text as the local table makes it.
    std::string localManifest(BackupTool& tool) { return FormatManifestCSV(*tool.manifestDB()->QueryAllUploadFiles()); }

    // Uploads of the manifest object logged from request `from` on.
    static int manifestUploads(const std::vector<LoggedRequest>& reqs, size_t from = 0) {
        int n = 0;
        for (size_t i = from; i < reqs.size(); ++i)
            if (reqs[i].key == "orv_backup_meta.csv" && (reqs[i].op == "put" || reqs[i].op == "complete")) ++n;
        return n;
    }

    std::vector<LoggedRequest> requests() { return ReadRequestLog(kiv_.requestLog(), kBucket); }

    // Runs the loop until it returns. A loop that went on after a failure would reach the
    // 10-second sleep at the end of its pass, and is stopped there.
    Error runUntilItEnds(BackupTool& tool) {
        clock_.OnSleep([](std::chrono::nanoseconds d) {
            if (d == 10s) throw StopLoop();
        });
        Error err;
        EXPECT_NO_THROW(err = tool.shipping().LoopUploadBackupFile());
        clock_.OnSleep(nullptr);
        return err;
    }
};

TEST_F(UploadLoop, ReadsTheCommandObjectFirstInEveryPassUntilTheOpenCommand) {
    auto tool = makeTool();
    addBackup(*tool, "db1", "db1_a_FULL.bak");
    addBackup(*tool, "db1", "db1_b_FULL.bak");
    // The open command arrives after the third pass, a backup that started after the
    // acknowledgment after the fourth; the sixth pass is the last. Each pass ends with its
    // 10-second sleep.
    std::vector<size_t> passEnds;  // where the request log stood at the end of each pass
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        if (passEnds.size() == 2) {
            EXPECT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd\n"), "");
        }
        if (passEnds.size() == 3)
            addBackup(*tool, "db1", "db1_c_FULL.bak",
                      serverTimeText(tool->control().receiveDBOpenCmdTime().load() + 1));
        passEnds.push_back(requests().size());
        if (passEnds.size() == 6) throw StopLoop();
    });
    EXPECT_THROW(tool->shipping().LoopUploadBackupFile(), StopLoop);

    // The objects each pass touched, in order, a run of requests on one object counted once;
    // only reads of the command object count for it.
    const auto reqs = requests();
    std::vector<std::vector<std::string>> passes;
    size_t from = 0;
    for (size_t end : passEnds) {
        std::vector<std::string> keys;
        for (size_t i = from; i < end; ++i) {
            if (reqs[i].key == "orv_cmd.txt" && reqs[i].method != "GET") continue;
            if (keys.empty() || keys.back() != reqs[i].key) keys.push_back(reqs[i].key);
        }
        passes.push_back(keys);
        from = end;
    }
    // The first pass takes both waiting files back to back; the manifest follows the last of them.
    const std::vector<std::vector<std::string>> expected = {
        {"orv_cmd.txt", "db1_a_FULL.bak", "orv_cmd.txt", "db1_b_FULL.bak", "orv_backup_meta.csv"},
        {"orv_cmd.txt"},
        {"orv_cmd.txt"},
        {"orv_cmd.txt", "agent_response.txt"},                            // acknowledged, databases listed
        {"db1_c_FULL.bak", "orv_backup_meta.csv", "agent_response.txt"},  // db1's last backup reported
        {},
    };
    EXPECT_EQ(passes, expected);
    EXPECT_GT(tool->control().receiveDBOpenCmdTime().load(), 0);
}

TEST_F(UploadLoop, ABacklogGoesBackToBackWithOneSizeWatchAndOneManifestUpload) {
    auto tool = makeTool();
    constexpr int kFiles = 20;
    for (int i = 0; i < kFiles; ++i)
        addBackup(*tool, i % 2 ? "db2" : "db1", fmt::format("db{}_{:02d}_LOG.trn", i % 2 + 1, i));
    std::vector<size_t> uploadedAtPassEnd;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        auto uploaded = tool->manifestDB()->QueryAllUploadFiles();
        uploadedAtPassEnd.push_back(uploaded ? uploaded->size() : 99);
        if (uploadedAtPassEnd.size() == 2) throw StopLoop();
    });
    EXPECT_THROW(tool->shipping().LoopUploadBackupFile(), StopLoop);
    // Every file in the first pass, in set-ID order, after a single 2-second watch of them all.
    EXPECT_EQ(uploadedAtPassEnd, (std::vector<size_t>{kFiles, kFiles}));
    EXPECT_EQ(clock_.Sleeps(), (Sleeps{2s, 10s, 10s}));
    std::vector<std::string> order;
    int manifestUploads = 0;
    for (const auto& r : requests()) {
        if (r.key.ends_with(".trn") && (r.op == "put" || r.op == "complete")) order.push_back(r.key);
        if (r.key == "orv_backup_meta.csv" && (r.op == "put" || r.op == "complete")) ++manifestUploads;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) expected.push_back(fmt::format("db{}_{:02d}_LOG.trn", i % 2 + 1, i));
    EXPECT_EQ(order, expected);
    // The manifest went up once, after the last file, and lists them all.
    EXPECT_EQ(manifestUploads, 1);
    EXPECT_EQ(kiv_.GetText("orv_backup_meta.csv"), FormatManifestCSV(*tool->manifestDB()->QueryAllUploadFiles()));
}

// A manifest large beside the files is deferred; it catches up once nothing has waited for a
// minute, and before a line goes into the answer object.
TEST_F(UploadLoop, ADeferredManifestIsExactAtRestAndBeforeAnAnswerLine) {
    auto tool = makeTool();
    seedUploaded(1000);  // a manifest of about 120 KiB
    for (const char* name : {"db1_a_LOG.trn", "db2_a_LOG.trn", "db1_b_LOG.trn"})
        addBackup(*tool, name[2] == '1' ? "db1" : "db2", name);

    // Pass 1 finds the bucket without a manifest and uploads it, then the three files without it.
    // Passes 2 to 7 find nothing waiting; a minute after the first of them the manifest catches up.
    std::vector<bool> exactAtPassEnd;
    std::vector<int> manifestUploadsAtPassEnd;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        exactAtPassEnd.push_back(kiv_.GetText("orv_backup_meta.csv") == localManifest(*tool));
        manifestUploadsAtPassEnd.push_back(manifestUploads(requests()));
        if (exactAtPassEnd.size() == 8) throw StopLoop();
    });
    EXPECT_THROW(tool->shipping().LoopUploadBackupFile(), StopLoop);
    EXPECT_EQ(exactAtPassEnd, (std::vector<bool>{false, false, false, false, false, false, false, true}));
    EXPECT_EQ(manifestUploadsAtPassEnd, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2}));

    // The open command; then a backup started after the acknowledgment is the database's last:
    // the manifest that lists it is in the bucket before the answer names it.
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd\n"), "");
    int passes = 0;
    size_t answerAt = 0;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        if (++passes == 1) {
            answerAt = requests().size();
            addBackup(*tool, "db1", "db1_c_LOG.trn", serverTimeText(tool->control().receiveDBOpenCmdTime().load() + 1));
        }
        if (passes == 2) throw StopLoop();
    });
    EXPECT_THROW(tool->shipping().LoopUploadBackupFile(), StopLoop);
    const auto reqs = requests();
    std::vector<std::string> keys;
    for (size_t i = answerAt; i < reqs.size(); ++i)
        if (reqs[i].op == "put" || reqs[i].op == "complete") keys.push_back(reqs[i].key);
    EXPECT_EQ(keys, (std::vector<std::string>{"db1_c_LOG.trn", "orv_backup_meta.csv", "agent_response.txt"}));
    EXPECT_EQ(kiv_.GetText("orv_backup_meta.csv"), localManifest(*tool));
    EXPECT_NE(kiv_.GetText("agent_response.txt")->find("dbName=db1 backupSetId="), std::string::npos);
}

// A restart compares the bucket's manifest by size and CRC-64, never reading it whole: a
// manifest above 64 MiB is no obstacle, and one behind the local table is uploaded again.
TEST_F(UploadLoop, ARestartChecksAManifestAbove64MiBWithoutReadingIt) {
    const std::string manifest = (dir_ / "bak" / "orv_backup_meta.csv").string();
    {
        auto tool = makeTool();
        seedUploaded(170000, 400);
        auto written =
            tool->shipping().createManifestFile(RowsOf(*tool->manifestDB()->QueryAllUploadFiles()), manifest);
        ASSERT_TRUE(written);
        ASSERT_GT(written->size, 64 << 20);
        ASSERT_FALSE(tool->uploader()->UploadWithRetry(manifest));
    }
    auto restart = [&] {
        auto tool = makeTool();
        const size_t from = requests().size();
        clock_.OnSleep([](std::chrono::nanoseconds d) {
            if (d == 10s) throw StopLoop();
        });
        EXPECT_THROW(tool->shipping().LoopUploadBackupFile(), StopLoop);
        const auto reqs = requests();
        int wholeReads = 0;
        for (size_t i = from; i < reqs.size(); ++i)
            if (reqs[i].key == "orv_backup_meta.csv" && reqs[i].op == "get" && reqs[i].status == 200) ++wholeReads;
        EXPECT_EQ(wholeReads, 0);
        return manifestUploads(reqs, from);
    };
    EXPECT_EQ(restart(), 0);

    // One more uploaded set than the bucket's manifest lists: it goes up again, whole.
    seedUploaded(1, 400);
    EXPECT_EQ(restart(), 1);
    EXPECT_NE(log().find("manifest in bucket misses uploaded backup files, upload it again"), std::string::npos);
    EXPECT_EQ(testing_biz::logged(log(), "larger than").size(), 0u);
}

TEST_F(UploadLoop, AnUploadFailureIsLoggedAndEndsTheLoop) {
    namespace fs = std::filesystem;
    auto tool = makeTool();
    const fs::path dirInPlace = dir_ / "bak" / "db1_dir_FULL.bak";
    fs::create_directories(dirInPlace);
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", dirInPlace.string()));
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    const std::string message = "路径（" + dirInPlace.string() + ") 不是文件，是一个目录";

    Error err = runUntilItEnds(*tool);
    EXPECT_EQ(err.Message(), message);
    EXPECT_EQ(testing_biz::logged(log(), "^UploadNextBackupFile failed,msg:").size(), 1u) << log();
    EXPECT_NE(log().find("\terror\tUploadNextBackupFile failed,msg:" + message + "\n"), std::string::npos) << log();
}

TEST_F(UploadLoop, ACommandObjectThatCannotBeReadEndsTheLoopBeforeAnUpload) {
    auto tool = makeTool();
    addBackup(*tool, "db1", "db1_a_FULL.bak");
    WriteFile(kiv_.faultsFile(), R"([{"op": "get", "key": "orv_cmd.txt", "status": 403, "count": -1,)"
                                 R"( "message": "refused by the test"}])");

    Error err = runUntilItEnds(*tool);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("Message=refused by the test,"), std::string::npos) << err.Message();
    EXPECT_NE(log().find("\terror\tcheckIsReceiveDBOpenCmd failed,err:" + err.Message() + "\n"), std::string::npos)
        << log();
    EXPECT_EQ(testing_biz::logged(log(), "^UploadNextBackupFile failed").size(), 0u);
    EXPECT_FALSE(kiv_.GetText("db1_a_FULL.bak"));
}

}  // namespace
}  // namespace orv
