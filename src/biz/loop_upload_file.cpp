#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "model/backup_device.h"
#include "model/manifest_csv.h"
#include "platform/files.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {
constexpr auto kUploadPeriod = std::chrono::seconds(10);
constexpr auto kFileWaitPeriod = std::chrono::seconds(10);
}  // namespace

Error BackupTool::LoopUploadBackupFile() {
    for (;;) {
        if (receiveDBOpenCmdTime_.load() <= 0) {
            if (Error err = checkIsReceiveDBOpenCmd()) return err;
        }
        if (!lastUploadPassCompleted_) {
            Error err = completeLastUploadPass();
            if (err && LocalMetaDB::IsBusy(err)) {
                LogInfo("local meta db is busy, skip this upload pass, msg:" + err.Message());
                clock_.Sleep(kUploadPeriod);
                continue;
            }
            if (err) {
                LogError("complete last upload pass failed,msg:" + err.Message());
                return err;
            }
            lastUploadPassCompleted_ = true;
        }
        if (Error err = UploadNextBackupFile()) {
            LogError("UploadNextBackupFile failed,msg:" + err.Message());
            return err;
        }
        clock_.Sleep(kUploadPeriod);
    }
}

Error BackupTool::completeLastUploadPass() {
    auto uploaded = manifestDB_.Get()->QueryAllUploadFiles();
    if (!uploaded) return uploaded.error();
    // Nothing marked uploaded here: nothing to complete, and the bucket's manifest (which may list
    // what an earlier local database knew) is left as it is.
    if (uploaded->empty()) return Error();

    // A stop between marking a set uploaded and uploading the manifest leaves the bucket's manifest
    // behind the local table.
    auto inBucket = uploader_.Get()->ReadFileContentWithRetry(kManifestFileName);
    if (!inBucket) return inBucket.error();
    if (*inBucket != FormatManifestCSV(*uploaded)) {
        LogInfo("manifest in bucket misses uploaded backup files, upload it again");
        const std::string manifestPath = BuildFilePath(param_.LocalBackupFileDir, kManifestFileName);
        if (Error err = createManifestFile(*uploaded, manifestPath)) return err;
        if (Error err = uploader_.Get()->UploadWithRetry(manifestPath)) return err;
    }
    // A stop before the last-backup line was appended leaves a database unreported.
    if (receiveDBOpenCmdTime_.load() > 0) return reportLastUploadedBackups(*uploaded);
    return Error();
}

Error BackupTool::UploadNextBackupFile() {
    for (;;) {
        auto next = manifestDB_.Get()->QueryNextUploadFile(getUploadedLastBakDBNames());
        if (!next) {
            // Another process holding the local database is no reason to stop: the next pass asks again.
            if (LocalMetaDB::IsBusy(next.error())) {
                LogInfo("local meta db is busy, skip this upload pass, msg:" + next.error().Message());
                return Error();
            }
            return next.error();
        }
        if (!next->has_value()) return Error();
        auto passed = passOverUnuploadableSet(**next);
        if (!passed) {
            if (LocalMetaDB::IsBusy(passed.error())) {
                LogInfo("local meta db is busy, skip this upload pass, msg:" + passed.error().Message());
                return Error();
            }
            return passed.error();
        }
        // A set passed over uploads nothing: the next one may still go in this pass.
        if (!*passed) return uploadBackupFile(**next);
    }
}

std::expected<bool, Error> BackupTool::passOverUnuploadableSet(const BackupFile& file) {
    auto device = manifestDB_.Get()->QueryRecordedDevice(file.BackupSetId);
    if (!device) return std::unexpected(device.error());
    const bool striped = device->fileCount > 1;
    const std::string reason =
        striped ? fmt::format("striped over {} files, which cannot be uploaded and listed as one backup set",
                              device->fileCount)
                : NotAFileReason(device->deviceType,
                                 device->sourcePath.empty() ? file.PhysicalDeviceName : device->sourcePath);
    if (reason.empty()) return false;
    if (Error err = manifestDB_.Get()->UpdateSkipped(file.BackupSetId, reason)) return std::unexpected(err);
    const std::string which = fmt::format("backup set {} of database {} (type {}, file {})", file.BackupSetId,
                                          file.DatabaseName, file.BackupType, file.PhysicalDeviceName);
    if (file.BackupType == "L") {
        reportChainGapAt(file);
    } else if (striped) {
        LogError(fmt::format("refuse {}: {}; it is not uploaded nor listed in the manifest, the log chain goes on "
                             "from the last uploaded full backup",
                             which, reason));
    } else {
        LogConsoleInfo(fmt::format("warning: skip {}: {}, never a file on this host; it is not uploaded nor listed "
                                   "in the manifest, the log chain goes on from the last uploaded full backup",
                                   which, reason));
    }
    return true;
}

std::expected<std::optional<LogChainGap>, Error> BackupTool::logChainGap(const std::string& dbName,
                                                                         int64_t upToSetId) {
    auto rows = manifestDB_.Get()->QueryChainRows(dbName, upToSetId);
    if (!rows) return std::unexpected(rows.error());
    return FindLogChainGap(*rows);
}

void BackupTool::reportChainGapAt(const BackupFile& file) {
    auto gap = logChainGap(file.DatabaseName, file.BackupSetId);
    if (!gap) {
        LogError(fmt::format("check log chain of database {} failed, msg:{}", file.DatabaseName, gap.error().Message()));
        return;
    }
    // A chain broken earlier was reported when it broke.
    if (!*gap || (*gap)->after.setId != file.BackupSetId) return;
    const LogChainGap& g = **gap;
    LogError(fmt::format("log chain of database {} is broken: {} does not follow {}: {}; later log backups of {} cannot "
                         "be restored and are not reported as the last backup until a new full backup of {} is "
                         "uploaded, which restarts the chain",
                         file.DatabaseName, DescribeChainRow(g.after),
                         g.before ? DescribeChainRow(*g.before) : std::string("any uploaded backup set"), g.why,
                         file.DatabaseName, file.DatabaseName));
}

Error BackupTool::uploadBackupFile(const BackupFile& file) {
    const std::string fileName = GetFileName(file.PhysicalDeviceName);
    LogInfo("find backup file meta,start to upload file:" + fileName);
    const std::string localPath = BuildFilePath(param_.LocalBackupFileDir, fileName);

    // Where the server wrote the file: another job's directory, when it is a path on this host.
    // Rows stored before the path was kept, and paths of another host's form, have none.
    auto recorded = manifestDB_.Get()->QuerySourcePath(file.BackupSetId);
    if (!recorded) {
        if (LocalMetaDB::IsBusy(recorded.error())) {
            LogInfo("local meta db is busy, skip this upload pass, msg:" + recorded.error().Message());
            return Error();
        }
        return recorded.error();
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
        clock_.Sleep(kFileWaitPeriod);
        check = locate();
    }
    if (!check.message.empty()) return Error(check.message);
    if (path != localPath) LogInfo("backup file is not in the backup directory, upload it from:" + path);
    while (CheckFileSizeChanged(path, clock_).first) {
        LogInfo("file size changed! wait ... file:" + fileName);
        clock_.Sleep(kFileWaitPeriod);
    }

    if (Error err = uploader_.Get()->UploadWithRetry(path)) return err;
    if (Error err = manifestDB_.Get()->UpdateUploadSuccess(file.BackupSetId)) return err;
    if (file.BackupType == "L") reportChainGapAt(file);
    auto uploaded = manifestDB_.Get()->QueryAllUploadFiles();
    if (!uploaded) return uploaded.error();
    const std::string manifestPath = BuildFilePath(param_.LocalBackupFileDir, kManifestFileName);
    if (Error err = createManifestFile(*uploaded, manifestPath)) return err;
    if (Error err = uploader_.Get()->UploadWithRetry(manifestPath)) return err;
    if (receiveDBOpenCmdTime_.load() > 0) {
        if (Error err = checkIsBackupFileTimeAfterOpenCmd(file)) return err;
    }
    // A file outside the backup directory belongs to the job that wrote it: it is never deleted.
    if (param_.IsRemoveBackupFileAfterUpload == 1 && path == localPath) removeUploadedBackupFile(path, fileName);
    return Error();
}

void BackupTool::removeUploadedBackupFile(const std::string& path, const std::string& fileName) {
    // Several sets may live in one file (a database listed twice, another job appending to it):
    // the file goes only with the last of them.
    auto waiting = manifestDB_.Get()->HasWaitingUploadOfFile(fileName);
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

Error BackupTool::createManifestFile(const std::vector<BackupFile>& files, const std::string& path) {
    // The new content goes into a file beside the manifest, which then replaces it whole: a stop at
    // any point leaves either the old manifest or the new one, never a part of it.
    const std::string tmpPath = path + ".tmp";
    std::FILE* f = platform::OpenStream(tmpPath, "w");
    if (!f) {
        Error err(std::strerror(errno));
        LogInfo(fmt::format("无法创建或清空文件：{}, err:{}", path, WrapError(err).Detailed()));
        return err;
    }
    auto discard = [&] { (void)platform::RemoveFile(tmpPath); };
    const std::string text = FormatManifestCSV(files);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        Error err(std::strerror(errno));
        LogInfo(fmt::format("update manifest fail：{}, err:{}", path, WrapError(err).Detailed()));
        std::fclose(f);
        discard();
        return err;
    }
    Error err = FlushToDisk(f);
    if (std::fclose(f) != 0 && !err) err = Error(std::strerror(errno));
    if (!err) {
        if (const std::string why = platform::RenameOver(tmpPath, path); !why.empty()) err = Error(why);
    }
    if (err) {
        LogError(fmt::format("update manifest fail：{}, err:{}", GetFileName(path), err.Message()));
        discard();
        return err;
    }
    LogInfo("update manifest success：" + GetFileName(path));
    return Error();
}

}  // namespace orv
