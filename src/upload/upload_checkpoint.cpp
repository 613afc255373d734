/*
 * Reads the storage client's checkpoint files and copies the fields the agent needs into its own
 * type, through fromKiv for both the single lookup and the listing.
 */
#include "upload/upload_checkpoint.h"

#include "kiv/upload_file.h"
#include "platform/files.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

UploadCheckpoint fromKiv(const kiv::uploadCheckpoint& cp) {
    UploadCheckpoint out;
    out.path = cp.GetCheckPointFilePath();
    out.bucket = cp.Bucket;
    out.key = cp.Key;
    out.uploadId = cp.UploadID;
    out.filePath = cp.FilePath;
    out.fileSize = cp.FileInfo.Size;
    // Only completed parts count, so bytes sent for a part still under way are not included.
    for (const auto& part : cp.PartsInfo)
        if (part.IsCompleted) out.bytesInFinishedParts += part.PartSize;
    return out;
}

}  // namespace

std::optional<UploadCheckpoint> FindUploadCheckpoint(const std::string& backupDir, const std::string& filePath,
                                                     const std::string& bucket, const std::string& key) {
    // The path is derived from all four values, so they must match those the upload was started
    // with. Unlike the listing, this also returns a checkpoint that has no upload ID yet.
    auto cp = kiv::readUploadCheckpoint(kiv::getUploadCheckpointFilePath(backupDir, filePath, bucket, key));
    if (!cp) return std::nullopt;
    return fromKiv(*cp);
}

std::vector<UploadCheckpoint> ListUploadCheckpoints(const std::string& dir, const std::string& bucket) {
    std::vector<UploadCheckpoint> out;
    auto entries = platform::ListDirectory(dir);
    // A directory that cannot be read gives an empty list, just like one without checkpoints.
    if (!entries) return out;
    for (const platform::DirEntry& entry : *entries) {
        if (entry.isDirectory || !entry.name.ends_with(kiv::kUploadCheckpointSuffix)) continue;
        auto cp = kiv::readUploadCheckpoint(BuildFilePath(dir, entry.name));
        if (!cp || cp->UploadID.empty() || cp->Bucket != bucket) continue;
        out.push_back(fromKiv(*cp));
    }
    return out;
}

}  // namespace orv
