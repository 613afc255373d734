/*
 * Takes the agent's own backups: for one kind of task a full backup of each database first, then
 * round after round of log backups until one fails. Both kinds go through runBackup, which builds
 * the statement, runs it and falls back to an uncompressed one when the server refuses
 * compression. That refusal is remembered in compressRefused_ and, with the edition handed to
 * setServerEdition, decides how later statements are built. The pause flag and the log interval
 * are read from the local table's key-value entries.
 */
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "biz/control_channel.h"
#include "biz/scheduling.h"
#include "model/backup_device.h"
#include "platform/time.h"
#include "utils/in_flight.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

// The server's error for a BACKUP that asks for compression on an edition without it.
constexpr int kCompressionNotSupported = 1844;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: with ' doubled, a'b becomes a''b and the scan resumes at b. `from` must not be
// empty, or the loop never ends.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

Scheduling::Scheduling(const AgentHandles& handles, const ControlChannel& control) : h_(handles), control_(control) {}

// An error in the full backups keeps the log loop from starting. The loop itself comes back only
// with an error.
Error Scheduling::backup() {
    if (h_.param.Biz == kBizFullAndRecurringLogBackup) {
        if (Error err = backupFull()) return err;
    }
    return loopBackupLog();
}

Error Scheduling::backupFull() {
    for (const std::string& name : h_.dbNameList) {
        // Looked at before each database, so a pause holds back the next full backup but does not
        // stop one already running.
        sleepWhenPauseBackup();
        if (Error err = backupDatabase(name)) return err;
    }
    return Error();
}

Error Scheduling::backupDatabase(const std::string& dbName) {
    // A backup still running is not in the history yet. Without this wait the query below would
    // miss it and a second full backup would be started.
    for (;;) {
        auto running = h_.mssql.Get()->CheckIsRunningBackup(dbName);
        if (!running) return running.error();
        if (!*running) break;
        LogInfo(fmt::format("db {} is running full backup afer {}, wait full backup finished", dbName,
                            h_.param.BackupStartDate));
        h_.clock.Sleep(std::chrono::seconds(60));
    }

    // Set ID 0 looks at the whole history since BackupStartDate, where the harvest passes the
    // highest set it has read.
    auto done = h_.mssql.Get()->QueryBackupMeta(BuildDBNameListSqlStr({dbName}), h_.param.BackupStartDate, 0, true);
    if (!done) {
        LogError("check weather has been backup fail,msg:" + done.error().Message());
        return done.error();
    }
    // A full backup that is never a file on this host (a snapshot, a URL or tape backup, one
    // written to NUL) cannot be uploaded: it is no full backup for the bucket's log chain, so it
    // does not count, and without another one the agent takes its own.
    std::erase_if(*done, [&](const BackupFile& f) {
        const std::string why = NotAFileReason(f.DeviceType, f.PhysicalDeviceName);
        if (why.empty()) return false;
        LogInfo(fmt::format("db {} full backup set {} after {} is not counted: {}, never a file on this host", dbName,
                            f.BackupSetId, h_.param.BackupStartDate, why));
        return true;
    });
    // Counted after the filter above: one full backup to disk and one to NUL leave 1 and no new
    // one is taken, while two to disk are an error.
    if (done->size() > 1) {
        const std::string msg =
            fmt::format("db {} has done full backup afer {} more than one times, please reset param backupStartDate",
                        dbName, h_.param.BackupStartDate);
        LogError(msg);
        return Error(msg);
    }
    if (done->size() == 1) {
        LogInfo(fmt::format("db {} has done full backup afer {}, skip full backup", dbName, h_.param.BackupStartDate));
        return Error();
    }
    std::string sql;
    if (Error err = runBackup(dbName, true, &sql)) {
        LogError(fmt::format("backupFull failed,db:{}, msg:{}", dbName, sql));
        return err;
    }
    return Error();
}

// `sql` receives the statement run last, also on failure, so that the caller can log it.
Error Scheduling::runBackup(const std::string& dbName, bool full, std::string* sql) {
    InFlightWork work(WorkKind::Backup, fmt::format("BACKUP {} of {}", full ? "DATABASE" : "LOG", dbName));
    *sql = buildBackupSQL(dbName, full);
    Error err = h_.mssql.Get()->ExecSQL(*sql);
    // One retry at most. The flag has to be set before the statement is built again, because
    // buildBackupSQL reads it through isSupportCompress; the exchange lets the message be logged
    // once even if two callers get here together.
    if (err && err.Code() == kCompressionNotSupported && !compressRefused_.load()) {
        // The edition cannot compress although its name did not say so: from now on every
        // backup goes without compression, starting with this one again.
        if (!compressRefused_.exchange(true))
            LogInfo(fmt::format("the server refuses compressed backups, backups go on without compression: {}",
                                err.Message()));
        *sql = buildBackupSQL(dbName, full);
        err = h_.mssql.Get()->ExecSQL(*sql);
    }
    return err;
}

Error Scheduling::loopBackupLog() {
    // Read once, before the first round: a value stored later does not change this loop.
    int64_t interval = getInterval();
    for (;;) {
        if (Error err = loopBackupLogOnce()) return err;
        // Waits in steps of one minute so that the open command can shorten a wait under way. With
        // an interval of 60 and the command seen after minute 12, the interval drops to 5 and the
        // next round starts at once; seen after minute 2, it starts after minute 5.
        for (int64_t minutes = 0; minutes < interval; ++minutes) {
            h_.clock.Sleep(std::chrono::seconds(60));
            if (control_.receiveDBOpenCmdTime().load() > 0 && interval > 5) {
                LogInfo("receiveDBOpenCmd interval adjust to 5 minutes");
                interval = 5;
            }
        }
    }
}

Error Scheduling::loopBackupLogOnce() {
    for (const std::string& name : h_.dbNameList) {
        if (control_.uploadLastBackupDBMap().Load(name)) continue;
        std::string sql;
        if (Error err = runBackup(name, false, &sql)) {
            LogError(fmt::format("backupLog failed,db:{}, msg:{}", name, sql));
            return err;
        }
    }
    return Error();
}

std::string Scheduling::buildBackupSQL(const std::string& dbName, bool full) const {
    const time_t now = std::chrono::system_clock::to_time_t(h_.clock.Now());
    // Local time, with tm_year counted from 1900 and tm_mon from 0: 124 and 2 give 2024_03.
    const std::tm tm = platform::LocalTm(now).tm;
    const std::string stamp = fmt::format("{:04d}_{:02d}_{:02d}_{:02d}_{:02d}_{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const bool compress = isSupportCompress();
    const std::string fileName = dbName + "_" + stamp + (full ? "_FULL.bak" : "_LOG.trn");
    const std::string path = BuildFilePath(h_.param.LocalBackupFileDir, fileName);
    const std::string name = QuoteSqlBracketName(dbName);
    // The path stands inside N'...', where a single quote is written twice; the database name is
    // escaped separately for its brackets.
    const std::string quotedPath = replaceAll(path, "'", "''");
    if (full) {
        return fmt::format("BACKUP DATABASE [{}] TO DISK = N'{}'  WITH FORMAT{}", name, quotedPath,
                           compress ? ",COMPRESSION" : "");
    }
    return fmt::format("BACKUP LOG [{}] TO DISK = N'{}'{}", name, quotedPath, compress ? "  WITH COMPRESSION" : "");
}

// The lock is released before checkIsSupportCompress, which takes serverInfoMu_ itself through
// edition().
void Scheduling::setServerEdition(const std::string& edition) {
    {
        std::lock_guard lock(serverInfoMu_);
        edition_ = edition;
    }
    const bool compress = checkIsSupportCompress();
    std::lock_guard lock(serverInfoMu_);
    isSupportCompress_ = compress;
}

std::string Scheduling::edition() const {
    std::lock_guard lock(serverInfoMu_);
    return edition_;
}

// An edition not known yet counts as one without compression. An edition wrongly taken as able is
// corrected by runBackup.
bool Scheduling::checkIsSupportCompress() const {
    const std::string ed = edition();
    return !ed.empty() && ed.find("Web Edition") == std::string::npos &&
           ed.find("Express Edition") == std::string::npos;
}

// A refusal by the server outweighs the edition, and setServerEdition does not clear it.
bool Scheduling::isSupportCompress() const {
    std::lock_guard lock(serverInfoMu_);
    return isSupportCompress_ && !compressRefused_.load();
}

// The stored value goes before the parameter, which serves when the entry cannot be read or is no
// integer. std::from_chars takes no leading plus sign, so "+15" is cut to "15" first.
int64_t Scheduling::getInterval() const {
    auto value = h_.manifestDB.Get()->QueryKV(kKeyLogBackupInterval);
    if (!value || !IsInteger(*value)) return h_.param.LogBackupInterval;
    std::string_view text = *value;
    if (text.front() == '+') text.remove_prefix(1);
    int64_t minutes = 0;
    std::from_chars(text.data(), text.data() + text.size(), minutes);
    return minutes;
}

// A failed read counts as not paused, as does a value other than exactly "y".
bool Scheduling::isPauseBackup() const {
    auto value = h_.manifestDB.Get()->QueryKV(kKeyPauseBackup);
    return value && *value == "y";
}

void Scheduling::sleepWhenPauseBackup() const {
    while (isPauseBackup()) h_.clock.Sleep(std::chrono::seconds(10));
}

}  // namespace orv
