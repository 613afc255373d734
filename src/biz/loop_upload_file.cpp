#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "model/manifest_csv.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {
constexpr auto kUploadPeriod = std::chrono::seconds(10);
constexpr auto kFileWaitPeriod = std::chrono::seconds(10);
constexpr auto kFileSettleTime = std::chrono::seconds(2);
}  // namespace

Error BackupTool::LoopUploadBackupFile() {
    for (;;) {
        if (receiveDBOpenCmdTime_.load() <= 0) {
            if (Error err = checkIsReceiveDBOpenCmd()) return err;
        }
        if (Error err = UploadNextBackupFile()) {
            LogError("UploadNextBackupFile failed,msg:" + err.Message());
            return err;
        }
        clock_.Sleep(kUploadPeriod);
    }
}

Error BackupTool::UploadNextBackupFile() {
    auto next = manifestDB_.Get()->QueryNextUploadFile(getUploadedLastBakDBNames());
    if (!next) return next.error();
    if (!next->has_value()) return Error();
    const BackupFile& file = **next;

    const std::string fileName = GetFileName(file.PhysicalDeviceName);
    LogInfo("find backup file meta,start to upload file:" + fileName);
    const std::string path = BuildFilePath(param_.LocalBackupFileDir, fileName);

    FileCheck check = CheckFileValid(path);
    while (check.status == kFileStatusNotExist) {
        LogInfo("file not exist! wait ... file:" + fileName);
        clock_.Sleep(kFileWaitPeriod);
        check = CheckFileValid(path);
    }
    if (!check.message.empty()) return Error(check.message);
    // The size comparison watches the file for 2 seconds. A file nothing has written to for at
    // least that long has already shown the same, so only a file written within the last 2
    // seconds is watched.
    while (!FileQuietFor(path, kFileSettleTime, clock_) && CheckFileSizeChanged(path, clock_).first) {
        LogInfo("file size changed! wait ... file:" + fileName);
        clock_.Sleep(kFileWaitPeriod);
    }

    if (Error err = uploader_.Get()->UploadWithRetry(path)) return err;
    if (Error err = manifestDB_.Get()->UpdateUploadSuccess(file.BackupSetId)) return err;
    auto uploaded = manifestDB_.Get()->QueryAllUploadFiles();
    if (!uploaded) return uploaded.error();
    const std::string manifestPath = BuildFilePath(param_.LocalBackupFileDir, kManifestFileName);
    if (Error err = createManifestFile(*uploaded, manifestPath)) return err;
    if (Error err = uploader_.Get()->UploadWithRetry(manifestPath)) return err;
    if (receiveDBOpenCmdTime_.load() > 0) {
        if (Error err = checkIsBackupFileTimeAfterOpenCmd(file)) return err;
    }
    if (param_.IsRemoveBackupFileAfterUpload == 1) RemoveFile(path);
    return Error();
}

Error BackupTool::createManifestFile(const std::vector<BackupFile>& files, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        Error err = WrapError(Error(std::strerror(errno)));
        LogInfo(fmt::format("无法创建或清空文件：{}, err:{}", path, err.Detailed()));
        return err;
    }
    const std::string text = FormatManifestCSV(files);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        Error err = WrapError(Error(std::strerror(errno)));
        LogInfo(fmt::format("update manifest fail：{}, err:{}", path, err.Detailed()));
        std::fclose(f);
        return err;
    }
    const bool flushed = std::fflush(f) == 0;
    const int flushErr = errno;
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) {
        Error err(std::strerror(flushed ? errno : flushErr));
        LogError(fmt::format("update manifest fail：{}, err:{}", GetFileName(path), err.Message()));
        return err;
    }
    LogInfo("update manifest success：" + GetFileName(path));
    return Error();
}

}  // namespace orv
