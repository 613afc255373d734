/*
 * Builds the operator's status of the backup agent from a snapshot of its local database, the
 * backup files on disk and the directory lock, and prints it as text or JSON. RunStatus gathers
 * the sources, BuildStatusReport turns them into a StatusReport, and one of the two Format
 * functions renders it. The build reads the agent's own records first, then counts the sets in one
 * pass, then looks at the oldest waiting file of each database to explain its wait. Problems found
 * on the way collect in the report's attention list. The Tally points into the snapshot, which
 * must outlive it.
 */
#include "biz/agent_status.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "biz/agent_state.h"
#include "biz/log_chain.h"
#include "model/manifest_csv.h"
#include "storage/local_meta_db.h"
#include "upload/upload_checkpoint.h"
#include "utils/dir_lock.h"
#include "utils/log_util.h"
#include "platform/files.h"
#include "utils/time_text.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

// Text that is not an integer counts as 0, so a set without a usable size adds nothing to the byte
// totals.
int64_t toInt(const std::string& text) {
    if (!IsInteger(text)) return 0;
    return std::stoll(text);
}

// Cuts a date to whole seconds: "2024-05-01T10:20:30.123" becomes "2024-05-01 10:20:30". Shorter
// text is kept whole, and an empty date stays empty.
std::string shownTime(const std::string& serverDate) {
    std::string t = serverDate.substr(0, std::min<size_t>(serverDate.size(), 19));
    if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
    return t;
}

// The start date stands in for a set that has no finish date; whyWaiting picks its date the same
// way.
SetSummary summary(const BackupFile& f) {
    return SetSummary{f.BackupSetId, f.BackupType, f.PhysicalDeviceName,
                      shownTime(f.BackupFinishDate.empty() ? f.BackupStartDate : f.BackupFinishDate),
                      toInt(f.BackupSize)};
}

// A set that is neither "D" nor "L" still counts in the totals and the chain rows, but shows in
// none of the "last full" or "last log" fields.
bool isFull(const BackupFile& f) { return f.BackupType == "D"; }
bool isLog(const BackupFile& f) { return f.BackupType == "L"; }

std::string localTime(int64_t epochSeconds) {
    return customTimeEncoder(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(epochSeconds)));
}

// Null when the agent never recorded the key. The pointer leads into the snapshot and is good only
// as long as that lives.
const MetaSnapshot::State* stateOf(const MetaSnapshot& snap, const std::string& key) {
    auto it = snap.state.find(key);
    return it == snap.state.end() ? nullptr : &it->second;
}

// A directory under the file's name gives no size, just as a missing file does.
std::optional<int64_t> fileSize(const std::string& path) {
    const auto info = platform::StatFile(path);
    if (!info || info->isDirectory) return std::nullopt;
    return info->size;
}

// The unit changes at two minutes and at two hours: 119 gives "119 s", 120 gives "2 min", 7199
// gives "119 min" and 7500 gives "2 h 5 min". Fractions are cut off, not rounded.
std::string minutesText(int64_t seconds) {
    if (seconds < 120) return fmt::format("{} s", seconds);
    if (seconds < 2 * 3600) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} h {} min", seconds / 3600, seconds / 60 % 60);
}

// The agent's own records: the last upload, the storage's health, the last error line and the
// databases reported (returned).
std::set<std::string> readAgentState(const MetaSnapshot& snap, const StatusSources& src, StatusReport& report) {
    const auto* success = stateOf(snap, kStateLastUploadSuccess);
    const auto* failure = stateOf(snap, kStateLastUploadFailure);
    if (success) report.lastSuccessfulUpload = localTime(success->at);
    // Success and failure are kept under separate keys, so their times decide which came last. A
    // failure at 100 after a success at 90 is shown; a failure at 90 before a success at 100 is
    // not. Within the same second the success wins.
    if (failure && (!success || failure->at > success->at)) {
        report.lastUploadFailed = true;
        report.lastUploadError = failure->value;
        report.lastUploadFailedAt = localTime(failure->at);
    }
    if (!report.lastSuccessfulUpload) {
        // An agent that recorded nothing yet: the manifest file, rewritten after uploads, stands in.
        if (const auto info = platform::StatFile(BuildFilePath(src.backupDir, kManifestFileName))) {
            report.lastSuccessfulUpload = customTimeEncoder(std::chrono::system_clock::from_time_t(info->mtimeSeconds));
        }
    }
    if (const auto* storage = stateOf(snap, kStateStorage)) {
        // Set only when a record exists, so an unset value means the agent has not recorded the
        // storage yet.
        report.storageReachable = storage->value == "reachable";
        report.storageSince = localTime(storage->at);
        // This must match the text AgentState::Storage puts before the cause, or the report loses
        // the cause.
        constexpr std::string_view kUnreachable = "unreachable: ";
        if (storage->value.starts_with(kUnreachable)) report.storageCause = storage->value.substr(kUnreachable.size());
    }
    if (const auto* err = stateOf(snap, kStateLastError)) {
        report.lastError = err->value;
        report.lastErrorAt = localTime(err->at);
    }
    if (const auto* all = stateOf(snap, kStateAllReported)) report.allReported = all->value == "yes";
    std::set<std::string> reported;
    // The map is sorted by key, so the keys with this prefix lie together: the walk starts at the
    // first and stops at the first key without it. What follows the prefix is the database name.
    // The value is ignored, so a backup reported before this start (empty text) counts as well.
    for (auto it = snap.state.lower_bound(kStateReportedPrefix);
         it != snap.state.end() && it->first.starts_with(kStateReportedPrefix); ++it)
        reported.insert(it->first.substr(std::string_view(kStateReportedPrefix).size()));
    return reported;
}

// The sets of the local table counted per database, in one pass.
struct Tally {
    // Keyed by database name, as are the two maps below.
    std::map<std::string, DatabaseStatus> dbs;
    // Points at rows of the snapshot; a database without waiting sets has no entry.
    std::map<std::string, const MetaSnapshot::Row*> oldestWaiting;
    // Holds only sets already uploaded or passed over, in the order of the rows.
    std::map<std::string, std::vector<ChainRow>> chains;
    const MetaSnapshot::Row* nextInLine = nullptr;  // the set the agent takes next
};

// Relies on the rows coming oldest first: a later row overwrites the "last" fields, while the
// first waiting row stays the oldest. With set 1 (full, uploaded) and sets 2 and 3 (logs,
// waiting), the last full uploaded is 1, the last log harvested is 3, the oldest waiting is 2 and
// two sets wait.
Tally tallySets(const MetaSnapshot& snap, const std::set<std::string>& reported, StatusReport& report) {
    Tally t;
    for (const auto& row : snap.rows) {
        const BackupFile& f = row.file;
        DatabaseStatus& db = t.dbs[f.DatabaseName];
        db.name = f.DatabaseName;
        db.lastBackupReported = reported.contains(f.DatabaseName);
        const bool uploaded = f.IsUpload == "Y";
        ++report.sets;
        // A set that still waits is left out of the chain, so its not being uploaded yet is not
        // judged as a gap.
        if (uploaded || !row.skipReason.empty())
            t.chains[f.DatabaseName].push_back(
                ChainRow{f.BackupSetId, f.BackupType, f.FirstLsn, f.LastLsn, uploaded, row.skipReason});
        if (isFull(f)) {
            db.lastFullHarvested = summary(f);
            if (uploaded) db.lastFullUploaded = summary(f);
        } else if (isLog(f)) {
            db.lastLogHarvested = summary(f);
            if (uploaded) db.lastLogUploaded = summary(f);
        }
        // Uploaded is tested before the skip reason, so a set with both counts as uploaded. Each
        // set lands in exactly one of the three groups, and their counts add up to report.sets.
        if (uploaded) {
            ++report.uploadedSets;
            continue;
        }
        if (!row.skipReason.empty()) {
            db.passedOver.push_back(PassedOverSet{summary(f), row.skipReason});
            ++report.passedOverSets;
            continue;
        }
        ++db.waitingSets;
        db.waitingBytes += toInt(f.BackupSize);
        ++report.waitingSets;
        report.waitingBytes += toInt(f.BackupSize);
        // Only the first waiting row of a database is kept; an assignment without the test would
        // leave the newest.
        if (!t.oldestWaiting.contains(f.DatabaseName)) t.oldestWaiting[f.DatabaseName] = &row;
        // Sets of a database whose last backup was reported are still counted as waiting but are
        // never next, since the agent uploads no more of them.
        if (!t.nextInLine && !db.lastBackupReported) t.nextInLine = &row;
    }
    return t;
}

// Where a database's oldest waiting file is, and its size at the first look.
struct Probe {
    std::string path;  // empty: missing
    // Unset when the file is missing or its size could not be read; whyWaiting then cannot rule
    // out growth.
    std::optional<int64_t> firstSize;
};

// Probes each oldest waiting file; the sizes of all of them are read twice, one sample apart, so the
// sample is waited for here once.
std::map<std::string, Probe> probeOldestWaiting(const Tally& t, const StatusSources& src) {
    std::map<std::string, Probe> probes;
    for (const auto& [name, row] : t.oldestWaiting) {
        const std::string local = BuildFilePath(src.backupDir, row->file.PhysicalDeviceName);
        Probe p;
        // An empty message means the file was found, and the path may be the local one or the
        // source. With a message the path stays empty, which whyWaiting reports as a missing file.
        if (LocatedFile found = LocateBackupFile(local, row->sourcePath); found.check.message.empty())
            p.path = found.path;
        if (!p.path.empty()) p.firstSize = fileSize(p.path);
        probes[name] = p;
    }
    const bool anyPresent =
        std::any_of(probes.begin(), probes.end(), [](const auto& p) { return !p.second.path.empty(); });
    // The pause separates the first size from the second, which whyWaiting reads. It is skipped
    // when no file is there to compare, so a status without waiting files answers at once.
    if (anyPresent && src.growthSample.count() > 0) std::this_thread::sleep_for(src.growthSample);
    return probes;
}

// Why the oldest waiting set of a database waits.
WaitingSet whyWaiting(const MetaSnapshot::Row& row, const Probe& probe, const DatabaseStatus& db,
                      const MetaSnapshot::Row* nextInLine, const StatusSources& src) {
    // The reasons are tried from top to bottom and the first that fits is given, so their order
    // matters. A set with an upload checkpoint is shown as uploading without a look at its size,
    // and a file that still grows is not called next even when its turn has come.
    WaitingSet w;
    w.set = summary(row.file);
    const std::string& date = row.file.BackupFinishDate.empty() ? row.file.BackupStartDate : row.file.BackupFinishDate;
    // Measured against nowWallSeconds, not the epoch seconds used for the agent's own records. A
    // date ahead of this clock counts as no wait. A date that cannot be read leaves the wait
    // unset, which shows as "unknown" and raises no warning.
    if (auto t = ServerDateSeconds(date)) w.waitedSeconds = std::max<int64_t>(0, src.nowWallSeconds - *t);
    if (db.lastBackupReported) {
        w.reason = kWaitSkipped;
        w.detail = "the last backup of this database was reported; the agent uploads nothing more of it";
    } else if (probe.path.empty()) {
        w.reason = kWaitFileMissing;
        // The source path is named only when it differs from the local one, so the detail does not
        // give the same place twice.
        const bool elsewhere =
            !row.sourcePath.empty() && row.sourcePath != BuildFilePath(src.backupDir, row.file.PhysicalDeviceName);
        w.detail = "not in " + src.backupDir + (elsewhere ? " nor at " + row.sourcePath : std::string());
    } else if (auto cp = FindUploadCheckpoint(src.backupDir, probe.path, src.bucket, row.file.PhysicalDeviceName)) {
        const int64_t done = cp->bytesInFinishedParts;
        const int64_t total = cp->fileSize;
        w.reason = kWaitUploading;
        // Whole percent, cut off: 2 of 3 bytes gives 66. An empty file gives 0 instead of a
        // division by zero.
        w.percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
        w.detail = fmt::format("{} of {} bytes in finished parts", done, total);
    } else if (auto now = fileSize(probe.path); !now || !probe.firstSize || *now != *probe.firstSize) {
        // Also taken when either look at the size failed: without two equal sizes the file cannot
        // be held to be complete.
        w.reason = kWaitFileGrowing;
        w.detail = now ? fmt::format("{} bytes so far", *now) : std::string("its size cannot be read");
    } else if (nextInLine == &row) {
        // Comparing addresses is enough, as both pointers lead to rows of the same snapshot.
        w.reason = kWaitNext;
        w.detail = "the next set the agent uploads";
    } else {
        w.reason = kWaitQueued;
        w.detail = nextInLine
                       ? fmt::format("behind set {} of {}", nextInLine->file.BackupSetId, nextInLine->file.DatabaseName)
                       : std::string("behind other sets");
    }
    return w;
}

// The first gap of the database's log chain, from the table or as the agent recorded it.
void findChainGap(const MetaSnapshot& snap, const std::string& name, const std::vector<ChainRow>& chain,
                  DatabaseStatus& db, StatusReport& report) {
    // A gap found in the table goes before the recorded one, because it names the sets on both
    // sides. Id 0 stands for a gap with no set before it.
    if (auto gap = FindLogChainGap(chain)) {
        db.chainGap = ChainGap{gap->before ? gap->before->setId : 0, gap->after.setId, gap->why};
        report.attention.push_back(fmt::format("log chain of {} has a gap between set {} and set {}: {}", name,
                                               db.chainGap->afterSetId, db.chainGap->setId, db.chainGap->why));
    } else if (const auto* recorded = stateOf(snap, kStateChainGapPrefix + name);
               recorded && !recorded->value.empty()) {
        // The agent judged a gap that the table alone does not show (its rows since changed).
        db.chainGap = ChainGap{0, 0, recorded->value};
        // The record holds only the agent's words, so this message names no sets. An empty record
        // means that the agent found no gap, and is not reported.
        report.attention.push_back(fmt::format("log chain of {} has a gap: {}", name, recorded->value));
    }
}

}  // namespace

// Takes the clock readings and the lock's state from src and asks for neither itself; only the
// files are looked at here. The steps depend on each other: tallySets needs the reported names to
// mark databases, and whyWaiting needs the sizes that the probes took before the pause.
StatusReport BuildStatusReport(const MetaSnapshot& snap, const StatusSources& src, int64_t waitLimitMinutes) {
    StatusReport report;
    report.waitLimitMinutes = waitLimitMinutes;
    report.agentRunning = src.agentRunning;
    report.agentPid = src.agentPid;
    const std::set<std::string> reported = readAgentState(snap, src, report);
    // Not const: the finished database entries are moved out of it below.
    Tally t = tallySets(snap, reported, report);

    std::map<std::string, Probe> probes = probeOldestWaiting(t, src);
    for (const auto& [name, row] : t.oldestWaiting) {
        DatabaseStatus& db = t.dbs[name];
        WaitingSet w = whyWaiting(*row, probes[name], db, t.nextInLine, src);
        // The limit itself is still allowed: with 60 minutes, 3600 seconds raise nothing and 3601
        // do. A database whose last backup was reported is left out, as its sets would wait
        // forever.
        if (w.reason != kWaitSkipped && w.waitedSeconds && *w.waitedSeconds > waitLimitMinutes * 60)
            report.attention.push_back(fmt::format("set {} of {} has waited {} (limit {} min): {}", w.set.setId, name,
                                                   minutesText(*w.waitedSeconds), waitLimitMinutes, w.reason));
        db.oldestWaiting = std::move(w);
    }

    int64_t pendingSets = 0;  // sets an agent would still upload
    for (auto& [name, db] : t.dbs) {
        // The lookup gives an empty chain to a database that has only waiting sets.
        findChainGap(snap, name, t.chains[name], db, report);
        // Sets left over after the last backup was reported are expected to stay, so they do not
        // ask for a running agent.
        if (!db.lastBackupReported) pendingSets += db.waitingSets;
        // Leaves an emptied entry in the tally, so nothing may read t.dbs after this loop. The
        // report lists the databases sorted by name, as the map does.
        report.databases.push_back(std::move(db));
    }
    if (report.lastUploadFailed) report.attention.push_back("the last upload failed: " + report.lastUploadError);
    // What a stopped agent last saw of the storage is history, not a present fault.
    if (report.agentRunning && report.storageReachable && !*report.storageReachable) {
        // The pointer cannot be null here: storageReachable is set only from this same record.
        const int64_t since = stateOf(snap, kStateStorage)->at;
        // If the clock was set back since the record was made, the outage counts as 0 seconds, not
        // as a negative time.
        const int64_t down = std::max<int64_t>(0, src.nowEpochSeconds - since);
        if (down > waitLimitMinutes * 60)
            report.attention.push_back(fmt::format("the storage has not answered the agent for {} (limit {} min): {}",
                                                   minutesText(down), waitLimitMinutes, report.storageCause));
    }
    // No time limit applies here: without an agent even one fresh set would never move.
    if (pendingSets > 0 && !report.agentRunning)
        report.attention.push_back(
            fmt::format("{} backup sets wait for upload and no agent runs in this directory", pendingSets));
    return report;
}

namespace {

std::string setText(const std::optional<SetSummary>& s) {
    if (!s) return "none";
    return fmt::format("set {} at {}, {} bytes, {}", s->setId, s->time, s->size, s->file);
}

// A missing set becomes a JSON null, so its key stays in the output. The nested braces make an
// object, because nlohmann reads a list of pairs that each start with a string that way.
nlohmann::json setJson(const std::optional<SetSummary>& s) {
    if (!s) return nullptr;
    return {{"setId", s->setId}, {"type", s->type}, {"file", s->file}, {"time", s->time}, {"size", s->size}};
}

}  // namespace

// Reads nothing but the report, so it shows the same facts as the JSON form.
std::string FormatStatusText(const StatusReport& r) {
    std::string out;
    for (const DatabaseStatus& db : r.databases) {
        out += fmt::format("database {}\n", db.name);
        out += fmt::format("  last full harvested: {}\n", setText(db.lastFullHarvested));
        out += fmt::format("  last full uploaded:  {}\n", setText(db.lastFullUploaded));
        out += fmt::format("  last log harvested:  {}\n", setText(db.lastLogHarvested));
        out += fmt::format("  last log uploaded:   {}\n", setText(db.lastLogUploaded));
        out += fmt::format("  waiting: {} sets, {} bytes\n", db.waitingSets, db.waitingBytes);
        if (db.oldestWaiting) {
            const WaitingSet& w = *db.oldestWaiting;
            std::string why = w.reason;
            // The percent is there only for a set being uploaded.
            if (w.percent) why += fmt::format(" at {} %", *w.percent);
            out += fmt::format("  oldest waiting: set {} ({}), waited {}: {} ({})\n", w.set.setId, w.set.file,
                               w.waitedSeconds ? minutesText(*w.waitedSeconds) : std::string("unknown"), why, w.detail);
        }
        for (const PassedOverSet& p : db.passedOver)
            out += fmt::format("  passed over: set {} ({}): {}\n", p.set.setId, p.set.file, p.reason);
        out += db.chainGap ? fmt::format("  log chain: gap between set {} and set {}: {}\n", db.chainGap->afterSetId,
                                         db.chainGap->setId, db.chainGap->why)
                           : std::string("  log chain: no gap\n");
        out += fmt::format("  last backup reported: {}\n", db.lastBackupReported ? "yes" : "no");
    }
    out += fmt::format("total: {} sets, {} uploaded, {} waiting ({} bytes), {} passed over\n", r.sets, r.uploadedSets,
                       r.waitingSets, r.waitingBytes, r.passedOverSets);
    out += fmt::format("last successful upload: {}\n", r.lastSuccessfulUpload.value_or("none"));
    // "not failed" also covers an agent that has recorded no upload at all; the line above then
    // shows "none" unless the manifest file gave a time.
    out += fmt::format("last upload: {}\n", r.lastUploadFailed ? "failed at " + r.lastUploadFailedAt.value_or("?")
                                                               : std::string("not failed"));
    out += r.agentRunning ? fmt::format("agent: running{}\n", r.agentPid ? fmt::format(", pid {}", *r.agentPid) : "")
                          : std::string("agent: not running\n");
    // Three states: no record, answering and not answering. Testing the value before the presence
    // would read an empty optional.
    if (!r.storageReachable) {
        out += "storage: not asked yet\n";
    } else if (*r.storageReachable) {
        out += fmt::format("storage: answering since {}\n", r.storageSince.value_or("?"));
    } else {
        out += fmt::format("storage: not answering since {}: {}\n", r.storageSince.value_or("?"), r.storageCause);
    }
    if (r.lastError) out += fmt::format("last error: {} at {}\n", *r.lastError, r.lastErrorAt.value_or("?"));
    if (r.allReported) out += "every database's last backup is reported: the task's backups are done\n";
    // This rests on the attention list alone: sets may still be waiting, as long as none of them
    // is over the limit or without an agent.
    if (r.attention.empty()) {
        out += "all is moving\n";
    } else {
        for (const std::string& a : r.attention) out += "needs attention: " + a + "\n";
    }
    return out;
}

// Unknown values are written as null instead of being left out, so a reader finds the same keys in
// each report.
std::string FormatStatusJSON(const StatusReport& r) {
    nlohmann::json dbs = nlohmann::json::array();
    for (const DatabaseStatus& db : r.databases) {
        nlohmann::json oldest = nullptr;
        if (db.oldestWaiting) {
            const WaitingSet& w = *db.oldestWaiting;
            oldest = setJson(w.set);
            // Both branches are wrapped in json because the conditional operator needs one common
            // type for a number and a null.
            oldest["waitedSeconds"] = w.waitedSeconds ? nlohmann::json(*w.waitedSeconds) : nlohmann::json(nullptr);
            oldest["reason"] = w.reason;
            oldest["detail"] = w.detail;
            oldest["percent"] = w.percent ? nlohmann::json(*w.percent) : nlohmann::json(nullptr);
        }
        nlohmann::json gap = nullptr;
        if (db.chainGap)
            gap = {{"afterSetId", db.chainGap->afterSetId}, {"setId", db.chainGap->setId}, {"why", db.chainGap->why}};
        nlohmann::json passedOver = nlohmann::json::array();
        for (const PassedOverSet& p : db.passedOver) {
            // A passed over set has the fields of any other set, with the reason added beside
            // them.
            nlohmann::json one = setJson(p.set);
            one["reason"] = p.reason;
            passedOver.push_back(std::move(one));
        }
        dbs.push_back({{"name", db.name},
                       {"lastFullHarvested", setJson(db.lastFullHarvested)},
                       {"lastFullUploaded", setJson(db.lastFullUploaded)},
                       {"lastLogHarvested", setJson(db.lastLogHarvested)},
                       {"lastLogUploaded", setJson(db.lastLogUploaded)},
                       {"waitingSets", db.waitingSets},
                       {"waitingBytes", db.waitingBytes},
                       {"oldestWaiting", oldest},
                       {"passedOver", passedOver},
                       {"chainGap", gap},
                       {"lastBackupReported", db.lastBackupReported}});
    }
    // The upload error and the storage cause are given only while the matching fault is shown, and
    // are null otherwise. The exit code is included so that a reader of the text alone gets the
    // verdict too.
    nlohmann::json j = {
        {"databases", dbs},
        {"totals",
         {{"sets", r.sets},
          {"uploadedSets", r.uploadedSets},
          {"waitingSets", r.waitingSets},
          {"waitingBytes", r.waitingBytes},
          {"passedOverSets", r.passedOverSets},
          {"lastSuccessfulUpload",
           r.lastSuccessfulUpload ? nlohmann::json(*r.lastSuccessfulUpload) : nlohmann::json(nullptr)},
          {"lastUploadFailed", r.lastUploadFailed},
          {"lastUploadError", r.lastUploadFailed ? nlohmann::json(r.lastUploadError) : nlohmann::json(nullptr)}}},
        {"waitLimitMinutes", r.waitLimitMinutes},
        {"agent",
         {{"running", r.agentRunning}, {"pid", r.agentPid ? nlohmann::json(*r.agentPid) : nlohmann::json(nullptr)}}},
        {"storage",
         {{"reachable", r.storageReachable ? nlohmann::json(*r.storageReachable) : nlohmann::json(nullptr)},
          {"since", r.storageSince ? nlohmann::json(*r.storageSince) : nlohmann::json(nullptr)},
          {"cause",
           r.storageReachable && !*r.storageReachable ? nlohmann::json(r.storageCause) : nlohmann::json(nullptr)}}},
        {"lastError", r.lastError ? nlohmann::json{{"text", *r.lastError}, {"time", r.lastErrorAt.value_or("")}}
                                  : nlohmann::json(nullptr)},
        {"lastUploadFailedAt", r.lastUploadFailedAt ? nlohmann::json(*r.lastUploadFailedAt) : nlohmann::json(nullptr)},
        {"allReported", r.allReported},
        {"attention", r.attention},
        {"exitCode", r.ExitCode()},
    };
    // An indent of -1 puts the whole report on one line. File names and error texts may hold bytes
    // that are not UTF-8; by default dump throws on them, while this handler writes U+FFFD in
    // their place.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Returns the process's exit code. A failure goes to stderr, so stdout carries either a whole
// report or nothing.
int RunStatus(const StartParam& param) {
    auto snap = ReadMetaSnapshot(kLocalMetaDBFile);
    if (!snap) {
        std::fprintf(stderr, "Status failed: %s\n", snap.error().Message().c_str());
        return kStatusFailed;
    }
    StatusSources src;
    src.backupDir = param.LocalBackupFileDir;
    src.bucket = param.Bucket;
    // Two things are tested: that the question could be answered, and that someone holds the lock.
    // If either fails, the agent's fields keep their initial values.
    if (auto holder = DirLock::Holder(kDirLockFile); holder && *holder) {
        src.agentRunning = true;
        src.agentPid = (*holder)->pid;
    }
    // One clock reading serves both forms, so waits and outages are measured to the same moment.
    const auto now = std::chrono::system_clock::now();
    src.nowWallSeconds = WallClockSeconds(now);
    src.nowEpochSeconds = EpochSeconds(now);
    const StatusReport report = BuildStatusReport(*snap, src, param.WaitLimitMinutes);
    const std::string text = param.Json ? FormatStatusJSON(report) : FormatStatusText(report);
    // Written by length and not as a format string, so a percent sign in the text is printed as it
    // is.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return report.ExitCode();
}

}  // namespace orv
