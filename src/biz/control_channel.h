// The control channel: the agent's side of its exchange with the control service through two
// objects of the bucket (their lines in control_lines.h).
//
// The service writes an open command into the command object. The agent acknowledges it once with
// the SQL Server's time and sends the task's database list, both appended to the answer object.
// From then on, the first uploaded backup of a database that started after that time is reported
// in the answer object as the database's last backup, and the agent takes and uploads nothing more
// of that database. What was acknowledged and reported before this start is read back from the
// command object (and from the answer object, so that no set is reported twice).
//
// Threads: the operations run on the upload worker (Shipping calls them). The open-command time
// and the map of reported databases are written there and also read by the backup worker: the time
// is atomic and the map locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "biz/agent_handles.h"
#include "biz/control_lines.h"
#include "biz/log_chain.h"
#include "model/backup_file.h"
#include "utils/error.h"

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

class ControlChannel {
public:
    // What the channel asks of the upload side, which Shipping implements. Called on the upload
    // worker only.
    class UploadSide {
    public:
        virtual ~UploadSide() = default;
        // Before a line is appended to the answer object, which must never name a set that the
        // bucket's manifest lacks: the manifest catches up when it lags behind the local table.
        virtual Error catchUpManifestBeforeAnswer() = 0;
        // The first break of the database's log chain up to the set ID, or none.
        virtual std::expected<std::optional<LogChainGap>, Error> logChainGap(const std::string& dbName,
                                                                             int64_t upToSetId) = 0;
    };

    ControlChannel(const AgentHandles& handles, UploadSide& uploads);

    // The SQL Server time at which the open command was acknowledged; 0 until it is.
    std::atomic<int64_t>& receiveDBOpenCmdTime() { return receiveDBOpenCmdTime_; }
    const std::atomic<int64_t>& receiveDBOpenCmdTime() const { return receiveDBOpenCmdTime_; }
    // The databases whose last backup is reported, with that backup's start time.
    ConcurrentTimeMap& uploadLastBackupDBMap() { return uploadLastBackupDBMap_; }
    const ConcurrentTimeMap& uploadLastBackupDBMap() const { return uploadLastBackupDBMap_; }
    std::vector<std::string> getUploadedLastBakDBNames() const;

    // Reads the command object: takes up an acknowledgment and the reported databases found there,
    // and acknowledges an open command not yet acknowledged.
    Error checkIsReceiveDBOpenCmd();
    // Once per run, before the first upload: the last-backup report a stop left undone.
    Error completeLastUploadPass();
    // After a set was uploaded, once the open command is acknowledged: reports it as its
    // database's last backup when it started after the acknowledgment and its log chain holds.
    Error checkIsBackupFileTimeAfterOpenCmd(const BackupFile& file);
    Error writeLastUploadCmd(const BackupFile& file, int64_t startTime);
    Error writeSendDBNameListCmd();

private:
    Error readReceiveCmd(const std::string& line);
    Error initUploadedLastLogDBName(const std::string& line);
    Error writeReceiveCmd();
    Error reportLastUploadedBackups(const std::vector<BackupFile>& uploaded);
    // Appends a line to the answer object, the bucket's manifest caught up first.
    Error appendAnswerLine(const std::string& line);
    // The current time on the SQL Server's clock in seconds; without a server, the agent's own
    // wall clock on the same scale.
    std::expected<int64_t, Error> currentServerTime();
    // Console lines for the operator: the open command taken up, a database reported, all reported.
    void announceOpenCommand(int64_t time, bool before);
    void announceReported(const std::string& dbName, const BackupFile* file);

    AgentHandles h_;
    UploadSide& uploads_;
    std::atomic<int64_t> receiveDBOpenCmdTime_{0};
    ConcurrentTimeMap uploadLastBackupDBMap_;
    std::atomic<bool> openCommandAnnounced_{false};
    std::atomic<bool> allReportedAnnounced_{false};
};

}  // namespace orv
