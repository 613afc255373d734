/*
 * Exchanges commands and answers through text objects in the bucket. An open line leads to an
 * acknowledgment time and a list of the databases, and that time then decides which uploaded
 * backup set is reported as a database's last. The acknowledgment time and the map of reported
 * databases are the shared state: they are filled from lines read back, or after an answer line
 * was appended with success. Console announcements follow those same changes.
 */
#include <ctime>
#include <map>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "biz/control_channel.h"
#include "model/db_name.h"
#include "utils/log_util.h"
#include "utils/time_text.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

constexpr const char* kCmdObject = "orv_cmd.txt";

// The answer object's lines have no escaping: a name that would add a field or a line is never
// written. The pre-checks and the manifest import refuse such names before any work, so this
// only stops what slipped past them.
Error checkAnswerField(const std::string& dbName) {
    const std::string reason = DBNameUnfitForAnswerObject(dbName);
    if (reason.empty()) return Error();
    const std::string msg = DBNameRefusal(dbName, reason);
    LogError(msg);
    return Error(msg);
}

}  // namespace

ControlChannel::ControlChannel(const AgentHandles& handles, UploadSide& uploads) : h_(handles), uploads_(uploads) {}

// The result is later compared with backup start times in checkIsBackupFileTimeAfterOpenCmd, so
// both must be on the same scale, seconds of the server's wall clock. With no Host there is no
// server to ask, and the agent's own clock is used.
std::expected<int64_t, Error> ControlChannel::currentServerTime() {
    if (h_.param.Host.empty()) return WallClockSeconds(h_.clock.Now());
    return h_.mssql.Get()->QueryCurrentTime();
}

Error ControlChannel::checkIsReceiveDBOpenCmd() {
    auto text = h_.uploader.Get()->ReadFileContentWithRetry(kCmdObject);
    if (!text) {
        LogError("checkIsReceiveDBOpenCmd failed,err:" + text.error().Message());
        return text.error();
    }
    if (text->empty()) return Error();
    // The two flags are judged only after the whole text is read, because a receive line may come
    // after the open line. Acting on the open line at once would acknowledge a command that is
    // already acknowledged further down.
    bool openSeen = false, receiveSeen = false;
    for (const std::string& line : SplitObjectLines(*text)) {
        if (OpenCommandLine::Matches(line)) {
            openSeen = true;
        } else if (ReceiveLine::Matches(line)) {
            if (Error err = readReceiveCmd(line)) return err;
            receiveSeen = true;
        } else if (LastBackupLine::Matches(line)) {
            if (Error err = initUploadedLastLogDBName(line)) return err;
        }
    }
    // Acknowledgment first, then the database list: if the first append fails, the list is not
    // written and the time stays unset.
    if (openSeen && !receiveSeen) {
        if (Error err = writeReceiveCmd()) return err;
        return writeSendDBNameListCmd();
    }
    return Error();
}

Error ControlChannel::readReceiveCmd(const std::string& line) {
    for (const LineNumber& t : ReceiveLine::Parse(line).times) {
        if (!t) {
            LogError("readReceiveCmd failed，time not int,err:" + t.error().Message());
            return t.error();
        }
        // One acknowledgment time: taken while none is known, then left as it is.
        int64_t none = receiveDBOpenCmdTime_.load();
        // A failed exchange reloads `none` with the current value, so the loop ends either when
        // this call stores its time or when a positive time is found. `none` stays at or below
        // zero only for the call that stored, which is why the next line can use it to decide who
        // announces. With times 100 and then 200, 100 is stored and announced and 200 is ignored.
        while (none <= 0 && !receiveDBOpenCmdTime_.compare_exchange_weak(none, *t)) {}
        if (none <= 0 && *t > 0) announceOpenCommand(*t, true);
    }
    return Error();
}

Error ControlChannel::initUploadedLastLogDBName(const std::string& line) {
    const LastBackupLine::Read read = LastBackupLine::Parse(line);
    int64_t time = 0;
    // Two levels: a line without a time field is accepted and counts as time 0, while a field that
    // is present but not a number is an error.
    if (read.time) {
        if (!*read.time) {
            LogError("initUploadedLastLogDBName failed，time not int,err:" + read.time->error().Message());
            return read.time->error();
        }
        time = **read.time;
    }
    LogInfo(fmt::format("initUploadedLastLogDBName success，dbName:{}, time:{}", read.dbName, time));
    // Must be looked up before the Store, which makes every name known. A repeated line for the
    // same database then refreshes its time without a second announcement.
    const bool known = uploadLastBackupDBMap_.Load(read.dbName).has_value();
    uploadLastBackupDBMap_.Store(read.dbName, time);
    if (!known) announceReported(read.dbName, nullptr);
    return Error();
}

Error ControlChannel::writeReceiveCmd() {
    auto now = currentServerTime();
    if (!now) return now.error();
    if (Error err = appendAnswerLine(ReceiveLine{*now}.Format())) return err;
    // Stored only after the append succeeded, so a failed append does not leave the command
    // looking acknowledged.
    receiveDBOpenCmdTime_.store(*now);
    announceOpenCommand(*now, false);
    return Error();
}

Error ControlChannel::writeSendDBNameListCmd() {
    // All names are checked before the line is built, since one unfit name would spoil the fields
    // of the whole list.
    for (const std::string& name : h_.dbNameList) {
        if (Error err = checkAnswerField(name)) return err;
    }
    auto now = currentServerTime();
    if (!now) return now.error();
    return appendAnswerLine(DBNameListLine{h_.dbNameList, *now}.Format());
}

// Decides whether an uploaded set is its database's last backup and, if so, reports it. Needs an
// acknowledged open command: with the time still 0, any positive start time would count as later.
// Success means only that nothing failed; the set may have been left unreported.
Error ControlChannel::checkIsBackupFileTimeAfterOpenCmd(const BackupFile& file) {
    std::optional<int64_t> started;
    if (h_.param.Host.empty()) {
        // Without a server the manifest's start date, read on the server's scale, stands in for it.
        started = ServerDateSeconds(file.BackupStartDate);
    } else {
        auto t = h_.mssql.Get()->QueryBackupStartTime(file.BackupSetId);
        if (!t) return t.error();
        started = *t;
    }
    if (uploadLastBackupDBMap_.Load(file.DatabaseName)) {
        LogInfo(fmt::format("db {} is upload last backup file", file.DatabaseName));
        return Error();
    }
    // A set that started in the very second of the acknowledgment is not late enough: with an open
    // time of 1000, a start of 1000 is skipped and 1001 goes on. A start date that could not be
    // read is skipped too.
    if (!started || receiveDBOpenCmdTime_.load() >= *started) return Error();
    // A last backup that a broken log chain cannot reach is never announced: the database stays
    // unreported, so its later backups are still taken and uploaded.
    auto gap = uploads_.logChainGap(file.DatabaseName, file.BackupSetId);
    // Three outcomes: a failed lookup is returned as an error, a gap holds the report back but
    // still returns success so that uploads go on, and no gap lets the report through.
    if (!gap) return gap.error();
    if (*gap) {
        const LogChainGap& g = **gap;
        LogError(fmt::format(
            "upload_last_log_bak held back for database {} backup set {}: its log chain is broken, {} "
            "does not follow {}: {}; a new full backup of {} restarts the chain",
            file.DatabaseName, file.BackupSetId, DescribeChainRow(g.after),
            g.before ? DescribeChainRow(*g.before) : std::string("any uploaded backup set"), g.why, file.DatabaseName));
        return Error();
    }
    return writeLastUploadCmd(file, *started);
}

Error ControlChannel::writeLastUploadCmd(const BackupFile& file, int64_t startTime) {
    if (Error err = checkAnswerField(file.DatabaseName)) return err;
    const std::string line = LastBackupLine{startTime, file.DatabaseName, file.BackupSetId}.Format();
    if (Error err = appendAnswerLine(line)) return err;
    LogInfo("writeLastUploadCmd to file success,content:" + line);
    // Marked as reported only once the line is in the answer object. After a failed append the
    // database stays unreported and can be tried again.
    uploadLastBackupDBMap_.Store(file.DatabaseName, startTime);
    announceReported(file.DatabaseName, &file);
    return Error();
}

Error ControlChannel::completeLastUploadPass() {
    // A stop before the last-backup line was appended leaves a database unreported.
    if (receiveDBOpenCmdTime_.load() <= 0) return Error();
    auto lastOfDB = h_.manifestDB.Get()->QueryLastUploadFilePerDB();
    if (!lastOfDB) return lastOfDB.error();
    return reportLastUploadedBackups(*lastOfDB);
}

Error ControlChannel::reportLastUploadedBackups(const std::vector<BackupFile>& uploaded) {
    // The highest uploaded set of each database not yet known as reported.
    std::map<std::string, const BackupFile*> lastOfDB;
    // The input may come in any order and hold several sets per database. With sets 7, 12 and 9 of
    // one database, 12 is kept. The pointers refer into `uploaded`, which must outlive the map.
    for (const BackupFile& f : uploaded) {
        auto& last = lastOfDB[f.DatabaseName];
        if (!last || last->BackupSetId < f.BackupSetId) last = &f;
    }
    // Dropping the known databases first saves fetching the answer object when none is left.
    std::erase_if(lastOfDB, [&](const auto& entry) { return uploadLastBackupDBMap_.Load(entry.first).has_value(); });
    if (lastOfDB.empty()) return Error();
    // What this agent appended before is in the answer object: a set reported there is not
    // reported twice.
    auto answer = h_.uploader.Get()->ReadFileContentWithRetry(kAgentResponseFile);
    if (!answer) return answer.error();
    std::set<std::pair<std::string, int64_t>> reported;
    for (const std::string& line : SplitObjectLines(*answer)) {
        if (!LastBackupLine::Matches(line)) continue;
        const LastBackupLine::Read read = LastBackupLine::Parse(line);
        // A line without a set ID cannot be matched to a set, so it does not suppress a report.
        if (read.backupSetId) reported.emplace(read.dbName, *read.backupSetId);
    }
    for (const auto& [name, file] : lastOfDB) {
        if (reported.contains({name, file->BackupSetId})) continue;
        // The usual checks still apply here: a highest set that started before the open command,
        // or that sits behind a log chain gap, is not reported.
        if (Error err = checkIsBackupFileTimeAfterOpenCmd(*file)) return err;
    }
    return Error();
}

Error ControlChannel::appendAnswerLine(const std::string& line) {
    // The writers in this file append through here, so the bucket's manifest is level before the
    // answer grows. If the catch-up fails, the line is not appended.
    if (Error err = uploads_.catchUpManifestBeforeAnswer()) return err;
    return h_.uploader.Get()->AppendAgentResWithRetry(line);
}

void ControlChannel::announceOpenCommand(int64_t time, bool before) {
    // Shared by the read and the write path; the exchange lets just one call per run print.
    if (openCommandAnnounced_.exchange(true)) return;
    // The time is the server's wall clock, kept as if it were UTC.
    const std::string when = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(time)));
    LogConsoleInfo(fmt::format(
        "open command {} at {} (SQL Server time): log backups now run at least every 5 minutes; the first backup of "
        "each database that starts after that time and is uploaded is reported as its last",
        before ? "acknowledged before this start," : "received, acknowledged", when));
}

void ControlChannel::announceReported(const std::string& dbName, const BackupFile* file) {
    size_t reported = 0;
    // Counts over the configured list and not over the map, because lines read back may name
    // databases outside this task.
    for (const std::string& name : h_.dbNameList)
        if (uploadLastBackupDBMap_.Load(name)) ++reported;
    if (file) {
        h_.state.Reported(dbName, file->BackupSetId, GetFileName(file->PhysicalDeviceName));
        LogConsoleInfo(fmt::format(
            "last backup of database {} reported: backup set {}, file {}; no more backups of {} "
            "are taken or uploaded ({} of {} databases reported)",
            dbName, file->BackupSetId, GetFileName(file->PhysicalDeviceName), dbName, reported, h_.dbNameList.size()));
    } else {
        h_.state.ReportedBefore(dbName);
        LogConsoleInfo(
            fmt::format("last backup of database {} was reported before this start ({} of {} databases "
                        "reported)",
                        dbName, reported, h_.dbNameList.size()));
    }
    // The order of the two tests matters: the flag is set only when the count is complete. At 2 of
    // 3 the call returns before the exchange, so the final announcement is still available for the
    // third.
    if (reported < h_.dbNameList.size() || allReportedAnnounced_.exchange(true)) return;
    h_.state.AllReported();
    LogConsoleInfo(
        fmt::format("every database's last backup is reported ({} of {}): this task's backups are done; "
                    "the agent takes and uploads nothing more and can be stopped (Ctrl+C)",
                    reported, h_.dbNameList.size()));
}

// Names read back from the command object are included, whether or not they are in this task's
// list.
std::vector<std::string> ControlChannel::getUploadedLastBakDBNames() const { return uploadLastBackupDBMap_.Keys(); }

}  // namespace orv
