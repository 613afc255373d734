#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/backup_file.h"
#include "utils/error.h"

namespace orv {

// The local database file, relative to the working directory.
inline constexpr const char* kLocalMetaDBFile = "./orvBackupManifest.db";

// Keys of the kv table.
inline constexpr const char* kKeyTaskId = "taskId";
inline constexpr const char* kKeyBackupStartDate = "backupStartDate";
inline constexpr const char* kKeyLogBackupInterval = "logBackupInterval";
inline constexpr const char* kKeyPauseBackup = "pauseBackup";

// Keys of the agent_state table. A database's entries are the prefix and its name.
inline constexpr const char* kStateLastUploadSuccess = "upload.lastSuccess";  // file name
inline constexpr const char* kStateLastUploadFailure = "upload.lastFailure";  // error text
inline constexpr const char* kStateLastError = "lastError";                   // the last error line
inline constexpr const char* kStateStorage = "storage";           // "reachable" or "unreachable: <cause>", since
inline constexpr const char* kStateReportedPrefix = "reported.";  // "<set id> <file>" or "" when learnt
inline constexpr const char* kStateChainGapPrefix = "chainGap.";  // the gap's description
inline constexpr const char* kStateAllReported = "allReported";   // "yes" once every database is

// Where and how the server wrote a set, as harvested: empty texts and a count of 1 for a row
// stored before these were kept.
struct RecordedDevice {
    std::string sourcePath;  // the path the server recorded for (the first) file of the set
    std::string deviceType;  // the server's device type as decimal text
    int64_t fileCount = 1;   // files the set was written to (more than 1: a striped set)
};

// What the log chain check needs of one row: an uploaded set, or one passed over for good.
struct ChainRow {
    int64_t setId = 0;
    std::string type;  // "D" / "L"
    std::string firstLsn;
    std::string lastLsn;
    bool uploaded = false;
    std::string skipReason;  // non-empty: passed over, never to be uploaded

    bool operator==(const ChainRow&) const = default;
};

// The agent's memory across restarts: the manifest table of known backup sets (with their
// upload state) and the kv table of named settings, in one SQLite file.
//
// Every operation is one auto-committed statement (InsertBackupMeta one per record, Clear two),
// run on a connection taken from a pool that opens connections as needed. Each connection
// waits up to 5000 ms for a busy file. One object may be used from several threads at once
// once Init has returned; Init itself must finish before the object is shared.
//
// Errors returned are the database's own error texts; every failure is also logged.
class LocalMetaDB {
public:
    explicit LocalMetaDB(std::string path = kLocalMetaDBFile);
    ~LocalMetaDB();
    LocalMetaDB(const LocalMetaDB&) = delete;
    LocalMetaDB& operator=(const LocalMetaDB&) = delete;

    // Opens the file (created when missing) and creates both tables when missing.
    Error Init();

    // The uploaded row with the highest set ID, or none.
    std::expected<std::optional<BackupFile>, Error> GetMaxManifestBackupFile();
    // Every uploaded row, lowest set ID first.
    std::expected<std::vector<BackupFile>, Error> QueryAllUploadFiles();
    // The same rows handed to onRow one at a time, none kept: the whole history never sits in
    // memory. The row given is valid during the call only; onRow returns false to stop early.
    // The read holds the database's shared lock until it ends.
    Error ForEachUploadFile(const std::function<bool(const BackupFile&)>& onRow);
    // The uploaded row with the highest set ID of each database, lowest set ID first.
    std::expected<std::vector<BackupFile>, Error> QueryLastUploadFilePerDB();
    // The lowest-numbered row not yet uploaded nor passed over whose database is not one of skipDBNames.
    std::expected<std::optional<BackupFile>, Error> QueryNextUploadFile(const std::vector<std::string>& skipDBNames);
    // The first `limit` rows that QueryNextUploadFile would give one after another.
    std::expected<std::vector<BackupFile>, Error> QueryWaitingUploadFiles(const std::vector<std::string>& skipDBNames,
                                                                          int64_t limit);
    // Whether a row not yet uploaded names this file (the file name as stored).
    std::expected<bool, Error> HasWaitingUploadOfFile(const std::string& fileName);
    // The path of the set's file as the server recorded it; empty for an unknown set and for a
    // row stored before the path was kept.
    std::expected<std::string, Error> QuerySourcePath(int64_t backupSetId);
    // The set's recorded path, device type and number of files.
    std::expected<RecordedDevice, Error> QueryRecordedDevice(int64_t backupSetId);
    // Passes over a row not uploaded for good, with the reason; QueryNextUploadFile no longer
    // gives it, and the manifest CSV (uploaded rows only) never lists it.
    Error UpdateSkipped(int64_t backupSetId, const std::string& reason);
    // The database's uploaded and passed-over rows up to the set ID, ascending, from its last
    // uploaded full backup on (all of them when it has none).
    std::expected<std::vector<ChainRow>, Error> QueryChainRows(const std::string& dbName, int64_t upToSetId);
    // The same rows above one set ID and up to another: what came since an earlier look.
    std::expected<std::vector<ChainRow>, Error> QueryChainRowsAfter(const std::string& dbName, int64_t afterSetId,
                                                                    int64_t upToSetId);
    // Marks the row uploaded; an unknown ID changes nothing.
    Error UpdateUploadSuccess(int64_t backupSetId);
    // Adds each record as not uploaded with only the file name of its path (the whole path is
    // kept apart, see QuerySourcePath), one statement per record; a set ID already stored
    // leaves that row as it is. Stops at the first failure.
    Error InsertBackupMeta(const std::vector<BackupFile>& files);
    // Adds a setting; an existing key fails.
    Error InsertKV(const std::string& key, const std::string& value);
    // Changes a setting; a missing key changes nothing.
    Error UpdateKV(const std::string& key, const std::string& value);
    // Deletes every manifest row, then every setting; the second is not tried when the first fails.
    Error Clear();
    // Records what the agent knows of itself under a key (agent_state table): a text and a time
    // in seconds since 1970; a later call for the same key replaces both.
    Error SetState(const std::string& key, const std::string& value, int64_t at);
    // The value of a setting; the empty text for a missing key.
    std::expected<std::string, Error> QueryKV(const std::string& key);

    const std::string& Path() const { return path_; }

    // Whether the error is the file being held by another connection or process past the busy
    // timeout: a later try may succeed.
    static bool IsBusy(const Error& err);

    class Pool;

private:
    std::string path_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace orv
