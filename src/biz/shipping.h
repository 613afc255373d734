// Shipping: the upload worker. It uploads the backup sets of the local table in ascending set ID,
// one file at a time, and keeps the bucket's manifest (the list of every uploaded set) level with
// the local table on the schedule of ManifestSchedule.
//
// A set waits while its file is missing or still growing; a set that can never be uploaded whole
// (not a file on this host, or striped over several files) is passed over for good. A log backup
// uploaded or passed over that breaks its database's log chain is logged once and recorded for the
// status. Once the open command is acknowledged, each uploaded set is handed to the control
// channel, which may report it as its database's last backup; sets of a reported database are no
// longer uploaded. An uploaded file in the backup directory is removed when the start parameters
// ask for it and no other waiting set lives in it.
//
// Threads: every operation and all the state here belong to the upload worker (tests call them
// with no worker running).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "biz/agent_handles.h"
#include "biz/control_channel.h"
#include "biz/log_chain.h"
#include "biz/manifest_schedule.h"
#include "model/backup_file.h"
#include "model/manifest_csv.h"
#include "utils/error.h"
#include "utils/size_watch.h"

namespace orv {

class Scheduling;

class Shipping : public ControlChannel::UploadSide {
public:
    // `scheduling` gives the log-backup interval that bounds the manifest's lag; `control` takes
    // each uploaded set and names the reported databases.
    Shipping(const AgentHandles& handles, const Scheduling& scheduling, ControlChannel& control);

    // The worker's loop; returns only with a failure.
    Error LoopUploadBackupFile();
    // Uploads the next waiting set, if any. `goOn` (when given) tells whether a file was uploaded
    // and another set waits: the loop then goes on at once instead of sleeping.
    Error UploadNextBackupFile(bool* goOn = nullptr);
    // Writes the rows as the manifest file at `path` (replacing it whole) and returns its size and
    // CRC-64.
    std::expected<ManifestDigest, Error> createManifestFile(const ManifestRowSource& rows, const std::string& path);
    // Once per run, before anything is appended to the answer object: the bucket's manifest is
    // brought level with the local table when a stop left it behind.
    Error syncBucketManifest();

private:
    // ControlChannel::UploadSide.
    Error catchUpManifestBeforeAnswer() override;
    std::expected<std::optional<LogChainGap>, Error> logChainGap(const std::string& dbName, int64_t upToSetId) override;

    // Deletes an uploaded backup file unless another set waiting for upload lives in it.
    void removeUploadedBackupFile(const std::string& path, const std::string& fileName);
    // Runs a step that each run makes once before its uploads, until it has succeeded (`done`);
    // false when the local table was busy and the pass is skipped.
    std::expected<bool, Error> runOncePerRun(bool& done, const std::function<Error()>& step);
    // Finds the set's file (in the backup directory at `localPath`, else where the server wrote
    // it) and waits while it is missing or still growing, the manifest catching up meanwhile. Its
    // path, or none when the local table was busy and the pass is skipped.
    std::expected<std::optional<std::string>, Error> waitForBackupFile(const BackupFile& file,
                                                                       const std::string& localPath);
    // Uploads the set's file, marks it uploaded and uploads the manifest when that is due.
    Error uploadBackupFile(const BackupFile& file, bool* goOn);
    // Watches the sizes of the file at `current` and of the files of the next waiting sets at once.
    void watchWaitingFiles(const std::string& current);
    // Every uploaded row of the local table, streamed.
    ManifestRowSource uploadedRows();
    // Writes the manifest file from the local table and uploads it.
    Error uploadManifest();
    // Uploads the manifest when the schedule says it must catch up now.
    Error catchUpManifestWhenDue();
    // The longest the bucket's manifest may lag while sets keep arriving.
    std::chrono::minutes manifestCatchUpInterval();
    // Passes over, for good, a set that can never be uploaded whole (not a file on this host, or
    // striped over several files); true when it did.
    std::expected<bool, Error> passOverUnuploadableSet(const BackupFile& file);
    // Logs the break of the log chain that this log backup set (just uploaded or passed over) makes.
    void reportChainGapAt(const BackupFile& file);

    AgentHandles h_;
    const Scheduling& scheduling_;
    ControlChannel& control_;
    bool bucketManifestChecked_ = false;
    bool lastUploadPassCompleted_ = false;
    ManifestSchedule manifestSchedule_;
    SizeWatch sizeWatch_;
    struct ChainWalk {
        int64_t upToSetId = 0;  // the rows up to this set ID are fed
        LogChainWalker walker;
    };
    std::map<std::string, ChainWalk> chainWalkers_;  // per database
};

}  // namespace orv
