// The upload worker's loop against a real kiv-local and mssql-emu, with a fake clock: what each
// pass reads and uploads, the sleep after every pass, and how a failure ends the loop.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core_fixture.h"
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

// The sleeps of the loop itself: without the 2-second size watch that may precede an upload.
Sleeps withoutSizeWatch(const Sleeps& all) {
    Sleeps out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](auto d) { return d != 2s; });
    return out;
}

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
    std::vector<LoggedRequest> requests() { return ReadRequestLog(kiv_.requestLog(), kBucket); }

    // Runs the loop until it returns. A loop that went on after a failure would reach the
    // 10-second sleep at the end of its pass, and is stopped there.
    Error runUntilItEnds(BackupTool& tool) {
        clock_.OnSleep([](std::chrono::nanoseconds d) {
            if (d == 10s) throw StopLoop();
        });
        Error err;
        EXPECT_NO_THROW(err = tool.LoopUploadBackupFile());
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
            addBackup(*tool, "db1", "db1_c_FULL.bak", serverTimeText(tool->receiveDBOpenCmdTime().load() + 1));
        passEnds.push_back(requests().size());
        if (passEnds.size() == 6) throw StopLoop();
    });
    EXPECT_THROW(tool->LoopUploadBackupFile(), StopLoop);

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
    const std::vector<std::vector<std::string>> expected = {
        {"orv_cmd.txt", "db1_a_FULL.bak", "orv_backup_meta.csv"},
        {"orv_cmd.txt", "db1_b_FULL.bak", "orv_backup_meta.csv"},
        {"orv_cmd.txt"},
        {"orv_cmd.txt", "agent_response.txt"},  // acknowledged, databases listed
        {"db1_c_FULL.bak", "orv_backup_meta.csv", "agent_response.txt"},  // db1's last backup reported
        {},
    };
    EXPECT_EQ(passes, expected);
    EXPECT_GT(tool->receiveDBOpenCmdTime().load(), 0);
}

TEST_F(UploadLoop, EveryPassEndsWithATenSecondSleepAndUploadsOneFileAtMost) {
    auto tool = makeTool();
    addBackup(*tool, "db1", "db1_a_FULL.bak");
    addBackup(*tool, "db2", "db2_a_FULL.bak");
    std::vector<size_t> uploadedAtPassEnd;
    clock_.OnSleep([&](std::chrono::nanoseconds d) {
        if (d != 10s) return;
        auto uploaded = tool->manifestDB()->QueryAllUploadFiles();
        uploadedAtPassEnd.push_back(uploaded ? uploaded->size() : 99);
        if (uploadedAtPassEnd.size() == 3) throw StopLoop();
    });
    EXPECT_THROW(tool->LoopUploadBackupFile(), StopLoop);
    EXPECT_EQ(uploadedAtPassEnd, (std::vector<size_t>{1, 2, 2}));
    EXPECT_EQ(withoutSizeWatch(clock_.Sleeps()), (Sleeps{10s, 10s, 10s}));
}

TEST_F(UploadLoop, AnUploadFailureIsLoggedAndEndsTheLoop) {
    namespace fs = std::filesystem;
    auto tool = makeTool();
    const fs::path dirInPlace = dir_ / "bak" / "db1_dir_FULL.bak";
    fs::create_directories(dirInPlace);
    admin(*tool, fmt::format("EMU RECORD BACKUP DATABASE db1 TO DISK = '{}'", dirInPlace.string()));
    ASSERT_FALSE(tool->fetchNewBackupMeta());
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
