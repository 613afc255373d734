#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// One backup set of the server's backup history together with the file it was written to.
// Every field but the set ID is text, in the form the server's values are given in:
// dates as 2025-04-02T14:44:05.123Z, log sequence numbers and the size as plain digits.
struct BackupFile {
    int64_t BackupSetId = 0;
    std::string DatabaseName;
    std::string BackupType;          // "D" full, "L" log
    std::string PhysicalDeviceName;  // full server path, or only the file name once stored locally
    std::string IsUpload;            // "N" / "Y"; empty when straight from the server
    std::string BackupStartDate;
    std::string BackupFinishDate;
    std::string FirstLsn;
    std::string LastLsn;
    std::string CheckpointLsn;
    std::string DatabaseBackupLsn;
    std::string BackupSize;
    std::string RecoveryModel;
    // The server's device type of the set's media (2 disk, 5 tape, 7 virtual device, 9 URL, ...)
    // as decimal text; empty when unknown. Kept apart from the 13 fields: neither the CSV nor the
    // log line carries it, and a record written as 13 values leaves it empty.
    std::string DeviceType{};

    // One line for the log naming every field.
    std::string ToString() const;
    // The 13 fields as texts, in declaration order; the set ID in decimal.
    std::vector<std::string> ToCSVStringArray() const;

    bool operator==(const BackupFile&) const = default;
};

}  // namespace orv
