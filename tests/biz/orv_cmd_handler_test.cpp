// The control-file exchange against a real kiv-local and mssql-emu, with a fake clock: which
// uploaded backup is reported as its database's last one.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_core_fixture.h"

namespace orv {
namespace {

using namespace std::chrono;
using testing_biz::UploadStep;
using testsupport::WriteFile;

// 2025-04-02 14:44:05 on the server's clock, in the seconds exchanged with the control service
// (its wall-clock time read as UTC).
const int64_t kAck =
    duration_cast<seconds>((sys_days(2025y / April / 2) + 14h + 44min + 5s).time_since_epoch()).count();

class LastBackupReport : public UploadStep {};

std::string lastBackupLine(int64_t time, const std::string& db, int64_t setId) {
    return fmt::format("\naction=upload_last_log_bak source=agent time={} dbName={} backupSetId={}", time, db, setId);
}

TEST_F(LastBackupReport, OnlyABackupStartedAfterTheAcknowledgmentIsReported) {
    auto tool = makeTool();
    tool->control().receiveDBOpenCmdTime().store(kAck);

    // Started in the second of the acknowledgment: uploaded, not reported.
    addBackup(*tool, "db2", "db2_at_FULL.bak", "2025-04-02 14:44:05");
    Error err = tool->shipping().UploadNextBackupFile();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(kiv_.GetText("db2_at_FULL.bak"));
    EXPECT_FALSE(kiv_.GetText("agent_response.txt"));
    EXPECT_FALSE(tool->control().uploadLastBackupDBMap().Load("db2"));

    // Started one second later: reported with its start time, database and set.
    const int64_t later = addBackup(*tool, "db2", "db2_later_FULL.bak", "2025-04-02 14:44:06");
    err = tool->shipping().UploadNextBackupFile();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(kiv_.GetText("db2_later_FULL.bak"));
    EXPECT_EQ(kiv_.GetText("agent_response.txt"), lastBackupLine(kAck + 1, "db2", later));
    EXPECT_EQ(tool->control().uploadLastBackupDBMap().Load("db2"), kAck + 1);
}

TEST_F(LastBackupReport, AFailedReportLeavesTheDatabaseToItsNextBackup) {
    auto tool = makeTool();
    tool->control().receiveDBOpenCmdTime().store(kAck);
    // Every write of the answer object is refused; the storage client does not retry a 403
    // itself, and the uploader's own retry waits run on the fake clock.
    WriteFile(kiv_.faultsFile(), R"([{"op": "put", "key": "agent_response.txt", "status": 403, "count": -1}])");
    addBackup(*tool, "db2", "db2_first_FULL.bak", "2025-04-02 14:44:06");
    EXPECT_TRUE(tool->shipping().UploadNextBackupFile());
    EXPECT_TRUE(kiv_.GetText("db2_first_FULL.bak"));
    EXPECT_FALSE(kiv_.GetText("agent_response.txt"));
    EXPECT_FALSE(tool->control().uploadLastBackupDBMap().Load("db2"));

    // The storage service takes writes again: db2's next backup, also started after the
    // acknowledgment, is the one reported.
    WriteFile(kiv_.faultsFile(), "[]");
    const int64_t next = addBackup(*tool, "db2", "db2_next_FULL.bak", "2025-04-02 14:44:07");
    Error err = tool->shipping().UploadNextBackupFile();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(kiv_.GetText("agent_response.txt"), lastBackupLine(kAck + 2, "db2", next));
    EXPECT_EQ(tool->control().uploadLastBackupDBMap().Load("db2"), kAck + 2);
}

}  // namespace
}  // namespace orv
