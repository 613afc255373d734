#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "biz/agent_state.h"
#include "biz/log_chain.h"
#include "biz/manifest_schedule.h"
#include "biz/quit_queue.h"
#include "model/backup_file.h"
#include "model/manifest_csv.h"
#include "model/start_param.h"
#include "mssql/mssql_client.h"
#include "storage/local_meta_db.h"
#include "upload/kiv_upload.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/size_watch.h"
#include "utils/snapshot.h"

namespace orv {

// Database name -> time, safe for concurrent use.
class ConcurrentTimeMap {
public:
    void Store(const std::string& key, int64_t value) {
        std::lock_guard lock(mu_);
        map_[key] = value;
    }
    std::optional<int64_t> Load(const std::string& key) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> Keys() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> keys;
        for (const auto& [k, v] : map_) keys.push_back(k);
        return keys;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, int64_t> map_;
};

// The agent: owns the handles to the outside (local database, SQL Server, storage) and the
// state its worker threads share.
class BackupTool {
public:
    // Where the local database lives; the agent uses the working directory's file.
    struct Options {
        std::string localDBPath = kLocalMetaDBFile;
        Clock* clock = &RealClock::Instance();
    };

    BackupTool(const StartParam& param, Options options);
    ~BackupTool();

    // Start-up sequence.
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

    // Workers.
    Error backup();
    Error LoopFetchBackupMeta();

    // Accessors for the workers and tests.
    const StartParam& param() const { return param_; }
    const std::vector<std::string>& dbNameList() const { return dbNameList_; }
    const std::string& dbNameListSqlStr() const { return dbNameListSqlStr_; }
    std::shared_ptr<LocalMetaDB> manifestDB() const { return manifestDB_.Get(); }
    std::shared_ptr<MSSQLClient> mssql() const { return mssql_.Get(); }
    std::shared_ptr<KivUploader> uploader() const { return uploader_.Get(); }
    std::string edition() const;
    bool isSupportCompress() const;
    int64_t maxFetchedBackupSetId() const { return maxFetchedBackupSetId_; }
    std::atomic<int64_t>& receiveDBOpenCmdTime() { return receiveDBOpenCmdTime_; }
    ConcurrentTimeMap& uploadLastBackupDBMap() { return uploadLastBackupDBMap_; }

    // Backup scheduling.
    Error backupFull();
    Error backupDatabase(const std::string& dbName);
    Error loopBackupLog();
    Error loopBackupLogOnce();
    std::string buildBackupSQL(const std::string& dbName, bool full) const;
    // Builds and runs one BACKUP statement (the one run last is left in sql); a refusal of
    // compression turns compression off for good and runs the backup again without it.
    Error runBackup(const std::string& dbName, bool full, std::string* sql);
    bool checkIsSupportCompress() const;
    int64_t getInterval();
    bool isPauseBackup();
    void sleepWhenPauseBackup();

    // Harvesting.
    Error fetchBackupMetaOnceWithRetry();
    Error fetchNewBackupMeta();
    Error insertToLocalDB(const std::vector<BackupFile>& files);

    // Upload loop and control-file exchange.
    Error LoopUploadBackupFile();
    // Uploads the next waiting set, if any. `goOn` (when given) tells whether a file was uploaded
    // and another set waits: the loop then goes on at once instead of sleeping.
    Error UploadNextBackupFile(bool* goOn = nullptr);
    // Writes the rows as the manifest file at `path` (replacing it whole) and returns its size and
    // CRC-64.
    std::expected<ManifestDigest, Error> createManifestFile(const ManifestRowSource& rows, const std::string& path);
    // Once per run, before anything is appended to the answer object: the bucket's manifest is
    // brought level with the local table when a stop left it behind.
    Error syncBucketManifest();
    // Once per run, before the first upload: the last-backup report a stop left undone.
    Error completeLastUploadPass();
    Error reportLastUploadedBackups(const std::vector<BackupFile>& uploaded);
    // Appends a line to the answer object, the bucket's manifest caught up first.
    Error appendAnswerLine(const std::string& line);
    Error checkIsReceiveDBOpenCmd();
    Error readReceiveCmd(const std::string& line);
    Error initUploadedLastLogDBName(const std::string& line);
    Error writeReceiveCmd();
    Error writeSendDBNameListCmd();
    Error checkIsBackupFileTimeAfterOpenCmd(const BackupFile& file);
    Error writeLastUploadCmd(const BackupFile& file, int64_t startTime);
    std::vector<std::string> getUploadedLastBakDBNames() const;

    // Manual manifest import (runs without a SQL Server host).
    Error FetchFromManifestFile();
    std::expected<BackupFile, Error> buildTask(const std::vector<std::string>& record);

    // Pre-checks.
    Error checkDBNames();
    Error checkBackupStartDate();
    Error checkLogBackupInterval();
    Error checkDBConfig();

private:
    Error checkTaskIdChanged();
    // The current time on the SQL Server's clock in seconds; without a server, the agent's own
    // wall clock on the same scale.
    std::expected<int64_t, Error> currentServerTime();
    // Runs a worker body, turning a returned error or an escaped exception into a quit message.
    void runWorker(const char* failPrefix, Error (BackupTool::*body)());
    // Deletes an uploaded backup file unless another set waiting for upload lives in it.
    void removeUploadedBackupFile(const std::string& path, const std::string& fileName);
    // Runs a step that each run makes once before its uploads, until it has succeeded (`done`);
    // false when the local table was busy and the pass is skipped.
    std::expected<bool, Error> runOncePerRun(bool& done, Error (BackupTool::*step)());
    // Uploads the set's file, marks it uploaded and uploads the manifest when that is due.
    Error uploadBackupFile(const BackupFile& file, bool* goOn);
    // Watches the sizes of the file at `current` and of the files of the next waiting sets at once.
    void watchWaitingFiles(const std::string& current);
    // Every uploaded row of the local table, streamed.
    ManifestRowSource uploadedRows();
    // Writes the manifest file from the local table and uploads it.
    Error uploadManifest();
    // Uploads the manifest when the schedule says it must catch up now.
    Error catchUpManifestWhenDue();
    // The longest the bucket's manifest may lag while sets keep arriving.
    std::chrono::minutes manifestCatchUpInterval();
    // Passes over, for good, a set that can never be uploaded whole (not a file on this host, or
    // striped over several files); true when it did.
    std::expected<bool, Error> passOverUnuploadableSet(const BackupFile& file);
    // The first break of the database's log chain up to the set ID, or none.
    std::expected<std::optional<LogChainGap>, Error> logChainGap(const std::string& dbName, int64_t upToSetId);
    // Logs the break of the log chain that this log backup set (just uploaded or passed over) makes.
    void reportChainGapAt(const BackupFile& file);
    // Console lines for the operator: the open command taken up, a database reported, all reported.
    void announceOpenCommand(int64_t time, bool before);
    void announceReported(const std::string& dbName, const BackupFile* file);

    const StartParam& param_;
    Options options_;
    Clock& clock_;
    Snapshot<LocalMetaDB> manifestDB_;
    Snapshot<MSSQLClient> mssql_;
    Snapshot<KivUploader> uploader_;
    int64_t maxFetchedBackupSetId_ = 0;
    std::vector<std::string> dbNameList_;
    std::string dbNameListSqlStr_;
    QuitQueue quitCh_;
    mutable std::mutex serverInfoMu_;
    std::string edition_;
    bool isSupportCompress_ = false;
    std::atomic<bool> compressRefused_{false};  // the server refused a compressed backup
    std::atomic<int64_t> receiveDBOpenCmdTime_{0};
    ConcurrentTimeMap uploadLastBackupDBMap_;
    AgentState state_;
    bool recordsState_ = false;
    std::atomic<bool> openCommandAnnounced_{false};
    std::atomic<bool> allReportedAnnounced_{false};
    // Upload worker only:
    bool bucketManifestChecked_ = false;
    bool lastUploadPassCompleted_ = false;
    ManifestSchedule manifestSchedule_;
    SizeWatch sizeWatch_;
    struct ChainWalk {
        int64_t upToSetId = 0;  // the rows up to this set ID are fed
        LogChainWalker walker;
    };
    std::map<std::string, ChainWalk> chainWalkers_;  // per database
    // The workers Start runs, kept joinable: the process ends while they run. With the Windows
    // build's threading runtime a worker detached at once was seen never to run when the worker
    // started just before it had already ended (the import of an empty manifest), which left the
    // run waiting for a failure that could not come.
    std::vector<std::thread> workers_;
};

// Builds the agent object: splits the database list and prepares its T-SQL literal form.
std::unique_ptr<BackupTool> NewBackupTool(const StartParam& param, BackupTool::Options options = {});

}  // namespace orv
