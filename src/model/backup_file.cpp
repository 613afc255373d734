/*
 * Renders one backup record as text in two forms: a labelled line for the log and a bare list of
 * values for a CSV record.
 */
#include "model/backup_file.h"

#include <fmt/format.h>

namespace orv {

std::string BackupFile::ToString() const {
    return fmt::format(
        "BackupSetId:{}, DatabaseName:{}, BackupType:{}, PhysicalDeviceName:{}, IsUpload:{}, BackupStartDate:{}, "
        "BackupFinishDate:{}, FirstLsn:{}, LastLsn:{}, CheckpointLsn:{}, DatabaseBackupLsn:{}, BackupSize:{}, "
        "RecoveryModel:{}",
        BackupSetId, DatabaseName, BackupType, PhysicalDeviceName, IsUpload, BackupStartDate, BackupFinishDate,
        FirstLsn, LastLsn, CheckpointLsn, DatabaseBackupLsn, BackupSize, RecoveryModel);
}

// The manifest is written in this order and BackupFileFromCSVRecord reads it back by position, so
// moving or inserting a value here shifts the columns after it.
std::vector<std::string> BackupFile::ToCSVStringArray() const {
    return {std::to_string(BackupSetId),
            DatabaseName,
            BackupType,
            PhysicalDeviceName,
            IsUpload,
            BackupStartDate,
            BackupFinishDate,
            FirstLsn,
            LastLsn,
            CheckpointLsn,
            DatabaseBackupLsn,
            BackupSize,
            RecoveryModel};
}

}  // namespace orv
