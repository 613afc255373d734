/*
 * Polls the SQL Server for new backup sets and stores them in the local table, or hands over to
 * the manifest import when no host is set. Each round asks for sets above maxFetchedBackupSetId_,
 * which moves only after the insert has succeeded, so a failed round is simply asked again.
 */
#include <fmt/format.h>

#include "biz/harvest.h"
#include "utils/in_flight.h"
#include "utils/log_util.h"

namespace orv {

namespace {
constexpr int kFetchAttempts = 5;
constexpr auto kFetchPeriod = std::chrono::seconds(5);
}  // namespace

Harvest::Harvest(const AgentHandles& handles, std::function<Error()> reconnect)
    : h_(handles), reconnect_(std::move(reconnect)) {}

Error Harvest::resumeFromLocalDB() {
    auto maxFile = h_.manifestDB.Get()->GetMaxManifestBackupFile();
    if (!maxFile) {
        LogError("GetMaxManifestBackupFile failed:" + maxFile.error().Message() + "\n");
        return maxFile.error();
    }
    // With no row found the mark keeps its value, 0 in a new object.
    if (maxFile->has_value()) {
        maxFetchedBackupSetId_ = (*maxFile)->BackupSetId;
        LogInfo("MaxManifestBackupFile :" + (*maxFile)->ToString() + "\n");
    }
    return Error();
}

Error Harvest::LoopFetchBackupMeta() {
    if (h_.param.Host.empty()) return FetchFromManifestFile();
    for (;;) {
        fetchBackupMetaOnceWithRetry();
        h_.clock.Sleep(kFetchPeriod);
    }
}

// Gives no error even when all attempts fail: the polling loop must live on and tries again in its
// next round. Each failed attempt, the last included, is followed by a reconnect.
Error Harvest::fetchBackupMetaOnceWithRetry() {
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (!fetchNewBackupMeta()) return Error();
        reconnect_();
    }
    return Error();
}

Error Harvest::fetchNewBackupMeta() {
    InFlightWork work(WorkKind::Harvest, "harvest of the backup history");
    auto client = h_.mssql.Get();
    int64_t highestRead = maxFetchedBackupSetId_;
    auto files = client->QueryBackupMeta(h_.dbNameListSqlStr, h_.param.BackupStartDate, maxFetchedBackupSetId_, false,
                                         &highestRead);
    if (!files) {
        LogInfo("get backup files meta failed:" + files.error().Message() + "\n");
        return files.error();
    }
    // The insert comes before the mark is raised. With the mark at 40, sets 41 and 43 stored and
    // 45 passed over, insertToLocalDB moves it to 43 and the line below to 45.
    if (Error err = insertToLocalDB(*files)) return err;
    // Rows passed over for a NULL key column are not asked for again.
    if (highestRead > maxFetchedBackupSetId_) maxFetchedBackupSetId_ = highestRead;
    return Error();
}

// `files` must be in ascending set ID, since the last one becomes the mark. An empty list leaves
// the mark alone.
Error Harvest::insertToLocalDB(const std::vector<BackupFile>& files) {
    if (files.empty()) return Error();
    LogInfo(fmt::format("init meta backup files num:{}\n", files.size()));
    if (Error err = h_.manifestDB.Get()->InsertBackupMeta(files)) {
        LogInfo("insert backup meta failed:" + err.Message() + "\n");
        return err;
    }
    maxFetchedBackupSetId_ = files.back().BackupSetId;
    return Error();
}

}  // namespace orv
