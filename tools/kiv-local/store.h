// On-disk object store: objects, their metadata and open multipart uploads.
//
// Layout under the data directory, per bucket:
//   <bucket>/objects/<enc-key>#meta.json    metadata of the current version
//   <bucket>/objects/<enc-key>#<gen>.data   bytes of the version named by the metadata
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

struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  uint64_t crc64 = 0;
  std::string etag;  // quoted
  int64_t lastModified = 0;  // seconds since the epoch
  std::string acl;
  HeaderList headers;  // stored headers returned on reads (Content-Type, X-Kiv-Meta-..., ...)
  std::string dataFile;  // file name inside the objects directory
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

// An object opened for reading; the descriptor stays valid after a concurrent replace.
struct OpenObject {
  ObjectMeta meta;
  int fd = -1;
  OpenObject() = default;
  OpenObject(const OpenObject&) = delete;
  OpenObject(OpenObject&& o) noexcept : meta(std::move(o.meta)), fd(o.fd) { o.fd = -1; }
  OpenObject& operator=(OpenObject&& o) noexcept;
  ~OpenObject();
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
  bool CommitPart(const std::string& bucket, const std::string& uploadId, const PartInfo& part,
                  TempFile& data);
  std::map<int, PartInfo> ListParts(const std::string& bucket, const std::string& uploadId);
  // Joins the listed parts (number and entity tag) into the object.
  CompleteError Complete(const std::string& bucket, const std::string& uploadId,
                         const std::vector<std::pair<int, std::string>>& parts,
                         ObjectMeta& result);
  bool Abort(const std::string& bucket, const std::string& uploadId);

  static std::string EncodeKey(const std::string& key);
  static bool ValidUploadId(const std::string& id);

 private:
  std::filesystem::path ObjectsDir(const std::string& bucket) const;
  std::filesystem::path UploadDir(const std::string& bucket, const std::string& id) const;
  std::optional<ObjectMeta> ReadMeta(const std::filesystem::path& metaPath);
  void DropLater(const std::string& bucket, const std::filesystem::path& file);

  std::filesystem::path root_;
  std::set<std::string> buckets_;
  std::mutex mu_;  // serialises version swaps and upload completion
};

std::string RandomHex(size_t bytes);
std::string EtagOfCrc(uint64_t crc);
// CRC-64 of A followed by B, from the CRCs of both and the length of B.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lenB);

}  // namespace kivlocal
