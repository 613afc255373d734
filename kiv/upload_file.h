// Resumable upload of one local file as one object: the file is cut into parts that a pool of
// worker threads sends as a multipart upload, and a checkpoint file beside the upload records the
// finished parts so that a later call with the same file, bucket and key sends only the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/client.h"
#include "kiv/type.h"

namespace kiv {

inline constexpr int64_t MaxUploadPartNum = 10000;
inline constexpr int MaxUploadTaskNum = 1000;
inline constexpr int DefaultTaskBufferSize = 100;

// Upload event codes.
enum UploadEventType {
    UploadEventCreateMultipartUploadSucceed = 1,
    UploadEventCreateMultipartUploadFailed = 2,
    UploadEventUploadPartSucceed = 3,
    UploadEventUploadPartFailed = 4,
    UploadEventUploadPartAborted = 5,
    UploadEventCompleteMultipartUploadSucceed = 6,
    UploadEventCompleteMultipartUploadFailed = 7,
};
inline constexpr int EventPartSucceed = UploadEventUploadPartSucceed;
inline constexpr int EventPartFailed = UploadEventUploadPartFailed;
inline constexpr int EventPartAborted = UploadEventUploadPartAborted;

// One part of the file as the checkpoint records it.
struct uploadPartInfo {
    const std::string* uploadID = nullptr;  // not written
    int PartNumber = 0;
    int64_t PartSize = 0;
    uint64_t Offset = 0;
    std::string ETag;
    uint64_t HashCrc64ecma = 0;
    bool IsCompleted = false;
};

struct fileInfo {
    int64_t LastModified = 0;  // whole seconds since 1970-01-01 UTC
    int64_t Size = 0;
};

// The in-memory checkpoint and the content of the checkpoint file.
struct uploadCheckpoint {
    std::string checkpointPath;  // not written
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    int64_t PartSize = 0;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    std::string EncodingType;
    std::string FilePath;
    fileInfo FileInfo;
    std::vector<uploadPartInfo> PartsInfo;

    // One line of compact JSON; nullopt when it cannot be encoded.
    std::optional<std::string> Marshal() const;
    // Fills the fields that the text names (keys matched without regard to case); false when the
    // text is not a JSON object.
    bool Unmarshal(const std::string& text);
    // Whether it describes an open upload of this very file.
    bool Valid(const std::string& bucket, const std::string& key, const std::string& filePath, int64_t size,
               int64_t lastModified) const;
    const std::string& GetCheckPointFilePath() const { return checkpointPath; }
};

struct UploadEvent {
    int Type = 0;
    Error Err;
    std::string Bucket;
    std::string Key;
    const std::string* UploadID = nullptr;
    const std::string* CheckpointFile = nullptr;
    const uploadPartInfo* UploadPartInfo = nullptr;
};

class UploadEventListener {
public:
    virtual ~UploadEventListener() = default;
    virtual void EventChange(const UploadEvent& event) = 0;
};

// The create fields (bucket, key, headers, access control, storage class, encryption, metadata)
// followed by the file and the upload settings.
struct UploadFileInput : CreateMultipartUploadV2Input {
    std::string FilePath;
    int64_t PartSize = 0;  // 0 means DefaultPartSize
    int TaskNum = 0;
    bool EnableCheckpoint = false;
    std::string CheckpointFile;
    int64_t TrafficLimit = 0;
    std::shared_ptr<kiv::DataTransferListener> DataTransferListener;
    std::shared_ptr<kiv::UploadEventListener> UploadEventListener;
    std::shared_ptr<kiv::RateLimiter> RateLimiter;
};

struct UploadFileOutput {
    RequestInfo Info;
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    std::string ETag;
    std::string Location;
    std::string VersionID;
    uint64_t HashCrc64ecma = 0;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    std::string EncodingType;
};

// The checkpoint tag of a bucket and key: MD5 of "bucket.key" in URL-safe Base64 with padding.
std::string checkpointPathMd5(const std::string& bucket, const std::string& key);
// Where the checkpoint of an upload lies (beside the file, in a directory, or the path itself).
std::string getUploadCheckpointFilePath(const std::string& checkpointFile, const std::string& filePath,
                                        const std::string& bucket, const std::string& key);
// The name ending of every checkpoint file.
inline constexpr std::string_view kUploadCheckpointSuffix = ".upload";
// Reads the checkpoint file at `path`; none when it is absent, unreadable or holds no JSON object.
// The uploader's resume, the agent's status and its bucket check all read checkpoints through it.
std::optional<uploadCheckpoint> readUploadCheckpoint(const std::string& path);
// The part layout of a file of `size` bytes; InvalidFilePartNum beyond 10000 parts.
std::expected<std::vector<uploadPartInfo>, Error> initUploadPartsInfo(int64_t size, int64_t partSize);
// The CRC-64 of the whole object from the CRCs of its parts in order (0 without parts).
uint64_t combineCRCInParts(const std::vector<uploadPartInfo>& parts);

// Uploads the file of `input` through `client` (see ClientV2::UploadFile).
std::expected<UploadFileOutput, Error> UploadFile(const ClientV2& client, const Context& ctx,
                                                  const UploadFileInput& input);

}  // namespace kiv
