// The agent in upload-only mode (an operator's manifest, no SQL Server) with a working directory,
// a backup directory and a database name that no ANSI code page holds. On Windows every one of
// them must reach the system as UTF-16; on Linux they are plain UTF-8 bytes. The bucket must hold
// the same bytes on both.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "json_text.h"
#include "platform/files.h"
#include "redact.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kBucket = "orv-mssql-backup-task-u8";

TEST(NonAnsiPaths, UploadOnlyImportUnderAWorkingDirectoryOutsideTheAnsiCodePage) {
    TempDir dir("orv-u8");
    KivLocalServer kiv(dir / "kiv", kBucket);
    ASSERT_TRUE(kiv.Start()) << kiv.err();

    const std::string db = "销售库";
    const fs::path work = dir.path() / platform::PathFromUtf8("备份") / platform::PathFromUtf8("orv");
    const fs::path bak = dir.path() / platform::PathFromUtf8("备份") / platform::PathFromUtf8("文件ü");
    fs::create_directories(work);
    fs::create_directories(bak);
    const std::string full = db + "_FULL.bak", log = db + "_LOG.trn";
    WriteFile(bak / platform::PathFromUtf8(full), std::string(5000, 'f'));
    WriteFile(bak / platform::PathFromUtf8(log), std::string(3000, 'l'));
    // The operator's manifest: the paths SQL Server recorded on the database host.
    WriteFile(bak / "orv_backup_meta.csv",
              fmt::format("21,{0},D,D:\\备份\\{1},N,2025-04-02T10:00:00Z,2025-04-02T10:00:05.5Z,1000,2000,1500,0,5000,"
                          "FULL\r\n"
                          "22,{0},L,D:\\备份\\{2},N,2025-04-02T11:00:00Z,2025-04-02T11:00:01Z,2000,3000,2500,1500,3000,"
                          "FULL\r\n",
                          db, full, log));
    WriteFile(work / "startParam.json",
              fmt::format(R"({{"biz":"OnlyUpload","ak":"{}","sk":"{}","taskId":"task-u8","kivEndpoint":"{}",)"
                          R"("region":"{}","backupDBList":"{}","localBackupFileDir":"{}"}})",
                          KivLocalServer::kAK, KivLocalServer::kSK, kiv.endpoint(), KivLocalServer::kRegion, db,
                          testsupport::JsonEscaped(platform::PathToUtf8(bak))));

    Process agent({ORV_BIN}, ProcessOptions{platform::PathToUtf8(work), {{"TZ", "UTC0"}}, ""});
    const auto agentLog = [&] {
        return testsupport::Redact(ReadFile(work / "orvBackupAgent.log"), {KivLocalServer::kSK});
    };
    // The manifest object is rewritten after every upload: done when it lists both sets. Bare file
    // names, line feeds only, and an empty recovery model (an import does not read that column).
    const std::string expected = fmt::format(
        "21,{0},D,{1},Y,2025-04-02T10:00:00Z,2025-04-02T10:00:05.5Z,1000,2000,1500,0,5000,\n"
        "22,{0},L,{2},Y,2025-04-02T11:00:00Z,2025-04-02T11:00:01Z,2000,3000,2500,1500,3000,\n",
        db, full, log);
    ASSERT_TRUE(testsupport::Eventually([&] { return kiv.GetText("orv_backup_meta.csv") == expected; }, 60s))
        << kiv.GetText("orv_backup_meta.csv").value_or("(no manifest object)") << "\n"
        << agentLog() << testsupport::Redact(agent.Out(), {KivLocalServer::kSK});

    EXPECT_EQ(kiv.GetText(full), std::string(5000, 'f'));
    EXPECT_EQ(kiv.GetText(log), std::string(3000, 'l'));
    EXPECT_EQ(ReadFile(bak / "orv_backup_meta.csv"), expected);
    // The agent's own files are in its working directory, under their names.
    EXPECT_NE(agentLog().find("read meta record:2"), std::string::npos) << agentLog();
    EXPECT_TRUE(fs::is_regular_file(work / "orvBackupManifest.db"));
    EXPECT_TRUE(agent.Running()) << agentLog();
}

}  // namespace
