// On-disk object store: objects, their metadata and open multipart uploads.
//
// Layout under the data directory, per bucket:
//   <bucket>/objects/<enc-key>#meta.json    metadata of the current version
//   <bucket>/objects/<enc-key>#<gen>.data   bytes of the version named by the metadata (a single write)
//   <bucket>/objects/<enc-key>#<gen>.parts/ part-<n>.data files of a completed multipart upload,
//                                           read one after another in the order the metadata lists
//   <bucket>/uploads/<upload-id>/upload.json, part-<n>.data, part-<n>.json
//   <bucket>/tmp/                           bodies being received
// A version is made visible by renaming its metadata file over the previous one, so a
// reader always sees a complete object and a replaced object is swapped in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kivlocal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One file of a multipart object, inside its .parts directory.
struct ObjectPiece {
    std::string file;
    uint64_t size = 0;
    uint64_t crc64 = 0;
};

struct ObjectMeta {
    std::string key;
    uint64_t size = 0;
    uint64_t crc64 = 0;
    std::string etag;          // quoted
    int64_t lastModified = 0;  // seconds since the epoch
    std::string acl;
    HeaderList headers;               // stored headers returned on reads (Content-Type, X-Kiv-Meta-..., ...)
    std::string dataFile;             // file (or, for pieces, directory) name inside the objects directory
    std::vector<ObjectPiece> pieces;  // empty: the bytes are the data file itself
};

struct PartInfo {
    int number = 0;
    uint64_t size = 0;
    uint64_t crc64 = 0;
    std::string etag;
};

struct UploadInfo {
    std::string key;
    std::string acl;
    HeaderList headers;
};

// A file receiving a body; removed on destruction unless committed.
class TempFile {
public:
    TempFile() = default;
    TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept { *this = std::move(o); }
    TempFile& operator=(TempFile&& o) noexcept;
    ~TempFile();
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the descriptor; the file stays until Release or destruction.
    bool Close();
    void Release() { path_.clear(); }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// An object opened for reading: one descriptor per data file, all opened at once, so that the
// whole version stays readable after a concurrent replace or delete.
struct OpenObject {
    struct Span {
        int fd = -1;
        uint64_t offset = 0;  // where the file's bytes start within the object
        uint64_t size = 0;
    };
    // The file holding the object's byte at `pos` (< size) and the offset within that file.
    struct At {
        int fd;
        uint64_t fileOffset;
        uint64_t left;  // bytes from there to the end of that file
    };

    ObjectMeta meta;
    std::vector<Span> spans;
    OpenObject() = default;
    OpenObject(const OpenObject&) = delete;
    OpenObject(OpenObject&& o) noexcept : meta(std::move(o.meta)), spans(std::move(o.spans)) { o.spans.clear(); }
    OpenObject& operator=(OpenObject&& o) noexcept;
    ~OpenObject();
    At Locate(uint64_t pos) const;
};

enum class CompleteError { None, NoSuchUpload, InvalidPart, InvalidPartOrder, EntityTooSmall, NoParts, Io };

class Store {
public:
    Store(std::filesystem::path root, std::set<std::string> buckets);
    // Creates the bucket directories and clears leftovers of interrupted writes.
    bool Init(std::string& err);

    bool HasBucket(const std::string& bucket) const { return buckets_.count(bucket) != 0; }

    std::optional<TempFile> NewTempFile(const std::string& bucket);

    // Makes the temp file the new version of the key.
    bool CommitObject(const std::string& bucket, ObjectMeta meta, TempFile& data);
    std::optional<OpenObject> Open(const std::string& bucket, const std::string& key);
    bool Exists(const std::string& bucket, const std::string& key);
    void Delete(const std::string& bucket, const std::string& key);

    std::optional<std::string> CreateUpload(const std::string& bucket, const UploadInfo& info);
    std::optional<UploadInfo> GetUpload(const std::string& bucket, const std::string& uploadId);
    // False when the upload vanished (aborted or completed meanwhile) or on a disk error.
    bool CommitPart(const std::string& bucket, const std::string& uploadId, const PartInfo& part, TempFile& data);
    std::map<int, PartInfo> ListParts(const std::string& bucket, const std::string& uploadId);
    // Makes the listed parts (number and entity tag) the object; their files are kept, not copied.
    CompleteError Complete(const std::string& bucket, const std::string& uploadId,
                           const std::vector<std::pair<int, std::string>>& parts, ObjectMeta& result);
    bool Abort(const std::string& bucket, const std::string& uploadId);

    static std::string EncodeKey(const std::string& key);
    static bool ValidUploadId(const std::string& id);

private:
    std::filesystem::path ObjectsDir(const std::string& bucket) const;
    std::filesystem::path UploadDir(const std::string& bucket, const std::string& id) const;
    std::optional<ObjectMeta> ReadMeta(const std::filesystem::path& metaPath);
    void DropLater(const std::string& bucket, const std::filesystem::path& file);
    // Writes the metadata of a version whose data is already in place, and drops the previous one.
    bool Publish(const std::string& bucket, const ObjectMeta& meta);

    std::filesystem::path root_;
    std::set<std::string> buckets_;
    std::mutex mu_;  // serialises version swaps and upload completion
};

std::string RandomHex(size_t bytes);
std::string EtagOfCrc(uint64_t crc);
// CRC-64 of A followed by B, from the CRCs of both and the length of B (logarithmic in lenB).
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lenB);

}  // namespace kivlocal
