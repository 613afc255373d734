/*
 * Loads the manifest in the backup directory into the local database. The file is read and parsed
 * whole, and the batch goes to insertToLocalDB only after every record has converted and its
 * database name has passed, so one bad record stops the load before anything is inserted.
 */
#include <filesystem>

#include <fmt/format.h>

#include "biz/harvest.h"
#include "model/db_name.h"
#include "model/manifest_csv.h"
#include "platform/files.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {
constexpr const char* kManifestMissing = "文件不存在, filePath:orv_backup_meta.csv";
constexpr const char* kManifestUnreadable = "文件读取失败, filePath:orv_backup_meta.csv";
}  // namespace

std::expected<BackupFile, Error> Harvest::buildTask(const CSVRecord& record) { return BackupFileFromCSVRecord(record); }

Error Harvest::FetchFromManifestFile() {
    const std::string path = BuildFilePath(h_.param.LocalBackupFileDir, kManifestFileName);
    std::error_code ec;
    // With an error_code, status reports failure without throwing; only a missing file ends here,
    // other failures go on to the read.
    if (std::filesystem::status(platform::PathFromUtf8(path), ec).type() == std::filesystem::file_type::not_found)
        return Error(kManifestMissing);
    auto content = ReadFileBytes(path);
    if (!content) {
        LogError("Error opening manifest file:" + content.error().Message());
        return Error(kManifestUnreadable);
    }
    auto records = ParseCSV(*content);
    // Broken CSV returns the same error as a failed read, but logs no cause.
    if (!records) return Error(kManifestUnreadable);
    LogInfo(fmt::format("read meta record:{}", records->size()));
    std::vector<BackupFile> files;
    files.reserve(records->size());
    for (const CSVRecord& record : *records) {
        auto file = buildTask(record);
        if (!file) return file.error();
        // The database name goes into the answer object's lines when its last backup is reported.
        if (const std::string reason = DBNameUnfitForAnswerObject(file->DatabaseName); !reason.empty()) {
            const std::string msg = DBNameRefusal(file->DatabaseName, reason);
            LogError(msg);
            return Error(msg);
        }
        files.push_back(std::move(*file));
    }
    // A manifest without records still gets here, with an empty list.
    return insertToLocalDB(files);
}

}  // namespace orv
