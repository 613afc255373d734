#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "model/db_name.h"
#include "platform/time.h"
#include "utils/log_util.h"
#include "utils/time_text.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

constexpr const char* kCmdObject = "orv_cmd.txt";
constexpr const char* kActionOpen = "send_online_db_cmd";
constexpr const char* kActionReceive = "receive_online_cmd";
constexpr const char* kActionDBNameList = "send_db_name_list";
constexpr const char* kActionLastBackup = "upload_last_log_bak";

struct Pair {
    std::string name, value;
};

// The name=value fields of a line: fields are separated by runs of white space, and only a field
// holding exactly one "=" is a pair.
std::vector<Pair> linePairs(const std::string& line) {
    std::vector<Pair> pairs;
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (start == i) break;
        const std::string field = line.substr(start, i - start);
        const size_t eq = field.find('=');
        if (eq == std::string::npos || field.find('=', eq + 1) != std::string::npos) continue;
        pairs.push_back({field.substr(0, eq), field.substr(eq + 1)});
    }
    return pairs;
}

// The lines of an object's text, split at every line feed (the last one may be empty).
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

// Reads a decimal integer with an optional sign within 64 bits.
std::expected<int64_t, Error> parseTime(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (IsInteger(text)) {
        std::string_view signedText = text.front() == '+' ? digits : std::string_view(text);
        int64_t value = 0;
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
        return value;
    }
    const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return std::unexpected(
        Error(fmt::format("parsing \"{}\": {}", text, allDigits ? "value out of range" : "invalid syntax")));
}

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

std::expected<int64_t, Error> BackupTool::currentServerTime() {
    if (param_.Host.empty()) return WallClockSeconds(clock_.Now());
    return mssql_.Get()->QueryCurrentTime();
}

Error BackupTool::checkIsReceiveDBOpenCmd() {
    auto text = uploader_.Get()->ReadFileContentWithRetry(kCmdObject);
    if (!text) {
        LogError("checkIsReceiveDBOpenCmd failed,err:" + text.error().Message());
        return text.error();
    }
    if (text->empty()) return Error();
    bool openSeen = false, receiveSeen = false;
    for (const std::string& line : splitLines(*text)) {
        if (line.find(kActionOpen) != std::string::npos) {
            openSeen = true;
        } else if (line.find(kActionReceive) != std::string::npos) {
            if (Error err = readReceiveCmd(line)) return err;
            receiveSeen = true;
        } else if (line.find(kActionLastBackup) != std::string::npos) {
            if (Error err = initUploadedLastLogDBName(line)) return err;
        }
    }
    if (openSeen && !receiveSeen) {
        if (Error err = writeReceiveCmd()) return err;
        return writeSendDBNameListCmd();
    }
    return Error();
}

Error BackupTool::readReceiveCmd(const std::string& line) {
    for (const Pair& p : linePairs(line)) {
        if (p.name != "time") continue;
        auto t = parseTime(p.value);
        if (!t) {
            LogError("readReceiveCmd failed，time not int,err:" + t.error().Message());
            return t.error();
        }
        // One acknowledgment time: taken while none is known, then left as it is.
        int64_t none = receiveDBOpenCmdTime_.load();
        while (none <= 0 && !receiveDBOpenCmdTime_.compare_exchange_weak(none, *t)) {}
        if (none <= 0 && *t > 0) announceOpenCommand(*t, true);
    }
    return Error();
}

Error BackupTool::initUploadedLastLogDBName(const std::string& line) {
    std::string dbName, timeText;
    bool hasTime = false;
    for (const Pair& p : linePairs(line)) {
        if (p.name == "dbName") dbName = p.value;
        if (p.name == "time") {
            timeText = p.value;
            hasTime = true;
        }
    }
    int64_t time = 0;
    if (hasTime) {
        auto t = parseTime(timeText);
        if (!t) {
            LogError("initUploadedLastLogDBName failed，time not int,err:" + t.error().Message());
            return t.error();
        }
        time = *t;
    }
    LogInfo(fmt::format("initUploadedLastLogDBName success，dbName:{}, time:{}", dbName, time));
    const bool known = uploadLastBackupDBMap_.Load(dbName).has_value();
    uploadLastBackupDBMap_.Store(dbName, time);
    if (!known) announceReported(dbName, nullptr);
    return Error();
}

Error BackupTool::writeReceiveCmd() {
    auto now = currentServerTime();
    if (!now) return now.error();
    if (Error err = appendAnswerLine(fmt::format("\naction={} source=agent time={}", kActionReceive, *now))) return err;
    receiveDBOpenCmdTime_.store(*now);
    announceOpenCommand(*now, false);
    return Error();
}

Error BackupTool::writeSendDBNameListCmd() {
    for (const std::string& name : dbNameList_) {
        if (Error err = checkAnswerField(name)) return err;
    }
    auto now = currentServerTime();
    if (!now) return now.error();
    std::string names;
    for (size_t i = 0; i < dbNameList_.size(); ++i) names += (i ? "," : "") + dbNameList_[i];
    return appendAnswerLine(
        fmt::format("\naction={} source=agent dbNameList={} time={}", kActionDBNameList, names, *now));
}

Error BackupTool::checkIsBackupFileTimeAfterOpenCmd(const BackupFile& file) {
    std::optional<int64_t> started;
    if (param_.Host.empty()) {
        // Without a server the manifest's start date, read on the server's scale, stands in for it.
        started = ServerDateSeconds(file.BackupStartDate);
    } else {
        auto t = mssql_.Get()->QueryBackupStartTime(file.BackupSetId);
        if (!t) return t.error();
        started = *t;
    }
    if (uploadLastBackupDBMap_.Load(file.DatabaseName)) {
        LogInfo(fmt::format("db {} is upload last backup file", file.DatabaseName));
        return Error();
    }
    if (!started || receiveDBOpenCmdTime_.load() >= *started) return Error();
    // A last backup that a broken log chain cannot reach is never announced: the database stays
    // unreported, so its later backups are still taken and uploaded.
    auto gap = logChainGap(file.DatabaseName, file.BackupSetId);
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

Error BackupTool::writeLastUploadCmd(const BackupFile& file, int64_t startTime) {
    if (Error err = checkAnswerField(file.DatabaseName)) return err;
    const std::string line = fmt::format("\naction={} source=agent time={} dbName={} backupSetId={}", kActionLastBackup,
                                         startTime, file.DatabaseName, file.BackupSetId);
    if (Error err = appendAnswerLine(line)) return err;
    LogInfo("writeLastUploadCmd to file success,content:" + line);
    uploadLastBackupDBMap_.Store(file.DatabaseName, startTime);
    announceReported(file.DatabaseName, &file);
    return Error();
}

Error BackupTool::reportLastUploadedBackups(const std::vector<BackupFile>& uploaded) {
    // The highest uploaded set of each database not yet known as reported.
    std::map<std::string, const BackupFile*> lastOfDB;
    for (const BackupFile& f : uploaded) {
        auto& last = lastOfDB[f.DatabaseName];
        if (!last || last->BackupSetId < f.BackupSetId) last = &f;
    }
    std::erase_if(lastOfDB, [&](const auto& entry) { return uploadLastBackupDBMap_.Load(entry.first).has_value(); });
    if (lastOfDB.empty()) return Error();
    // What this agent appended before is in the answer object: a set reported there is not
    // reported twice.
    auto answer = uploader_.Get()->ReadFileContentWithRetry(kAgentResponseFile);
    if (!answer) return answer.error();
    std::set<std::pair<std::string, std::string>> reported;
    for (const std::string& line : splitLines(*answer)) {
        if (line.find(kActionLastBackup) == std::string::npos) continue;
        std::string dbName, setId;
        for (const Pair& p : linePairs(line)) {
            if (p.name == "dbName") dbName = p.value;
            if (p.name == "backupSetId") setId = p.value;
        }
        reported.emplace(dbName, setId);
    }
    for (const auto& [name, file] : lastOfDB) {
        if (reported.contains({name, std::to_string(file->BackupSetId)})) continue;
        if (Error err = checkIsBackupFileTimeAfterOpenCmd(*file)) return err;
    }
    return Error();
}

void BackupTool::announceOpenCommand(int64_t time, bool before) {
    if (openCommandAnnounced_.exchange(true)) return;
    // The time is the server's wall clock, kept as if it were UTC.
    const std::string when = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(time)));
    LogConsoleInfo(fmt::format(
        "open command {} at {} (SQL Server time): log backups now run at least every 5 minutes; the first backup of "
        "each database that starts after that time and is uploaded is reported as its last",
        before ? "acknowledged before this start," : "received, acknowledged", when));
}

void BackupTool::announceReported(const std::string& dbName, const BackupFile* file) {
    size_t reported = 0;
    for (const std::string& name : dbNameList_)
        if (uploadLastBackupDBMap_.Load(name)) ++reported;
    if (file) {
        state_.Reported(dbName, file->BackupSetId, GetFileName(file->PhysicalDeviceName));
        LogConsoleInfo(fmt::format(
            "last backup of database {} reported: backup set {}, file {}; no more backups of {} "
            "are taken or uploaded ({} of {} databases reported)",
            dbName, file->BackupSetId, GetFileName(file->PhysicalDeviceName), dbName, reported, dbNameList_.size()));
    } else {
        state_.ReportedBefore(dbName);
        LogConsoleInfo(
            fmt::format("last backup of database {} was reported before this start ({} of {} databases "
                        "reported)",
                        dbName, reported, dbNameList_.size()));
    }
    if (reported < dbNameList_.size() || allReportedAnnounced_.exchange(true)) return;
    state_.AllReported();
    LogConsoleInfo(
        fmt::format("every database's last backup is reported ({} of {}): this task's backups are done; "
                    "the agent takes and uploads nothing more and can be stopped (Ctrl+C)",
                    reported, dbNameList_.size()));
}

std::vector<std::string> BackupTool::getUploadedLastBakDBNames() const { return uploadLastBackupDBMap_.Keys(); }

}  // namespace orv
