// Scheduling: the backup worker. In the mode with a full backup it first makes sure each database
// has a full backup taken after the start date (waiting for one running, taking one when none was
// taken), then it takes a log backup of every database not yet reported each log-backup interval;
// the interval falls to 5 minutes at most once the open command is acknowledged. The backups go
// into the backup directory, compressed when the server's edition can compress; a server that
// refuses compression turns it off for good.
//
// The local table's settings (log-backup interval, pause) are read at each use, so the operator's
// changes apply without a restart.
//
// Threads: the backups run on the backup worker. The server's edition is recorded by
// BackupTool::Init (before the workers start, and again from the harvest worker when it
// reconnects) and read under a lock; the refusal of compression is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "biz/agent_handles.h"
#include "utils/error.h"

namespace orv {

class ControlChannel;

class Scheduling {
public:
    // `control` tells whether the open command is acknowledged and which databases are reported.
    Scheduling(const AgentHandles& handles, const ControlChannel& control);

    // The worker's body; returns only with a failure.
    Error backup();
    Error backupFull();
    Error backupDatabase(const std::string& dbName);
    Error loopBackupLog();
    Error loopBackupLogOnce();
    std::string buildBackupSQL(const std::string& dbName, bool full) const;
    // Builds and runs one BACKUP statement (the one run last is left in sql); a refusal of
    // compression turns compression off for good and runs the backup again without it.
    Error runBackup(const std::string& dbName, bool full, std::string* sql);

    // Records the edition of the SQL Server just connected to, and whether it can compress.
    void setServerEdition(const std::string& edition);
    std::string edition() const;
    // Whether the edition's name allows compression.
    bool checkIsSupportCompress() const;
    // Whether backups go compressed: the edition allows it and the server has not refused it.
    bool isSupportCompress() const;

    // The log-backup interval in minutes: the local table's setting, else the start parameter.
    int64_t getInterval() const;
    bool isPauseBackup() const;
    void sleepWhenPauseBackup() const;

private:
    AgentHandles h_;
    const ControlChannel& control_;
    mutable std::mutex serverInfoMu_;
    std::string edition_;
    bool isSupportCompress_ = false;
    std::atomic<bool> compressRefused_{false};  // the server refused a compressed backup
};

}  // namespace orv
