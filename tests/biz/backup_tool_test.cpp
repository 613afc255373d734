// The agent object against a real mssql-emu, with a fake clock driving every wait.
#include "biz/backup_tool.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_core_fixture.h"
#include "fake_clock.h"
#include "model/manifest_csv.h"
#include "scoped_tz.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing_biz::AgentCore;
using testing_biz::logged;
using testing_biz::UploadStep;
using testsupport::EmuServer;
using testsupport::FakeClock;
using testsupport::KivLocalServer;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::StopLoop;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(NewBackupToolTest, SplitsAndQuotesTheDatabaseList) {
    struct Case {
        const char* list;
        std::vector<std::string> names;
        const char* sqlStr;
    };
    const Case cases[] = {
        {" db1 , db2", {"db1", "db2"}, "N'db1',N'db2'"},     {"db1, db2", {"db1", "db2"}, "N'db1',N'db2'"},
        {"a,,b", {"a", "", "b"}, "N'a',N'',N'b'"},           {"", {""}, "N''"},
        {"O'Brien,x", {"O'Brien", "x"}, "N'O''Brien',N'x'"},
    };
    for (const Case& c : cases) {
        StartParam p;
        p.BackupDBList = c.list;
        auto tool = NewBackupTool(p);
        EXPECT_EQ(tool->dbNameList(), c.names) << c.list;
        EXPECT_EQ(tool->dbNameListSqlStr(), c.sqlStr) << c.list;
    }
}

TEST(WaitStartTest, WaitsInFiveSecondStepsUntilTheStartTime) {
    TempDir dir;
    InitFileLog(RotationOptions{dir / "orvBackupAgent.log"});
    const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto local = [](std::chrono::system_clock::time_point t) {
        const time_t s = std::chrono::system_clock::to_time_t(t);
        std::tm tm{};
        localtime_r(&s, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    struct Case {
        std::string start;
        size_t sleeps;
        bool logs;
    };
    const Case cases[] = {
        {local(t0 + 2min), 24, true},  // 120 s in 5-second steps
        {local(t0 + 2min + 1s), 25, true}, {local(t0 - 1min), 0, false}, {"", 0, false},
        {"2025-13-01 00:00:00", 0, false},
    };
    for (const Case& c : cases) {
        FakeClock clock(t0);
        StartParam p;
        p.BackupStartDate = c.start;
        BackupTool tool(p, {(dir / "meta.db").string(), &clock});
        const std::string before = ReadFile(dir / "orvBackupAgent.log");
        tool.WaitStart();
        const auto sleeps = clock.Sleeps();
        EXPECT_EQ(sleeps.size(), c.sleeps) << c.start;
        for (auto s : sleeps) EXPECT_EQ(s, 5s);
        const std::string added = ReadFile(dir / "orvBackupAgent.log").substr(before.size());
        EXPECT_EQ(logged(added, "is before the current time, wait to start").size(), c.logs ? 1u : 0u) << added;
        if (c.logs) {
            EXPECT_NE(added.find("BackupStartDate:" + c.start + " is before the current time, wait to start..."),
                      std::string::npos);
        }
    }
}

TEST_F(AgentCore, StatementFormsFollowTheEdition) {
    testsupport::ScopedTz tz("UTC0");
    FakeClock fixed(std::chrono::sys_days(std::chrono::year(2025) / 4 / 2) + 14h + 44min + 5s);
    param_.LocalBackupFileDir = "/bak/o'dir";
    auto tool = NewBackupTool(param_, {(dir_ / "orvBackupManifest.db").string(), &fixed});
    struct Case {
        const char* edition;
        bool compress;
    };
    const Case cases[] = {
        {"Enterprise Edition (64-bit)", true},
        {"Web Edition (64-bit)", false},
        {"Express Edition with Advanced Services (64-bit)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(tool->Init());
        admin(*tool, fmt::format("EMU SET EDITION '{}'", c.edition));
        ASSERT_FALSE(tool->Init());
        EXPECT_EQ(tool->scheduling().edition(), c.edition);
        EXPECT_EQ(tool->scheduling().isSupportCompress(), c.compress) << c.edition;
        EXPECT_EQ(tool->scheduling().checkIsSupportCompress(), c.compress) << c.edition;
        const std::string full =
            "BACKUP DATABASE [we]]ird] TO DISK = N'/bak/o''dir/we]ird_2025_04_02_14_44_05_FULL.bak'"
            "  WITH FORMAT";
        const std::string lg = "BACKUP LOG [we]]ird] TO DISK = N'/bak/o''dir/we]ird_2025_04_02_14_44_05_LOG.trn'";
        EXPECT_EQ(tool->scheduling().buildBackupSQL("we]ird", true), c.compress ? full + ",COMPRESSION" : full);
        EXPECT_EQ(tool->scheduling().buildBackupSQL("we]ird", false), c.compress ? lg + "  WITH COMPRESSION" : lg);
    }
}

TEST_F(AgentCore, FullBackupOnceSinceTheStartDate) {
    auto tool = makeTool();
    // db1: no full backup yet -> one is taken. db2: one by another tool -> skipped.
    admin(*tool, "EMU RECORD BACKUP DATABASE db2 TO DISK = 'D:\\other\\db2.bak' START '2024-05-01 10:00:00'");
    // A full backup before the start date does not count, nor do those that are never a file
    // here: nothing of them can reach the bucket.
    admin(*tool, "EMU RECORD BACKUP DATABASE db1 TO DISK = 'D:\\other\\old.bak' START '2019-05-01 10:00:00'");
    admin(*tool, "EMU RECORD BACKUP DATABASE db1 TO VIRTUAL_DEVICE = '{5B1C2D3E-0000-4000-8000-000000000001}'");
    admin(*tool, "EMU RECORD BACKUP DATABASE db1 TO DISK = 'NUL'");
    ASSERT_FALSE(tool->scheduling().backupFull());
    EXPECT_EQ(logged(log(),
                     "^db db1 full backup set \\d+ after 2020-01-01 00:00:00 is not counted: written to "
                     "(a virtual device \\(snapshot\\), device type 7|the null device NUL), never a file on this host$")
                  .size(),
              2u)
        << log();
    const auto execs = logged(log(), "^ExecSQL Start, sql:BACKUP DATABASE");
    ASSERT_EQ(execs.size(), 1u) << log();
    EXPECT_TRUE(std::regex_match(
        execs[0],
        std::regex(
            R"(ExecSQL Start, sql:BACKUP DATABASE \[db1\] TO DISK = N'.*/bak/db1_\d{4}(_\d\d){5}_FULL\.bak'  WITH FORMAT,COMPRESSION)")))
        << execs[0];
    EXPECT_EQ(logged(log(), "^db db2 has done full backup afer 2020-01-01 00:00:00, skip full backup$").size(), 1u);

    // A second run finds exactly one full backup of each and takes none.
    ASSERT_FALSE(tool->scheduling().backupFull());
    EXPECT_EQ(logged(log(), "^ExecSQL Start, sql:BACKUP DATABASE").size(), 1u);

    // A striped backup counts as two: the agent stops.
    admin(*tool, "EMU RECORD BACKUP DATABASE db2 TO DISK = 'D:\\o\\a.bak', DISK = 'D:\\o\\b.bak'");
    Error err = tool->scheduling().backupFull();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "db db2 has done full backup afer 2020-01-01 00:00:00 more than one times, please reset param "
              "backupStartDate");
}

// An edition that cannot compress although its name does not say so refuses the first
// compressed backup; that backup and every later one, log backups included, go without
// compression, and the switch is logged once, also across a re-initialisation.
TEST_F(AgentCore, RefusedCompressionIsDroppedOnceForGood) {
    auto tool = makeTool();
    admin(*tool, "EMU SET EDITION 'Standard Edition (64-bit)'");
    admin(*tool, "EMU SET BACKUP COMPRESSION OFF");
    ASSERT_FALSE(tool->Init());
    ASSERT_TRUE(tool->scheduling().isSupportCompress());
    ASSERT_FALSE(tool->scheduling().backupFull());
    ASSERT_FALSE(tool->scheduling().loopBackupLogOnce());
    ASSERT_FALSE(tool->Init());
    ASSERT_FALSE(tool->scheduling().loopBackupLogOnce());
    EXPECT_FALSE(tool->scheduling().isSupportCompress());
    const std::string text = log();
    EXPECT_EQ(logged(text,
                     "^ExecSQL failed: .*BACKUP DATABASE WITH COMPRESSION is not supported on Standard Edition "
                     "\\(64-bit\\)\\.,sql:BACKUP DATABASE \\[db1\\] .*,COMPRESSION$")
                  .size(),
              1u)
        << text;
    EXPECT_EQ(logged(text,
                     "^the server refuses compressed backups, backups go on without compression: .*BACKUP "
                     "DATABASE WITH COMPRESSION is not supported on Standard Edition \\(64-bit\\)\\.$")
                  .size(),
              1u)
        << text;
    for (const char* db : {"db1", "db2"}) {
        EXPECT_EQ(logged(text, fmt::format("^ExecSQL Success cost:.*sql:BACKUP DATABASE \\[{}\\] .*  WITH FORMAT$", db))
                      .size(),
                  1u)
            << text;
        EXPECT_EQ(
            logged(text, fmt::format("^ExecSQL Success cost:.*sql:BACKUP LOG \\[{}\\] TO DISK = N'[^']*'$", db)).size(),
            2u)
            << text;
    }
    EXPECT_EQ(logged(text, "^ExecSQL Start, sql:BACKUP .*COMPRESSION").size(), 1u) << text;
    EXPECT_EQ(logged(text, "^backupFull failed").size(), 0u) << text;
}

TEST_F(AgentCore, FullBackupWaitsForARunningOneAndThePauseSetting) {
    auto tool = makeTool();
    // A full backup of db1 by another session, running for 2 seconds.
    admin(*tool, "EMU SET BACKUP SECONDS 2");
    auto other = std::make_shared<MSSQLClient>("127.0.0.1", emu_->port(), EmuServer::kLogin, EmuServer::kPassword);
    ASSERT_FALSE(other->InitDB());
    std::thread running([&] {
        other->ExecSQL("BACKUP DATABASE [db1] TO DISK = '" + (dir_ / "other_FULL.bak").string() + "'  WITH FORMAT");
    });
    for (int i = 0; i < 100 && !*tool->mssql()->CheckIsRunningBackup("db1"); ++i) std::this_thread::sleep_for(20ms);
    // Each 60-second wait takes a real moment here so the backup can finish.
    clock_.OnSleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(100ms); });
    ASSERT_FALSE(tool->scheduling().backupDatabase("db1"));
    running.join();
    const auto sleeps = clock_.Sleeps();
    ASSERT_FALSE(sleeps.empty());
    for (auto s : sleeps) EXPECT_EQ(s, 60s);
    EXPECT_EQ(
        logged(log(), "^db db1 is running full backup afer 2020-01-01 00:00:00, wait full backup finished$").size(),
        sleeps.size());
    EXPECT_EQ(logged(log(), "^db db1 has done full backup afer").size(), 1u);

    // Pause: the full-backup phase waits in 10-second steps until the setting changes.
    ASSERT_FALSE(tool->manifestDB()->InsertKV(kKeyPauseBackup, "y"));
    int pauses = 0;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d == 10s && ++pauses == 3) {
            ASSERT_FALSE(tool->manifestDB()->UpdateKV(kKeyPauseBackup, "n"));
        }
    });
    const size_t before = clock_.Sleeps().size();
    tool->scheduling().sleepWhenPauseBackup();
    const auto all = clock_.Sleeps();
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(all.begin() + before, all.end()),
              (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s}));
}

TEST_F(AgentCore, LogBackupLoopTiming) {
    auto tool = makeTool();
    ASSERT_FALSE(tool->scheduling().backupFull());
    ASSERT_FALSE(tool->PreCheck());                                    // stores the interval 15
    ASSERT_FALSE(tool->manifestDB()->InsertKV(kKeyPauseBackup, "y"));  // log backups ignore it

    // The open command arrives during the 7th minute of the first wait; stop in the 17th minute.
    int sleeps = 0;
    clock_.OnSleep([&](std::chrono::nanoseconds) {
        ++sleeps;
        if (sleeps == 7) tool->control().receiveDBOpenCmdTime().store(1700000000);
        if (sleeps == 17) throw StopLoop();
    });
    EXPECT_THROW(tool->scheduling().loopBackupLog(), StopLoop);
    // Passes at minute 0, 7 and 12: the first wait ended after the 7th minute, later ones last 5.
    EXPECT_EQ(logged(log(), "^ExecSQL Success cost:.*sql:BACKUP LOG \\[db1\\]").size(), 3u);
    EXPECT_EQ(logged(log(), "^ExecSQL Success cost:.*sql:BACKUP LOG \\[db2\\]").size(), 3u);
    EXPECT_EQ(logged(log(), "^receiveDBOpenCmd interval adjust to 5 minutes$").size(), 1u);
    for (auto s : clock_.Sleeps()) EXPECT_EQ(s, 60s);

    // A database whose last backup was announced gets no more log backups.
    tool->control().uploadLastBackupDBMap().Store("db1", 1700000000);
    ASSERT_FALSE(tool->scheduling().loopBackupLogOnce());
    EXPECT_EQ(logged(log(), "^ExecSQL Success cost:.*sql:BACKUP LOG \\[db1\\]").size(), 3u);
    EXPECT_EQ(logged(log(), "^ExecSQL Success cost:.*sql:BACKUP LOG \\[db2\\]").size(), 4u);

    // A failing statement ends the pass before the next database.
    tool = makeTool();
    ASSERT_FALSE(
        tool->mssql()->ExecSQL("EMU FAIL NEXT ERROR 3201 MESSAGE 'Cannot open backup device.' MATCHING 'BACKUP LOG%'"));
    Error err = tool->scheduling().loopBackupLogOnce();
    ASSERT_TRUE(err);
    EXPECT_EQ(logged(log(), "^backupLog failed,db:db1, msg:BACKUP LOG \\[db1\\]").size(), 1u);
    EXPECT_EQ(logged(log(), "^ExecSQL Success cost:.*sql:BACKUP LOG \\[db2\\]").size(), 4u);
}

TEST_F(AgentCore, IntervalSetting) {
    auto tool = makeTool();
    EXPECT_EQ(tool->scheduling().getInterval(), 15);  // no setting: the start parameter
    ASSERT_FALSE(tool->manifestDB()->InsertKV(kKeyLogBackupInterval, "abc"));
    EXPECT_EQ(tool->scheduling().getInterval(), 15);
    ASSERT_FALSE(tool->manifestDB()->UpdateKV(kKeyLogBackupInterval, "+12"));
    EXPECT_EQ(tool->scheduling().getInterval(), 12);
    ASSERT_FALSE(tool->manifestDB()->UpdateKV(kKeyLogBackupInterval, "-3"));
    EXPECT_EQ(tool->scheduling().getInterval(), -3);
}

TEST_F(AgentCore, HarvestInsertsNewSetsAndMovesTheThreshold) {
    auto tool = makeTool();
    ASSERT_FALSE(tool->scheduling().backupFull());
    ASSERT_FALSE(tool->scheduling().loopBackupLogOnce());
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    EXPECT_EQ(logged(log(), "^init meta backup files num:4$").size(), 1u) << log();
    const int64_t threshold = tool->harvest().maxFetchedBackupSetId();
    EXPECT_GT(threshold, 0);
    auto next = tool->manifestDB()->QueryNextUploadFile({});
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ((*next)->IsUpload, "N");
    EXPECT_EQ((*next)->BackupType, "D");
    EXPECT_EQ((*next)->PhysicalDeviceName.find('/'), std::string::npos);  // only the file name is kept

    // Nothing new: nothing logged, threshold unchanged.
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    EXPECT_EQ(logged(log(), "^init meta backup files num:").size(), 1u);
    EXPECT_EQ(tool->harvest().maxFetchedBackupSetId(), threshold);

    // A backup made by another tool into another directory is harvested like any other.
    admin(*tool, "EMU RECORD BACKUP LOG db2 TO DISK = 'E:\\elsewhere\\db2_x_LOG.trn'");
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    EXPECT_EQ(logged(log(), "^init meta backup files num:1$").size(), 1u);
    EXPECT_GT(tool->harvest().maxFetchedBackupSetId(), threshold);

    // A re-initialisation falls back to the highest uploaded set; stored sets are ignored again.
    ASSERT_FALSE(tool->manifestDB()->UpdateUploadSuccess(threshold));
    ASSERT_FALSE(tool->Init());
    EXPECT_EQ(tool->harvest().maxFetchedBackupSetId(), threshold);
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    EXPECT_EQ(
        logged(log(), fmt::format("^new backup file backupSetId:{},", tool->harvest().maxFetchedBackupSetId())).size(),
        2u);
}

// A server whose logins read dates day-month-year, or whose default collation holds only code
// page 1252, sees the same databases, dates and files as any other: the pre-check finds the
// database, the once-only check ignores a full backup from before the start date, the BACKUP
// writes the agent's own file, and the harvest returns that set and not the older one. The
// server's clock reads 14 February, a day no month-first reading can hold.
TEST_F(AgentCore, LoginLanguageAndCodePageChangeNothingTheAgentSees) {
    struct Case {
        const char* language;
        int codePage;
        std::string db;
    };
    const Case cases[] = {
        {"us_english", 65001, "plain_db"},
        {"british", 65001, "british_db"},
        {"us_english", 1252, "数据"},
        {"british", 1252, "数据库"},
    };
    param_.BackupStartDate = "2025-02-13 15:34:51";
    {
        auto setup = makeTool();
        admin(*setup, "EMU SET CLOCK '2025-02-14 10:00:00'");
        for (const Case& c : cases) {
            admin(*setup, fmt::format("EMU ADD DATABASE [{}]", c.db));
            admin(*setup, fmt::format("EMU RECORD BACKUP DATABASE [{}] TO DISK = '/old/{}_old.bak' "
                                      "START '2025-02-12 10:00:00' FINISH '2025-02-12 10:05:00'",
                                      c.db, c.db));
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string what = fmt::format("{} / code page {} / {}", c.language, c.codePage, c.db);
        param_.BackupDBList = c.db;
        auto tool = NewBackupTool(param_, {(dir_ / fmt::format("manifest{}.db", i)).string(), &clock_});
        ASSERT_FALSE(tool->Init());
        admin(*tool, fmt::format("EMU SET LANGUAGE {}", c.language));
        admin(*tool, fmt::format("EMU SET CODE_PAGE {}", c.codePage));
        ASSERT_FALSE(tool->Init());  // new logins under the server's settings

        Error err = tool->PreCheck();
        ASSERT_FALSE(err) << what << ": " << err.Message();
        err = tool->scheduling().backupFull();
        ASSERT_FALSE(err) << what << ": " << err.Message();
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "bak")) {
            const std::string name = e.path().filename().string();
            if (name.rfind(c.db + "_", 0) == 0) files.push_back(name);
        }
        ASSERT_EQ(files.size(), 1u) << what;
        EXPECT_TRUE(std::regex_match(files[0], std::regex(".*_\\d{4}(_\\d\\d){5}_FULL\\.bak"))) << files[0];

        err = tool->harvest().fetchNewBackupMeta();
        ASSERT_FALSE(err) << what << ": " << err.Message();
        const auto harvested =
            logged(log(), "^new backup file backupSetId:\\d+, backupStartDate:[^,]*, fileName:" + c.db + "_");
        ASSERT_EQ(harvested.size(), 1u) << what << "\n" << log();
        EXPECT_NE(harvested[0].find("backupStartDate:2025-02-14T10:"), std::string::npos) << harvested[0];
        EXPECT_NE(harvested[0].find("fileName:" + files[0]), std::string::npos) << harvested[0];
    }
}

TEST_F(AgentCore, HarvestRetriesWithReinitialisationAndNeverFails) {
    auto tool = makeTool();
    emu_->Stop();
    EXPECT_FALSE(tool->harvest().fetchBackupMetaOnceWithRetry());
    EXPECT_EQ(logged(log(), "^get backup files meta failed:").size(), 5u) << log();
    EXPECT_EQ(logged(log(), "^db conn failed:").size(), 5u);
    // The server comes back on its port with its state: the next pass harvests.
    ASSERT_TRUE(emu_->Start()) << emu_->err();
    ASSERT_FALSE(tool->mssql()->ExecSQL("EMU RECORD BACKUP DATABASE db1 TO DISK = 'D:\\x\\db1.bak'"));
    EXPECT_FALSE(tool->harvest().fetchBackupMetaOnceWithRetry());
    EXPECT_EQ(logged(log(), "^init meta backup files num:1$").size(), 1u) << log();
}

TEST_F(AgentCore, PreChecksStopWithTheirMessages) {
    struct Case {
        std::string list;
        std::string message;
        std::string biz = kBizFullAndRecurringLogBackup;
    };
    const std::string answer = "which a line of the answer object agent_response.txt cannot carry";
    const std::string file = "which a backup file name cannot carry";
    const Case cases[] = {
        {"db1, simple_db", "db recovery model not full! dbName:simple_db"},
        {"closing_db", "db 需要禁用自动关闭状态! dbName:closing_db"},
        {"db1,no%db", "db not exist! dbName:no%db"},
        {"DB1", "db not exist! dbName:DB1"},
        // Names the answer object or a backup file name cannot carry, though the server has them.
        {"db1,Sales DB", "db name not supported! dbName:\"Sales DB\", it holds a blank, " + answer},
        {"Sales DB", "db name not supported! dbName:\"Sales DB\", it holds a blank, " + answer, kBizOnlyUpload},
        {"db1,a=b", "db name not supported! dbName:\"a=b\", it holds \"=\", " + answer, kBizOnlyRecurringLogBackup},
        {"a/b", "db name not supported! dbName:\"a/b\", it holds \"/\", " + file},
        {"x:y", "db name not supported! dbName:\"x:y\", it holds \":\", " + file, kBizOnlyRecurringLogBackup},
        // Upload-only builds no file names: only the answer object's rule applies.
        {"db1,p:q", "db not exist! dbName:p:q", kBizOnlyUpload},
    };
    {
        auto tool = makeTool();
        for (const char* name : {"Sales DB", "a=b", "a/b", "x:y"})
            admin(*tool, fmt::format("EMU ADD DATABASE [{}]", name));
    }
    for (const Case& c : cases) {
        param_.BackupDBList = c.list;
        param_.Biz = c.biz;
        auto tool = makeTool();
        const std::string pattern =
            "^" + std::regex_replace(c.message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "$";
        const size_t before = logged(log(), pattern).size();
        Error err = tool->PreCheck();
        ASSERT_TRUE(err) << c.list;
        EXPECT_EQ(err.Message(), c.message);
        EXPECT_EQ(logged(log(), pattern).size(), before + 1) << c.message;
    }
}

TEST_F(AgentCore, StartDateAndTaskIdRules) {
    auto tool = makeTool();
    ASSERT_FALSE(tool->PreCheck());
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyBackupStartDate), "2020-01-01 00:00:00");
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyLogBackupInterval), "15");
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyTaskId), "task-1");

    // Nothing uploaded yet: a new date is taken.
    param_.BackupStartDate = "2021-01-01 00:00:00";
    tool = makeTool();
    ASSERT_FALSE(tool->PreCheck());
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyBackupStartDate), "2021-01-01 00:00:00");

    // After an upload it may not change any more.
    BackupFile f;
    f.BackupSetId = 7;
    f.DatabaseName = "db1";
    ASSERT_FALSE(tool->manifestDB()->InsertBackupMeta({f}));
    ASSERT_FALSE(tool->manifestDB()->UpdateUploadSuccess(7));
    param_.BackupStartDate = "2022-01-01 00:00:00";
    tool = makeTool();
    Error err = tool->PreCheck();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "backupStartDate not allow to change, if change, please delete task and create again");

    // A new task ID clears the old task's rows and settings.
    param_.TaskId = "task-2";
    tool = makeTool();
    EXPECT_EQ(
        logged(log(), "^taskId changed last task is task-1, current is task-2, clear old task runtime info$").size(),
        1u);
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyTaskId), "task-2");
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyBackupStartDate), "");
    EXPECT_TRUE(tool->manifestDB()->QueryAllUploadFiles()->empty());
    ASSERT_FALSE(tool->PreCheck());

    // Upload-only stores the interval but no start date.
    param_.Biz = kBizOnlyUpload;
    param_.TaskId = "task-3";
    param_.LogBackupInterval = 0;
    tool = makeTool();
    ASSERT_FALSE(tool->PreCheck());
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyBackupStartDate), "");
    EXPECT_EQ(*tool->manifestDB()->QueryKV(kKeyLogBackupInterval), "0");
}

TEST_F(UploadStep, WaitsForMissingFilesAndWatchesEveryFileForGrowth) {
    namespace fs = std::filesystem;
    using Sleeps = std::vector<std::chrono::nanoseconds>;
    auto tool = makeTool();
    // Sets the file's last write to the fake clock's time plus `offset`.
    auto writtenAt = [&](const fs::path& p, std::chrono::system_clock::duration offset) {
        fs::last_write_time(p, std::chrono::file_clock::from_sys(clock_.Now() + offset));
    };
    struct Case {
        const char* name;
        // Puts the file in place (or not) and returns the hook for the clock's sleeps.
        std::function<std::function<void(std::chrono::nanoseconds)>(const fs::path&)> prepare;
        Sleeps sleeps;
        const char* waitLine;  // the wait message logged once, or null
        std::string content;   // what the bucket holds afterwards
    };
    const std::vector<Case> cases = {
        // An old last-write time proves nothing (copy tools carry the source's over): watched.
        {"db1_old_FULL.bak",
         [&](const fs::path& p) {
             WriteFile(p, "old");
             writtenAt(p, -1h);
             return nullptr;
         },
         {2s},
         nullptr,
         "old"},
        {"db1_fresh_FULL.bak",
         [&](const fs::path& p) {
             WriteFile(p, "fresh");
             writtenAt(p, 0s);
             return nullptr;
         },
         {2s},
         nullptr,
         "fresh"},
        // Still being copied in under the source's old time: it grows during the watch.
        {"db1_growing_FULL.bak",
         [&](const fs::path& p) {
             WriteFile(p, "grow");
             writtenAt(p, -1h);
             // The clock calls a copy of its hook, so the flag is shared.
             return [&, p, grown = std::make_shared<bool>(false)](std::chrono::nanoseconds) {
                 if (*grown) return;
                 *grown = true;
                 WriteFile(p, "growing");
                 writtenAt(p, -1h);
             };
         },
         {2s, 10s, 2s},
         "file size changed! wait ... file:db1_growing_FULL.bak",
         "growing"},
        {"db1_late_FULL.bak",
         [&](const fs::path& p) {
             return [&, p](std::chrono::nanoseconds) {
                 WriteFile(p, "late");
                 writtenAt(p, -1h);
             };
         },
         {10s, 2s},
         "file not exist! wait ... file:db1_late_FULL.bak",
         "late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "bak" / c.name;
        admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", file.string()));
        ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
        clock_.OnSleep(c.prepare(file));
        const size_t before = clock_.Sleeps().size();
        Error err = tool->shipping().UploadNextBackupFile();
        clock_.OnSleep(nullptr);
        ASSERT_FALSE(err) << err.Message();
        const Sleeps all = clock_.Sleeps();
        EXPECT_EQ(Sleeps(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sleeps);
        EXPECT_EQ(logged(log(), std::string("wait \\.\\.\\. file:") + c.name + "$").size(), c.waitLine ? 1u : 0u);
        if (c.waitLine) {
            EXPECT_EQ(logged(log(), std::string("^") + c.waitLine + "$").size(), 1u);
        }
        EXPECT_EQ(kiv_.GetText(c.name), c.content);
        const auto manifest = kiv_.GetText("orv_backup_meta.csv");
        ASSERT_TRUE(manifest);
        EXPECT_NE(manifest->find(std::string(",") + c.name + ","), std::string::npos) << *manifest;
    }

    // A directory in the file's place ends the step with the check's message; the set stays due.
    const fs::path dirInPlace = dir_ / "bak" / "db1_dir_FULL.bak";
    fs::create_directories(dirInPlace);
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", dirInPlace.string()));
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    Error err = tool->shipping().UploadNextBackupFile();
    EXPECT_EQ(err.Message(), "路径（" + dirInPlace.string() + ") 不是文件，是一个目录");
    EXPECT_FALSE(kiv_.GetText("db1_dir_FULL.bak"));
    auto next = tool->manifestDB()->QueryNextUploadFile({});
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ((*next)->PhysicalDeviceName, "db1_dir_FULL.bak");
}

// A file holding several sets (a database listed twice, a job appending to one file) is deleted
// only after the last of them is uploaded.
TEST_F(UploadStep, AFileOfSeveralSetsGoesWithTheLastOfThem) {
    namespace fs = std::filesystem;
    param_.IsRemoveBackupFileAfterUpload = 1;
    auto tool = makeTool();
    const fs::path shared = dir_ / "bak" / "db1_shared_LOG.trn";
    const fs::path single = dir_ / "bak" / "db2_single_LOG.trn";
    WriteFile(shared, "two sets");
    WriteFile(single, "one set");
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", shared.string()));
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db2 TO DISK = '{}'", single.string()));
    admin(*tool, fmt::format("EMU RECORD BACKUP LOG db1 TO DISK = '{}'", shared.string()));
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    // A wait for a file that is gone would never end.
    clock_.OnSleep([](std::chrono::nanoseconds d) {
        if (d == 10s) throw StopLoop();
    });
    struct Step {
        bool sharedStays, singleStays;
    };
    for (const Step& step : {Step{true, true}, Step{true, false}, Step{false, false}}) {
        Error err;
        ASSERT_NO_THROW(err = tool->shipping().UploadNextBackupFile()) << log();
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(fs::exists(shared), step.sharedStays);
        EXPECT_EQ(fs::exists(single), step.singleStays);
    }
    EXPECT_EQ(logged(log(), "^keep backup file, another backup set in it waits for upload, file:db1_shared_LOG\\.trn$")
                  .size(),
              1u);
    EXPECT_EQ(kiv_.GetText("db1_shared_LOG.trn"), "two sets");
    EXPECT_EQ(tool->manifestDB()->QueryAllUploadFiles()->size(), 3u);
}

// Where the file of a set is taken from: the backup directory first (operators copy files in),
// else the path the server recorded when that is a file on this host. A file outside the backup
// directory is never deleted; a file found nowhere is waited for as before.
TEST_F(UploadStep, TakesTheFileFromTheBackupDirectoryElseFromWhereTheServerWroteIt) {
    namespace fs = std::filesystem;
    param_.IsRemoveBackupFileAfterUpload = 1;
    auto tool = makeTool();
    const fs::path other = dir_ / "otherjob";
    fs::create_directories(other);
    // A wait for a file would never end.
    clock_.OnSleep([](std::chrono::nanoseconds d) {
        if (d == 10s) throw StopLoop();
    });
    struct Case {
        const char* name;
        const char* inOther;   // content of the file where the server wrote it, or null
        const char* inBak;     // content of a copy in the backup directory, or null
        const char* uploaded;  // what the bucket holds afterwards, or null: waited for
    };
    const Case cases[] = {
        {"db1_elsewhere_FULL.bak", "written there", nullptr, "written there"},
        {"db1_both_FULL.bak", "written there", "copied in", "copied in"},
        {"db1_nowhere_FULL.bak", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path recorded = other / c.name;
        const fs::path copy = dir_ / "bak" / c.name;
        if (c.inOther) WriteFile(recorded, c.inOther);
        if (c.inBak) WriteFile(copy, c.inBak);
        admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", recorded.string()));
        ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
        Error err;
        if (!c.uploaded) {
            EXPECT_THROW(err = tool->shipping().UploadNextBackupFile(), StopLoop);
            EXPECT_EQ(logged(log(), std::string("^file not exist! wait \\.\\.\\. file:") + c.name + "$").size(), 1u);
            EXPECT_FALSE(kiv_.GetText(c.name));
            continue;
        }
        ASSERT_NO_THROW(err = tool->shipping().UploadNextBackupFile()) << log();
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(kiv_.GetText(c.name), c.uploaded);
        // Another job's file stays; the backup directory's copy goes as before.
        if (c.inOther) {
            EXPECT_TRUE(fs::exists(recorded));
        }
        if (c.inBak) {
            EXPECT_FALSE(fs::exists(copy));
        }
        const auto manifest = kiv_.GetText("orv_backup_meta.csv");
        ASSERT_TRUE(manifest);
        EXPECT_NE(manifest->find(std::string(",") + c.name + ",Y,"), std::string::npos) << *manifest;

        // A later set of another database is not held back.
        const std::string later = std::string("db2_after_") + c.name;
        WriteFile(dir_ / "bak" / later, "later");
        admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db2 TO DISK = '{}'", (dir_ / "bak" / later).string()));
        ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
        ASSERT_NO_THROW(err = tool->shipping().UploadNextBackupFile()) << log();
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(kiv_.GetText(later), "later");
    }
}

// NULLs in the server's backup history: a column the agent only records reads as empty, in the
// local table and in the manifest; a set without one of its key columns is passed over with a
// warning, and the harvest moves past it.
TEST_F(UploadStep, NullsInTheBackupHistory) {
    auto tool = makeTool();
    auto record = [&](const std::string& db, const std::string& file, const std::vector<std::string>& nulls) {
        WriteFile(dir_ / "bak" / file, "content of " + file);
        admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE {} TO DISK = '{}'", db, (dir_ / "bak" / file).string()));
        auto id = tool->mssql()->QueryBackupMeta("'db1','db2'", "", 0, false);
        EXPECT_TRUE(id && !id->empty());
        // The last set recorded is the highest; its ID is read before any column is emptied.
        const int64_t setId = id && !id->empty() ? id->back().BackupSetId : 0;
        for (const std::string& column : nulls)
            admin(*tool, fmt::format("EMU SET BACKUPSET {} {} NULL", setId, column));
        return setId;
    };
    const int64_t partial =
        record("db1", "db1_partial_FULL.bak",
               {"first_lsn", "last_lsn", "checkpoint_lsn", "database_backup_lsn", "backup_size", "recovery_model"});
    const int64_t keyless = record("db2", "db2_keyless_FULL.bak", {"physical_device_name"});
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta()) << log();
    EXPECT_EQ(tool->harvest().maxFetchedBackupSetId(), keyless);  // moved past the set it passed over
    EXPECT_EQ(logged(log(), fmt::format(
                                "^QueryBackupFile skip backup set backupSetId:{}, column physical_device_name is NULL$",
                                keyless))
                  .size(),
              1u)
        << log();

    // The next pass neither asks for it again nor stops at it: a later set is harvested.
    const int64_t later = record("db2", "db2_later_FULL.bak", {});
    const size_t skips = logged(log(), "skip backup set").size();
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    EXPECT_EQ(tool->harvest().maxFetchedBackupSetId(), later);
    EXPECT_EQ(logged(log(), "skip backup set").size(), skips);

    auto next = tool->manifestDB()->QueryNextUploadFile({});
    ASSERT_TRUE(next && next->has_value());
    const BackupFile& f = **next;
    EXPECT_EQ(f.BackupSetId, partial);
    EXPECT_EQ(f.PhysicalDeviceName, "db1_partial_FULL.bak");
    EXPECT_FALSE(f.BackupStartDate.empty());
    EXPECT_FALSE(f.BackupFinishDate.empty());
    for (const std::string* empty :
         {&f.FirstLsn, &f.LastLsn, &f.CheckpointLsn, &f.DatabaseBackupLsn, &f.BackupSize, &f.RecoveryModel})
        EXPECT_EQ(*empty, "");

    ASSERT_FALSE(tool->shipping().UploadNextBackupFile());
    ASSERT_FALSE(tool->shipping().UploadNextBackupFile());
    EXPECT_EQ(tool->manifestDB()->QueryAllUploadFiles()->back().BackupSetId, later);
    // The manifest went up after the last of the two, and lists the set with its empty fields.
    const auto manifest = kiv_.GetText("orv_backup_meta.csv");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(
        manifest->substr(0, manifest->find('\n') + 1),
        fmt::format("{},db1,D,db1_partial_FULL.bak,Y,{},{},,,,,,\n", partial, f.BackupStartDate, f.BackupFinishDate));
}

// Another process holding the local database past its busy timeout costs a pass, not the agent.
TEST_F(UploadStep, ABusyLocalDatabaseSkipsThePass) {
    namespace fs = std::filesystem;
    auto tool = makeTool();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "orvBackupManifest.db").c_str(), &other), SQLITE_OK);
    auto hold = [&] { ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK); };
    auto release = [&] { ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); };
    const fs::path file = dir_ / "bak" / "db1_busy_LOG.trn";
    WriteFile(file, "after the busy pass");
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", file.string()));
    // Held at the first pass (the look at what an earlier run left undone) and again at the
    // third (the query for the next file); released after each.
    hold();
    int passes = 0;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        ++passes;
        if (passes == 1) {
            release();
        } else if (passes == 2) {
            ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
            hold();
        } else if (passes == 3) {
            release();
        } else {
            throw StopLoop();
        }
    });
    Error err;
    EXPECT_THROW(err = tool->shipping().LoopUploadBackupFile(), StopLoop) << err.Message();
    sqlite3_close(other);
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(logged(log(), "^local meta db is busy, skip this upload pass, msg:database is locked$").size(), 2u)
        << log();
    EXPECT_EQ(kiv_.GetText("db1_busy_LOG.trn"), "after the busy pass");
    EXPECT_EQ(logged(log(), "failed,msg:").size(), 0u);
}

// A stop while the manifest is written leaves the previous manifest whole: it is replaced, never
// rewritten in place. The child process runs out of file size in the middle of the write.
TEST(ManifestFileTest, AFailedWriteLeavesThePreviousManifestWhole) {
    namespace fs = std::filesystem;
    TempDir dir_;
    InitFileLog(RotationOptions{dir_ / "orvBackupAgent.log"});
    StartParam param;
    auto tool = NewBackupTool(param);
    const fs::path manifest = dir_ / "orv_backup_meta.csv";
    std::vector<BackupFile> rows(1);
    rows[0].BackupSetId = 1;
    rows[0].DatabaseName = "db1";
    rows[0].BackupType = "D";
    rows[0].PhysicalDeviceName = "db1_FULL.bak";
    rows[0].IsUpload = "Y";
    ASSERT_TRUE(tool->shipping().createManifestFile(RowsOf(rows), manifest.string()));
    const std::string before = ReadFile(manifest);
    ASSERT_EQ(before, FormatManifestCSV(rows));
    // A reader that opened the old manifest keeps reading it.
    fs::create_hard_link(manifest, dir_ / "reader.csv");
    for (int i = 2; i <= 1000; ++i) {
        BackupFile f = rows[0];
        f.BackupSetId = i;
        f.PhysicalDeviceName = fmt::format("db1_{}_LOG.trn", i);
        rows.push_back(f);
    }
    ASSERT_GT(FormatManifestCSV(rows).size(), 16384u);
    auto writeOutOfSpace = [&] {
        InitFileLog(RotationOptions{dir_ / "child.log"});
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 8192;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::_Exit(tool->shipping().createManifestFile(RowsOf(rows), manifest.string()) ? 0 : 3);
    };
    EXPECT_EXIT(writeOutOfSpace(), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(ReadFile(manifest), before);
    EXPECT_FALSE(fs::exists(manifest.string() + ".tmp"));
    // The next write replaces the whole file.
    ASSERT_TRUE(tool->shipping().createManifestFile(RowsOf(rows), manifest.string()));
    EXPECT_EQ(ReadFile(manifest), FormatManifestCSV(rows));
    EXPECT_EQ(ReadFile(dir_ / "reader.csv"), before);
}

// The manifest's failure reaches the loop's failure line as its own text, not wrapped again.
TEST_F(UploadStep, AManifestFailureEndsTheLoopWithItsText) {
    namespace fs = std::filesystem;
    auto tool = makeTool();
    fs::create_directories(dir_ / "bak" / "orv_backup_meta.csv");
    const fs::path file = dir_ / "bak" / "db1_m_FULL.bak";
    WriteFile(file, "m");
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", file.string()));
    ASSERT_FALSE(tool->harvest().fetchNewBackupMeta());
    Error err = tool->shipping().LoopUploadBackupFile();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Is a directory");
    EXPECT_EQ(logged(log(), "^UploadNextBackupFile failed,msg:Is a directory$").size(), 1u) << log();
    // The file is uploaded and marked; only the manifest is missing.
    EXPECT_EQ(kiv_.GetText("db1_m_FULL.bak"), "m");
    EXPECT_EQ(tool->manifestDB()->QueryAllUploadFiles()->size(), 1u);
}

// Nothing the agent appends to the answer object can carry a line break or an extra field.
TEST_F(UploadStep, TheAnswerObjectNeverTakesANameThatAddsAFieldOrALine) {
    param_.BackupDBList = "db1,Sales DB";
    auto tool = makeTool();
    BackupFile forged;
    forged.BackupSetId = 9;
    forged.DatabaseName = "x\naction=upload_last_log_bak source=agent time=9 dbName=other";
    Error err = tool->control().writeLastUploadCmd(forged, 100);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "db name not supported! dbName:\"x\\naction=upload_last_log_bak source=agent time=9 dbName=other\", it "
              "holds a line break (U+000A), which a line of the answer object agent_response.txt cannot carry");
    EXPECT_TRUE(tool->control().getUploadedLastBakDBNames().empty());
    err = tool->control().writeSendDBNameListCmd();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("db name not supported! dbName:\"Sales DB\", it holds a blank"))
        << err.Message();
    EXPECT_FALSE(kiv_.GetText("agent_response.txt"));
}

}  // namespace
}  // namespace orv
