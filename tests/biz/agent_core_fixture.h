#pragma once
// Fixtures of the agent-object tests: an initialised agent against a real mssql-emu, and with a
// real kiv-local for the upload step. A fake clock drives every wait.
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "biz/backup_tool.h"
#include "fake_clock.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"
#include "utils/log_util.h"

namespace orv::testing_biz {

using testsupport::EmuServer;
using testsupport::FakeClock;
using testsupport::KivLocalServer;
using testsupport::ReadFile;
using testsupport::TempDir;

// Messages of the log file whose text matches the pattern.
inline std::vector<std::string> logged(const std::string& log, const std::string& pattern) {
    static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t(?:info|error)\t(.*))");
    const std::regex re(pattern);
    std::vector<std::string> out;
    for (const auto& l : testsupport::SplitLines(log)) {
        std::smatch m;
        if (std::regex_match(l, m, line) && std::regex_search(std::string(m[1]), re)) out.push_back(m[1]);
    }
    return out;
}

// An initialised agent on two databases of a running mssql-emu.
class AgentCore : public ::testing::Test {
protected:
    void SetUp() override {
        InitFileLog(RotationOptions{dir_ / "orvBackupAgent.log"});
        emu_ = std::make_unique<EmuServer>(
            dir_ / "emu",
            R"({"backup_bytes": 4096, "backup_seconds": 0, "databases": [)"
            R"({"name": "db1", "recovery_model": 1}, {"name": "db2", "recovery_model": 1},)"
            R"({"name": "simple_db", "recovery_model": 3}, {"name": "closing_db", "recovery_model": 1, "is_auto_close_on": 1}]})");
        ASSERT_TRUE(emu_->Start()) << emu_->err();
        std::filesystem::create_directories(dir_ / "bak");
        param_.Biz = kBizFullAndRecurringLogBackup;
        param_.AK = "ak";
        param_.SK = "sk";
        param_.TaskId = "task-1";
        param_.Bucket = "orv-mssql-backup-task-1";
        param_.Endpoint = "http://127.0.0.1:1";
        param_.Region = "region-a";
        param_.Host = "127.0.0.1";
        param_.Port = emu_->port();
        param_.Username = EmuServer::kLogin;
        param_.Password = EmuServer::kPassword;
        param_.BackupStartDate = "2020-01-01 00:00:00";
        param_.BackupDBList = "db1, db2";
        param_.LogBackupInterval = 15;
        param_.LocalBackupFileDir = (dir_ / "bak").string();
    }

    std::unique_ptr<BackupTool> makeTool() {
        auto tool = NewBackupTool(param_, {(dir_ / "orvBackupManifest.db").string(), &clock_});
        Error err = tool->Init();
        EXPECT_FALSE(err) << err.Message();
        return tool;
    }

    void admin(BackupTool& tool, const std::string& sql) {
        Error err = tool.mssql()->ExecSQL(sql);
        ASSERT_FALSE(err) << sql << ": " << err.Message();
    }

    std::string log() { return ReadFile(dir_ / "orvBackupAgent.log"); }

    TempDir dir_;
    std::unique_ptr<EmuServer> emu_;
    StartParam param_;
    FakeClock clock_;
};

// The upload step against a real kiv-local: how it waits for a backup file that is missing or
// still being written before it uploads it.
class UploadStep : public AgentCore {
protected:
    void SetUp() override {
        AgentCore::SetUp();
        ASSERT_TRUE(kiv_.Start()) << kiv_.err();
        param_.Biz = kBizOnlyUpload;
        param_.AK = KivLocalServer::kAK;
        param_.SK = KivLocalServer::kSK;
        param_.Endpoint = kiv_.endpoint();
        param_.Region = KivLocalServer::kRegion;
    }

    // Records a full backup of `db` on the server (started at `start`, server time, when given)
    // with its file in the backup directory, last written an hour before the clock's time, and
    // harvests it into the local database. Returns its set ID.
    int64_t addBackup(BackupTool& tool, const std::string& db, const std::string& fileName,
                      const std::string& start = "") {
        const std::filesystem::path file = dir_ / "bak" / fileName;
        testsupport::WriteFile(file, "backup " + fileName);
        std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(clock_.Now() - std::chrono::hours(1)));
        std::string sql = fmt::format("EMU RECORD BACKUP DATABASE {} TO DISK = '{}'", db, file.string());
        if (!start.empty()) sql += " START '" + start + "'";
        admin(tool, sql);
        Error err = tool.harvest().fetchNewBackupMeta();
        EXPECT_FALSE(err) << err.Message();
        return tool.harvest().maxFetchedBackupSetId();
    }

    KivLocalServer kiv_{dir_ / "kiv", "orv-mssql-backup-task-1"};
};

}  // namespace orv::testing_biz
