// Harvest: the backup history of the SQL Server, read into the local table. With a SQL Server host
// the worker asks the server every few seconds for the backup sets of the task's databases after
// the highest set it has read; without one it imports the manual manifest file of the backup
// directory once. The local table then holds what Shipping uploads.
//
// Threads: the harvest runs on its own worker. The highest set read (maxFetchedBackupSetId) is
// written there and by BackupTool::Init, which runs before the workers start and again on the
// harvest worker when a fetch fails; it is read by tests with no worker running.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "biz/agent_handles.h"
#include "model/backup_file.h"
#include "utils/error.h"

namespace orv {

class Harvest {
public:
    // `reconnect` runs after a failed fetch, before the next attempt: it reopens the local table
    // and the connection to the SQL Server (BackupTool::Init).
    Harvest(const AgentHandles& handles, std::function<Error()> reconnect);

    // The worker's body: the import without a SQL Server host, else a loop that returns never.
    Error LoopFetchBackupMeta();
    Error fetchBackupMetaOnceWithRetry();
    Error fetchNewBackupMeta();
    Error insertToLocalDB(const std::vector<BackupFile>& files);

    // Manual manifest import (runs without a SQL Server host).
    Error FetchFromManifestFile();
    std::expected<BackupFile, Error> buildTask(const std::vector<std::string>& record);

    // Goes on after the highest set the local table holds.
    Error resumeFromLocalDB();
    int64_t maxFetchedBackupSetId() const { return maxFetchedBackupSetId_; }

private:
    AgentHandles h_;
    std::function<Error()> reconnect_;
    int64_t maxFetchedBackupSetId_ = 0;
};

}  // namespace orv
