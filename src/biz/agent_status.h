// The operator's status: what the local database (the backup sets and what the agent recorded of
// itself), the backup directory, the upload checkpoints and the working directory's lock say
// about each database's backups and the agent, read without changing any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/start_param.h"
#include "storage/meta_db_reader.h"

namespace orv {

// Exit statuses of the status mode.
inline constexpr int kStatusAllMoving = 0;
inline constexpr int kStatusFailed = 1;  // the status could not be read
// A set waited too long, a log chain gap, a failed upload, storage not answering for too long, or
// work waiting with no agent running.
inline constexpr int kStatusNeedsAttention = 3;

struct SetSummary {
    int64_t setId = 0;
    std::string type;  // "D" full, "L" log
    std::string file;  // file name
    std::string time;  // finish time on the server's clock, "2025-04-02 14:44:05"
    int64_t size = 0;
};

// Why the oldest waiting set of a database has not been uploaded yet.
struct WaitingSet {
    SetSummary set;
    std::optional<int64_t> waitedSeconds;  // since the set finished; none without a readable time
    std::string reason;                    // one of the kWait* words
    std::string detail;                    // one line for the operator
    std::optional<int> percent;            // "uploading": share of the file's parts finished
};

inline constexpr const char* kWaitFileMissing = "file missing";
inline constexpr const char* kWaitFileGrowing = "file growing";
inline constexpr const char* kWaitUploading = "uploading";
inline constexpr const char* kWaitSkipped = "skipped";
inline constexpr const char* kWaitNext = "next";
inline constexpr const char* kWaitQueued = "queued";

// The first break in a database's log chain, as the agent judges it before reporting the
// database's last backup.
struct ChainGap {
    int64_t afterSetId = 0;  // the last set the chain holds (0: the break comes before any)...
    int64_t setId = 0;       // ...and the set that does not follow it
    std::string why;
};

// A set the agent passed over for good (never a file on this host, or striped), with why.
struct PassedOverSet {
    SetSummary set;
    std::string reason;
};

struct DatabaseStatus {
    std::string name;
    std::optional<SetSummary> lastFullHarvested, lastFullUploaded, lastLogHarvested, lastLogUploaded;
    int64_t waitingSets = 0;
    int64_t waitingBytes = 0;
    std::optional<WaitingSet> oldestWaiting;
    std::vector<PassedOverSet> passedOver;  // lowest set ID first
    std::optional<ChainGap> chainGap;       // the first gap in the log chain
    bool lastBackupReported = false;
};

struct StatusReport {
    std::vector<DatabaseStatus> databases;  // by name
    int64_t sets = 0, uploadedSets = 0, waitingSets = 0, waitingBytes = 0, passedOverSets = 0;
    std::optional<std::string> lastSuccessfulUpload;  // local time "2025-04-02 14:44:05"
    bool lastUploadFailed = false;
    std::string lastUploadError;
    std::optional<std::string> lastUploadFailedAt;  // local time
    // The agent holding the working directory's lock, if any.
    bool agentRunning = false;
    std::optional<int64_t> agentPid;
    // Whether the storage answered the agent, since when (local time) and why not; none before
    // the agent's first request.
    std::optional<bool> storageReachable;
    std::optional<std::string> storageSince;
    std::string storageCause;
    std::optional<std::string> lastError, lastErrorAt;  // the agent's last error line, local time
    bool allReported = false;
    int64_t waitLimitMinutes = kDefaultWaitLimitMinutes;
    std::vector<std::string> attention;  // what needs a person, one line each

    int ExitCode() const { return attention.empty() ? kStatusAllMoving : kStatusNeedsAttention; }
};

// What the status reads besides the local database.
struct StatusSources {
    std::string backupDir;  // localBackupFileDir
    std::string bucket;     // names the upload checkpoints
    // Whether an agent holds the working directory's lock, with the process id it wrote there.
    bool agentRunning = false;
    std::optional<int64_t> agentPid;
    int64_t nowEpochSeconds = 0;  // now, seconds since 1970
    // Local wall-clock time now, as seconds on the same scale as the server's backup times (the
    // server runs on this host).
    int64_t nowWallSeconds = 0;
    // How long a file's size is watched to see whether it still grows.
    std::chrono::milliseconds growthSample = std::chrono::seconds(2);
};

StatusReport BuildStatusReport(const MetaSnapshot& snap, const StatusSources& src, int64_t waitLimitMinutes);

// The report for a person: a block per database, then the totals and what needs attention.
std::string FormatStatusText(const StatusReport& report);
// The report as one JSON object (one line).
std::string FormatStatusJSON(const StatusReport& report);

// Runs the status mode in the working directory; prints and returns the exit status.
int RunStatus(const StartParam& param);

}  // namespace orv
