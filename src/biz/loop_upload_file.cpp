#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "biz/scheduling.h"
#include "biz/shipping.h"
#include "model/backup_device.h"
#include "model/manifest_csv.h"
#include "platform/files.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {
constexpr auto kUploadPeriod = std::chrono::seconds(10);
constexpr auto kFileWaitPeriod = std::chrono::seconds(10);
// Waiting files whose sizes one watch reads together.
constexpr int64_t kSizeWatchBatch = 256;

bool skipPassWhenBusy(const Error& err) {
    // Another process holding the local database is no reason to stop: the next pass asks again.
    if (!LocalMetaDB::IsBusy(err)) return false;
    LogInfo("local meta db is busy, skip this upload pass, msg:" + err.Message());
    return true;
}
}  // namespace

Shipping::Shipping(const AgentHandles& handles, const Scheduling& scheduling, ControlChannel& control)
    : h_(handles), scheduling_(scheduling), control_(control) {}

Error Shipping::LoopUploadBackupFile() {
    for (;;) {
        // What a stop left behind in the bucket's manifest is mended before anything is appended
        // to the answer object, which must never name a set the manifest lacks.
        auto synced = runOncePerRun(bucketManifestChecked_, [this] { return syncBucketManifest(); });
        if (!synced) return synced.error();
        if (!*synced) {
            h_.clock.Sleep(kUploadPeriod);
            continue;
        }
        if (control_.receiveDBOpenCmdTime().load() <= 0) {
            if (Error err = control_.checkIsReceiveDBOpenCmd()) return err;
        }
        auto completed = runOncePerRun(lastUploadPassCompleted_, [this] { return control_.completeLastUploadPass(); });
        if (!completed) return completed.error();
        if (!*completed) {
            h_.clock.Sleep(kUploadPeriod);
            continue;
        }
        bool goOn = false;
        if (Error err = UploadNextBackupFile(&goOn)) {
            LogError("UploadNextBackupFile failed,msg:" + err.Message());
            return err;
        }
        // A backlog goes back to back: after an uploaded file, the next waiting set follows at once.
        if (goOn) continue;
        if (Error err = catchUpManifestWhenDue()) {
            LogError("UploadNextBackupFile failed,msg:" + err.Message());
            return err;
        }
        h_.clock.Sleep(kUploadPeriod);
    }
}

std::expected<bool, Error> Shipping::runOncePerRun(bool& done, const std::function<Error()>& step) {
    if (done) return true;
    Error err = step();
    if (err && skipPassWhenBusy(err)) return false;
    if (err) {
        LogError("complete last upload pass failed,msg:" + err.Message());
        return std::unexpected(err);
    }
    done = true;
    return true;
}

Error Shipping::syncBucketManifest() {
    auto last = h_.manifestDB.Get()->GetMaxManifestBackupFile();
    if (!last) return last.error();
    // Nothing marked uploaded here: nothing to complete, and the bucket's manifest (which may list
    // what an earlier local database knew) is left as it is.
    if (!last->has_value()) return Error();

    // A stop between marking a set uploaded and uploading the manifest leaves the bucket's manifest
    // behind the local table. Size and CRC-64 tell, without reading the object.
    auto local = StreamManifestCSV(uploadedRows(), [](std::string_view) { return true; });
    if (!local) return local.error();
    auto inBucket = h_.uploader.Get()->StatObjectWithRetry(kManifestFileName);
    if (!inBucket) return inBucket.error();
    // A service that gives no CRC cannot show the two equal.
    const bool same =
        inBucket->size == local->size && inBucket->crc64 == local->crc64 && (local->size == 0 || inBucket->crc64 != 0);
    if (same) {
        manifestSchedule_.CaughtUp(local->size);
        return Error();
    }
    LogInfo("manifest in bucket misses uploaded backup files, upload it again");
    return uploadManifest();
}

ManifestRowSource Shipping::uploadedRows() {
    return [db = h_.manifestDB.Get()](const ManifestRowSink& sink) { return db->ForEachUploadFile(sink); };
}

Error Shipping::uploadManifest() {
    const std::string manifestPath = BuildFilePath(h_.param.LocalBackupFileDir, kManifestFileName);
    auto written = createManifestFile(uploadedRows(), manifestPath);
    if (!written) return written.error();
    if (Error err = h_.uploader.Get()->UploadWithRetry(manifestPath)) return err;
    manifestSchedule_.CaughtUp(written->size);
    return Error();
}

std::chrono::minutes Shipping::manifestCatchUpInterval() {
    // The backup worker's interval: once the open command has arrived it is 5 minutes at most.
    int64_t minutes = scheduling_.getInterval();
    if (control_.receiveDBOpenCmdTime().load() > 0 && minutes > 5) minutes = 5;
    return std::chrono::minutes(std::max<int64_t>(1, minutes));
}

Error Shipping::catchUpManifestWhenDue() {
    if (!manifestSchedule_.CatchUpDue(h_.clock.Now(), manifestCatchUpInterval())) return Error();
    LogInfo("manifest catches up with the uploaded backup files");
    return uploadManifest();
}

Error Shipping::catchUpManifestBeforeAnswer() {
    if (!manifestSchedule_.Lagging()) return Error();
    LogInfo("manifest catches up with the uploaded backup files before the answer is written");
    return uploadManifest();
}

Error Shipping::UploadNextBackupFile(bool* goOn) {
    if (goOn) *goOn = false;
    for (;;) {
        auto next = h_.manifestDB.Get()->QueryNextUploadFile(control_.getUploadedLastBakDBNames());
        if (!next) return skipPassWhenBusy(next.error()) ? Error() : next.error();
        manifestSchedule_.SetsWaiting(next->has_value(), h_.clock.Now());
        if (!next->has_value()) return Error();
        auto passed = passOverUnuploadableSet(**next);
        if (!passed) return skipPassWhenBusy(passed.error()) ? Error() : passed.error();
        // A set passed over uploads nothing: the next one may still go in this pass.
        if (!*passed) return uploadBackupFile(**next, goOn);
    }
}

std::expected<bool, Error> Shipping::passOverUnuploadableSet(const BackupFile& file) {
    auto device = h_.manifestDB.Get()->QueryRecordedDevice(file.BackupSetId);
    if (!device) return std::unexpected(device.error());
    const bool striped = device->fileCount > 1;
    const std::string reason =
        striped ? fmt::format("striped over {} files, which cannot be uploaded and listed as one backup set",
                              device->fileCount)
                : NotAFileReason(device->deviceType,
                                 device->sourcePath.empty() ? file.PhysicalDeviceName : device->sourcePath);
    if (reason.empty()) return false;
    if (Error err = h_.manifestDB.Get()->UpdateSkipped(file.BackupSetId, reason)) return std::unexpected(err);
    const std::string which = fmt::format("backup set {} of database {} (type {}, file {})", file.BackupSetId,
                                          file.DatabaseName, file.BackupType, file.PhysicalDeviceName);
    if (file.BackupType == "L") {
        reportChainGapAt(file);
    } else if (striped) {
        LogError(
            fmt::format("refuse {}: {}; it is not uploaded nor listed in the manifest, the log chain goes on "
                        "from the last uploaded full backup",
                        which, reason));
    } else {
        LogConsoleInfo(
            fmt::format("warning: skip {}: {}, never a file on this host; it is not uploaded nor listed "
                        "in the manifest, the log chain goes on from the last uploaded full backup",
                        which, reason));
    }
    return true;
}

std::expected<std::optional<LogChainGap>, Error> Shipping::logChainGap(const std::string& dbName, int64_t upToSetId) {
    // Sets are uploaded and passed over in ascending set ID: a database's walker, once built from
    // its last full backup on, needs only the rows that came since it last looked.
    auto it = chainWalkers_.find(dbName);
    const bool fresh = it == chainWalkers_.end() || upToSetId < it->second.upToSetId;
    auto rows = fresh ? h_.manifestDB.Get()->QueryChainRows(dbName, upToSetId)
                      : h_.manifestDB.Get()->QueryChainRowsAfter(dbName, it->second.upToSetId, upToSetId);
    if (!rows) return std::unexpected(rows.error());
    if (fresh) it = chainWalkers_.insert_or_assign(dbName, ChainWalk{}).first;
    for (const ChainRow& row : *rows) it->second.walker.Add(row);
    it->second.upToSetId = std::max(it->second.upToSetId, upToSetId);
    return it->second.walker.Gap();
}

void Shipping::reportChainGapAt(const BackupFile& file) {
    auto gap = logChainGap(file.DatabaseName, file.BackupSetId);
    if (!gap) {
        LogError(
            fmt::format("check log chain of database {} failed, msg:{}", file.DatabaseName, gap.error().Message()));
        return;
    }
    // What breaks the chain: "<set> does not follow <set>: <why>".
    std::string breaks;
    if (*gap)
        breaks = fmt::format(
            "{} does not follow {}: {}", DescribeChainRow((*gap)->after),
            (*gap)->before ? DescribeChainRow(*(*gap)->before) : std::string("any uploaded backup set"), (*gap)->why);
    h_.state.ChainGap(file.DatabaseName, breaks);
    // A chain broken earlier was reported when it broke.
    if (!*gap || (*gap)->after.setId != file.BackupSetId) return;
    LogError(
        fmt::format("log chain of database {} is broken: {}; later log backups of {} cannot be restored and are not "
                    "reported as the last backup until a new full backup of {} is uploaded, which restarts the chain",
                    file.DatabaseName, breaks, file.DatabaseName, file.DatabaseName));
}

std::expected<std::optional<std::string>, Error> Shipping::waitForBackupFile(const BackupFile& file,
                                                                             const std::string& localPath) {
    const std::string fileName = GetFileName(file.PhysicalDeviceName);
    // Where the server wrote the file: another job's directory, when it is a path on this host.
    // Rows stored before the path was kept, and paths of another host's form, have none.
    auto recorded = h_.manifestDB.Get()->QuerySourcePath(file.BackupSetId);
    if (!recorded) {
        if (skipPassWhenBusy(recorded.error())) return std::nullopt;
        return std::unexpected(recorded.error());
    }
    // The backup directory first (operators copy files in), then the recorded path when it is a file.
    std::string path = localPath;
    auto locate = [&] {
        LocatedFile found = LocateBackupFile(localPath, *recorded);
        path = found.path;
        return found.check;
    };

    FileCheck check = locate();
    while (check.status == kFileStatusNotExist) {
        LogInfo("file not exist! wait ... file:" + fileName);
        // Sets keep arriving behind a missing file: the bucket's manifest still catches up.
        if (Error err = catchUpManifestWhenDue()) return std::unexpected(err);
        h_.clock.Sleep(kFileWaitPeriod);
        check = locate();
    }
    if (!check.message.empty()) return std::unexpected(Error(check.message));
    if (path != localPath) LogInfo("backup file is not in the backup directory, upload it from:" + path);
    if (!sizeWatch_.Settled(path)) {
        watchWaitingFiles(path);
        while (!sizeWatch_.Settled(path)) {
            LogInfo("file size changed! wait ... file:" + fileName);
            if (Error err = catchUpManifestWhenDue()) return std::unexpected(err);
            h_.clock.Sleep(kFileWaitPeriod);
            watchWaitingFiles(path);
        }
    }
    return path;
}

Error Shipping::uploadBackupFile(const BackupFile& file, bool* goOn) {
    const std::string fileName = GetFileName(file.PhysicalDeviceName);
    LogInfo("find backup file meta,start to upload file:" + fileName);
    const std::string localPath = BuildFilePath(h_.param.LocalBackupFileDir, fileName);
    auto waited = waitForBackupFile(file, localPath);
    if (!waited) return waited.error();
    if (!*waited) return Error();
    const std::string& path = **waited;

    const auto info = platform::StatFile(path);
    if (Error err = h_.uploader.Get()->UploadWithRetry(path)) {
        h_.state.UploadFailed(fmt::format("{}: {}", fileName, err.Message()));
        return err;
    }
    if (Error err = h_.manifestDB.Get()->UpdateUploadSuccess(file.BackupSetId)) return err;
    h_.state.UploadSucceeded(fileName);
    manifestSchedule_.FileUploaded(info ? static_cast<int64_t>(info->size) : 0, h_.clock.Now());
    if (file.BackupType == "L") reportChainGapAt(file);

    auto next = h_.manifestDB.Get()->QueryNextUploadFile(control_.getUploadedLastBakDBNames());
    const bool moreWaiting = !next || next->has_value();  // a busy table: assume the backlog goes on
    if (manifestSchedule_.UploadAfterFile(moreWaiting, h_.clock.Now(), manifestCatchUpInterval())) {
        if (Error err = uploadManifest()) return err;
    } else {
        LogInfo("manifest upload deferred, file:" + std::string(kManifestFileName));
    }
    if (control_.receiveDBOpenCmdTime().load() > 0) {
        if (Error err = control_.checkIsBackupFileTimeAfterOpenCmd(file)) return err;
    }
    // A file outside the backup directory belongs to the job that wrote it: it is never deleted.
    if (h_.param.IsRemoveBackupFileAfterUpload == 1 && path == localPath) removeUploadedBackupFile(path, fileName);
    if (goOn) *goOn = moreWaiting;
    return Error();
}

void Shipping::watchWaitingFiles(const std::string& current) {
    std::vector<std::string> paths{current};
    auto waiting = h_.manifestDB.Get()->QueryWaitingUploadFiles(control_.getUploadedLastBakDBNames(), kSizeWatchBatch);
    for (const BackupFile& f : waiting ? *waiting : std::vector<BackupFile>{}) {
        auto recorded = h_.manifestDB.Get()->QuerySourcePath(f.BackupSetId);
        if (!recorded) break;
        const LocatedFile found =
            LocateBackupFile(BuildFilePath(h_.param.LocalBackupFileDir, GetFileName(f.PhysicalDeviceName)), *recorded);
        if (found.check.message.empty() && found.path != current) paths.push_back(found.path);
    }
    sizeWatch_.Watch(paths, h_.clock);
}

void Shipping::removeUploadedBackupFile(const std::string& path, const std::string& fileName) {
    // Several sets may live in one file (a database listed twice, another job appending to it):
    // the file goes only with the last of them.
    auto waiting = h_.manifestDB.Get()->HasWaitingUploadOfFile(fileName);
    if (!waiting) {
        LogInfo("keep backup file, its sets waiting for upload cannot be read, file:" + fileName);
        return;
    }
    if (*waiting) {
        LogInfo("keep backup file, another backup set in it waits for upload, file:" + fileName);
        return;
    }
    RemoveFile(path);
}

std::expected<ManifestDigest, Error> Shipping::createManifestFile(const ManifestRowSource& rows,
                                                                  const std::string& path) {
    // The new content goes into a file beside the manifest, which then replaces it whole: a stop at
    // any point leaves either the old manifest or the new one, never a part of it.
    const std::string tmpPath = path + ".tmp";
    std::FILE* f = platform::OpenStream(tmpPath, "w");
    if (!f) {
        Error err(std::strerror(errno));
        LogInfo(fmt::format("无法创建或清空文件：{}, err:{}", path, WrapError(err).Detailed()));
        return std::unexpected(err);
    }
    auto discard = [&] { (void)platform::RemoveFile(tmpPath); };
    // The rows are formatted and written a piece at a time: the history is never held whole.
    Error writeErr;
    auto digest = StreamManifestCSV(rows, [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), f) == piece.size()) return true;
        writeErr = Error(std::strerror(errno));
        return false;
    });
    if (!digest) {
        const Error err = writeErr ? writeErr : digest.error();
        LogInfo(fmt::format("update manifest fail：{}, err:{}", path, WrapError(err).Detailed()));
        std::fclose(f);
        discard();
        return std::unexpected(err);
    }
    Error err = FlushToDisk(f);
    if (std::fclose(f) != 0 && !err) err = Error(std::strerror(errno));
    if (!err) {
        if (const std::string why = platform::RenameOver(tmpPath, path); !why.empty()) err = Error(why);
    }
    if (err) {
        LogError(fmt::format("update manifest fail：{}, err:{}", GetFileName(path), err.Message()));
        discard();
        return std::unexpected(err);
    }
    LogInfo("update manifest success：" + GetFileName(path));
    return *digest;
}

}  // namespace orv
