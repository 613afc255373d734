#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "utils/in_flight.h"
#include "utils/log_util.h"

namespace orv {

namespace {
constexpr int kFetchAttempts = 5;
constexpr auto kFetchPeriod = std::chrono::seconds(5);
}  // namespace

Error BackupTool::LoopFetchBackupMeta() {
    if (param_.Host.empty()) return FetchFromManifestFile();
    for (;;) {
        fetchBackupMetaOnceWithRetry();
        clock_.Sleep(kFetchPeriod);
    }
}

Error BackupTool::fetchBackupMetaOnceWithRetry() {
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (!fetchNewBackupMeta()) return Error();
        Init();
    }
    return Error();
}

Error BackupTool::fetchNewBackupMeta() {
    InFlightWork work(WorkKind::Harvest, "harvest of the backup history");
    auto client = mssql_.Get();
    int64_t highestRead = maxFetchedBackupSetId_;
    auto files =
        client->QueryBackupMeta(dbNameListSqlStr_, param_.BackupStartDate, maxFetchedBackupSetId_, false, &highestRead);
    if (!files) {
        LogInfo("get backup files meta failed:" + files.error().Message() + "\n");
        return files.error();
    }
    if (Error err = insertToLocalDB(*files)) return err;
    // Rows passed over for a NULL key column are not asked for again.
    if (highestRead > maxFetchedBackupSetId_) maxFetchedBackupSetId_ = highestRead;
    return Error();
}

Error BackupTool::insertToLocalDB(const std::vector<BackupFile>& files) {
    if (files.empty()) return Error();
    LogInfo(fmt::format("init meta backup files num:{}\n", files.size()));
    if (Error err = manifestDB_.Get()->InsertBackupMeta(files)) {
        LogInfo("insert backup meta failed:" + err.Message() + "\n");
        return err;
    }
    maxFetchedBackupSetId_ = files.back().BackupSetId;
    return Error();
}

}  // namespace orv
