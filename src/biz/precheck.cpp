/*
 * Checks the start parameters against naming rules, the local table and the server before any
 * backup is taken. The checks run in a fixed order and the first failure ends them, so a run
 * reports one problem at a time. Two of them also write: the start date and the log-backup
 * interval are saved in the local table.
 */
#include <map>

#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "model/db_name.h"
#include "utils/log_util.h"

namespace orv {

Error BackupTool::PreCheck() {
    if (Error err = checkDBNames()) return err;
    if (Error err = checkBackupStartDate()) return err;
    if (Error err = checkLogBackupInterval()) return err;
    // Without a Host there is no server to query, so the database settings go unchecked.
    if (!param_.Host.empty()) return checkDBConfig();
    return Error();
}

Error BackupTool::checkDBNames() {
    // Every mode reports its database list in the answer object; the modes that take backups
    // also build file names from the database names.
    const bool buildsFileNames = param_.Biz != kBizOnlyUpload;
    for (const std::string& name : dbNameList_) {
        std::string reason = DBNameUnfitForAnswerObject(name);
        // The file name rule is asked only when the answer object rule found nothing, so the
        // message gives a single reason.
        if (reason.empty() && buildsFileNames) reason = DBNameUnfitForFileName(name);
        if (reason.empty()) continue;
        const std::string msg = DBNameRefusal(name, reason);
        LogError(msg);
        return Error(msg);
    }
    return Error();
}

Error BackupTool::checkBackupStartDate() {
    if (param_.Biz == kBizOnlyUpload) return Error();
    auto db = manifestDB_.Get();
    auto stored = db->QueryKV(kKeyBackupStartDate);
    if (!stored) return stored.error();
    // An empty text stands for a key not stored yet, as on a first run.
    if (stored->empty()) return db->InsertKV(kKeyBackupStartDate, param_.BackupStartDate);
    if (*stored == param_.BackupStartDate) return Error();
    auto uploaded = db->GetMaxManifestBackupFile();
    if (!uploaded) return uploaded.error();
    // The start date is fixed once the local table returns such a row. Until then a changed
    // parameter simply replaces the stored date.
    if (uploaded->has_value()) {
        const std::string msg =
            fmt::format("{} not allow to change, if change, please delete task and create again", "backupStartDate");
        LogError(msg);
        return Error(msg);
    }
    return db->UpdateKV(kKeyBackupStartDate, param_.BackupStartDate);
}

Error BackupTool::checkLogBackupInterval() {
    auto db = manifestDB_.Get();
    auto stored = db->QueryKV(kKeyLogBackupInterval);
    if (!stored) return stored.error();
    const std::string value = std::to_string(param_.LogBackupInterval);
    // Unlike the start date, the interval may change at any start: the parameter replaces whatever
    // was stored.
    return stored->empty() ? db->InsertKV(kKeyLogBackupInterval, value) : db->UpdateKV(kKeyLogBackupInterval, value);
}

Error BackupTool::checkDBConfig() {
    auto infos = mssql_.Get()->QueryDBInfo(dbNameListSqlStr_);
    if (!infos) {
        LogError("QueryDBInfo failed:" + infos.error().Message() + "\n");
        return infos.error();
    }
    std::map<std::string, DBInfo> byName;
    // Lookup compares names byte for byte, so a name in the list must be spelled, case included,
    // as the server returns it.
    for (const DBInfo& info : *infos) byName[info.Name] = info;
    for (const std::string& name : dbNameList_) {
        std::string msg;
        auto it = byName.find(name);
        if (it == byName.end()) {
            msg = "db not exist! dbName:" + name;
        } else if (it->second.RecoveryModel != "1") {
            msg = "db recovery model not full! dbName:" + name;
        } else if (it->second.IsAutoCloseOn == "1") {
            msg = "db 需要禁用自动关闭状态! dbName:" + name;
        }
        if (!msg.empty()) {
            LogError(msg);
            return Error(msg);
        }
    }
    return Error();
}

}  // namespace orv
