/*
 * Fixes the two textual forms of a BackupFile, the labelled ToString line and the unlabelled
 * string array used for CSV. Both are checked against the one record that sample() builds, so a
 * field added, dropped or moved shows up in each form.
 */
#include "model/backup_file.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

BackupFile sample() {
    // Values bind to members by position, so this list must follow the order of declaration.
    // Nearly all are strings, and two swapped entries would still compile.
    return BackupFile{-42,
                      "db1",
                      "L",
                      "db1_20250402144405_LOG.trn",
                      "Y",
                      "2025-04-02T14:44:05.123Z",
                      "2025-04-02T14:44:06Z",
                      "41000000012300001",
                      "41000000012600001",
                      "41000000012300001",
                      "41000000009100037",
                      "75776",
                      "FULL"};
}

TEST(BackupFileTest, ToStringNamesEveryFieldInOrder) {
    EXPECT_EQ(sample().ToString(),
              "BackupSetId:-42, DatabaseName:db1, BackupType:L, PhysicalDeviceName:db1_20250402144405_LOG.trn, "
              "IsUpload:Y, BackupStartDate:2025-04-02T14:44:05.123Z, BackupFinishDate:2025-04-02T14:44:06Z, "
              "FirstLsn:41000000012300001, LastLsn:41000000012600001, CheckpointLsn:41000000012300001, "
              "DatabaseBackupLsn:41000000009100037, BackupSize:75776, RecoveryModel:FULL");
}

TEST(BackupFileTest, CSVStringArrayIsTheThirteenFieldsInOrder) {
    const std::vector<std::string> expected = {"-42",
                                               "db1",
                                               "L",
                                               "db1_20250402144405_LOG.trn",
                                               "Y",
                                               "2025-04-02T14:44:05.123Z",
                                               "2025-04-02T14:44:06Z",
                                               "41000000012300001",
                                               "41000000012600001",
                                               "41000000012300001",
                                               "41000000009100037",
                                               "75776",
                                               "FULL"};
    EXPECT_EQ(sample().ToCSVStringArray(), expected);

    // INT64_MAX would lose digits if the id went through a narrower integer or a double. The other
    // fields are left unset and still take their places, which keeps the array at thirteen
    // entries.
    BackupFile big;
    big.BackupSetId = INT64_MAX;
    EXPECT_EQ(big.ToCSVStringArray().front(), "9223372036854775807");
    EXPECT_EQ(big.ToCSVStringArray().size(), 13u);
}

}  // namespace
}  // namespace orv
