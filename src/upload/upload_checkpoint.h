#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// An open multipart upload as its checkpoint file in the backup directory records it. The storage
// client writes these files while it uploads a backup file and removes them when the upload is
// complete; the agent's status and its bucket check read them only through this module.
struct UploadCheckpoint {
    std::string path;  // the checkpoint file
    std::string bucket;
    std::string key;
    std::string uploadId;  // empty before the upload was created
    std::string filePath;  // the backup file being uploaded
    int64_t fileSize = 0;
    int64_t bytesInFinishedParts = 0;
};

// The checkpoint of the upload of `filePath` to bucket/key when one lies in `backupDir`.
std::optional<UploadCheckpoint> FindUploadCheckpoint(const std::string& backupDir, const std::string& filePath,
                                                     const std::string& bucket, const std::string& key);

// Every checkpoint in `dir` of an upload to `bucket` that was created (has an upload ID), in the
// directory's order; unreadable files are left out.
std::vector<UploadCheckpoint> ListUploadCheckpoints(const std::string& dir, const std::string& bucket);

}  // namespace orv
