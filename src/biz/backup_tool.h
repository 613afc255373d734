#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "biz/agent_handles.h"
#include "biz/agent_state.h"
#include "biz/control_channel.h"
#include "biz/harvest.h"
#include "biz/quit_queue.h"
#include "biz/scheduling.h"
#include "biz/shipping.h"
#include "model/start_param.h"
#include "mssql/mssql_client.h"
#include "storage/local_meta_db.h"
#include "upload/kiv_upload.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/snapshot.h"

namespace orv {

// The agent: owns the handles to the outside (local database, SQL Server, storage), its state for
// the operator's status and the modules its workers run, which it wires together:
//   - Harvest: the SQL Server's backup history (or the manual manifest) into the local table;
//   - Scheduling: the full and log backups;
//   - Shipping: the uploads and the bucket's manifest;
//   - ControlChannel: the exchange with the control service through the bucket.
// The start-up sequence is Init, PreCheck, CheckStorage, WaitStart, then Start runs the workers
// (harvest, upload, and backup unless the task only uploads) until one of them fails.
class BackupTool {
public:
    // Where the local database lives; the agent uses the working directory's file.
    struct Options {
        std::string localDBPath = kLocalMetaDBFile;
        Clock* clock = &RealClock::Instance();
    };

    BackupTool(const StartParam& param, Options options);
    ~BackupTool();

    // Start-up sequence. Init opens the local database, goes on from its highest set and connects
    // to the storage and the SQL Server; the harvest runs it again when a fetch fails.
    Error Init();
    Error InitLocalDB();
    Error PreCheck();
    // One request to the bucket before anything else is done with it: a refusal (credentials,
    // access, bucket, certificate) ends the start with its error; a storage that cannot be
    // reached is tried again every few seconds until it answers.
    Error CheckStorage();
    // From now on the agent records its state for the operator's status (the process's storage
    // health and error lines included). For the agent's own process: once, after Init.
    void RecordStateForStatus();
    void WaitStart();
    // Starts the workers and returns the first failure message.
    std::string Start();

    // The modules.
    Harvest& harvest() { return harvest_; }
    Scheduling& scheduling() { return scheduling_; }
    Shipping& shipping() { return shipping_; }
    ControlChannel& control() { return control_; }

    // The handles and settings.
    const StartParam& param() const { return param_; }
    const std::vector<std::string>& dbNameList() const { return dbNameList_; }
    const std::string& dbNameListSqlStr() const { return dbNameListSqlStr_; }
    std::shared_ptr<LocalMetaDB> manifestDB() const { return manifestDB_.Get(); }
    std::shared_ptr<MSSQLClient> mssql() const { return mssql_.Get(); }
    std::shared_ptr<KivUploader> uploader() const { return uploader_.Get(); }

private:
    Error checkTaskIdChanged();
    // Pre-checks.
    Error checkDBNames();
    Error checkBackupStartDate();
    Error checkLogBackupInterval();
    Error checkDBConfig();
    // Runs a worker body, turning a returned error or an escaped exception into a quit message.
    void runWorker(const char* failPrefix, const std::function<Error()>& body);

    const StartParam& param_;
    Options options_;
    Clock& clock_;
    Snapshot<LocalMetaDB> manifestDB_;
    Snapshot<MSSQLClient> mssql_;
    Snapshot<KivUploader> uploader_;
    std::vector<std::string> dbNameList_;
    std::string dbNameListSqlStr_;
    QuitQueue quitCh_;
    AgentState state_;
    bool recordsState_ = false;
    AgentHandles handles_;
    // Scheduling and Shipping keep a reference to the control channel, built after them because
    // it keeps a reference to Shipping's upload side.
    Harvest harvest_;
    Scheduling scheduling_;
    Shipping shipping_;
    ControlChannel control_;
    // The workers Start runs, kept joinable: the process ends while they run. With the Windows
    // build's threading runtime a worker detached at once was seen never to run when the worker
    // started just before it had already ended (the import of an empty manifest), which left the
    // run waiting for a failure that could not come.
    std::vector<std::thread> workers_;
};

// Builds the agent object: splits the database list and prepares its T-SQL literal form.
std::unique_ptr<BackupTool> NewBackupTool(const StartParam& param, BackupTool::Options options = {});

}  // namespace orv
