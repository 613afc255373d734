#include "biz/bucket_verify.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kiv/client.h"
#include "kiv/crc.h"
#include "kiv/error.h"
#include "model/manifest_csv.h"
#include "storage/local_meta_db.h"
#include "platform/files.h"
#include "upload/kiv_upload.h"
#include "upload/rate_limit.h"
#include "upload/storage_error.h"
#include "upload/upload_checkpoint.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

// Requests are retried by the library a few times; a bucket that stays unreachable ends the run.
constexpr int kVerifyMaxRetryCount = 3;
constexpr size_t kCrcReadBlock = 1 << 20;

// A bucket that cannot be read at all ends the verify with this text.
struct BucketFailure {
    std::string text;
};

struct ObjectHead {
    bool exists = false;
    int64_t size = 0;
    uint64_t crc = 0;  // 0 when the service gave none
};

// The set IDs (first fields) of a manifest read piece by piece: only the record being read is
// held, never the whole text. A record ends at a line feed outside double quotes.
struct ManifestIdReader {
    std::set<int64_t> ids;
    bool readable = true;

    void Feed(std::string_view piece) {
        for (char c : piece) {
            record_ += c;
            if (c == '"') inQuotes_ = !inQuotes_;
            if (c == '\n' && !inQuotes_) take();
        }
    }
    void Finish() {
        if (!record_.empty()) take();
    }

private:
    void take() {
        auto records = ParseCSV(record_);
        record_.clear();
        if (!records) {
            readable = false;
            return;
        }
        for (const auto& rec : *records)
            if (!rec.empty() && IsInteger(rec[0])) ids.insert(std::stoll(rec[0]));
    }

    std::string record_;
    bool inQuotes_ = false;
};

// The size of an object and its stored CRC-64, from a read of its first byte.
std::expected<ObjectHead, BucketFailure> headOf(const kiv::ClientV2& client, const std::string& bucket,
                                                const std::string& key,
                                                const std::shared_ptr<kiv::RateLimiter>& limiter) {
    kiv::GetObjectV2Input in;
    in.Bucket = bucket;
    in.Key = key;
    in.Range = "bytes=0-0";
    in.RateLimiter = limiter;
    auto res = client.GetObjectV2(kiv::Context::Background(), in);
    if (!res) {
        const int status = StorageStatusOf(res.error());
        if (status == 404) return ObjectHead{};
        // An empty object has no first byte; it exists with size 0.
        if (status == 416) return ObjectHead{true, 0, 0};
        return std::unexpected(BucketFailure{fmt::format("cannot read object {}: {}", key, res.error().Text())});
    }
    ObjectHead head{true, res->Meta.ContentLength, res->Meta.HashCrc64ecma};
    if (res->Content) {
        auto body = kiv::ReadAll(*res->Content, 16);
        res->Content->Close();
        if (!body)
            return std::unexpected(BucketFailure{fmt::format("cannot read object {}: {}", key, body.error().Text())});
    }
    // "bytes 0-0/<total>"
    const std::string& range = res->ContentRange;
    if (const size_t slash = range.rfind('/'); slash != std::string::npos && IsInteger(range.substr(slash + 1)))
        head.size = std::stoll(range.substr(slash + 1));
    return head;
}

// The CRC-64 of a local file, read in blocks.
std::expected<uint64_t, Error> localCrc(const std::string& path) {
    std::FILE* f = platform::OpenStream(path, "r");
    if (!f) return std::unexpected(Error("cannot open " + path));
    std::vector<char> buf(kCrcReadBlock);
    uint64_t crc = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) crc = kiv::Crc64Update(crc, buf.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::unexpected(Error("cannot read " + path));
    return crc;
}

std::optional<int64_t> sizeOf(const std::string& path) {
    const auto info = platform::StatFile(path);
    if (!info || info->isDirectory) return std::nullopt;
    return info->size;
}

std::string idsText(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

}  // namespace

std::string FormatVerifyText(const VerifyReport& r) {
    std::string out;
    if (!r.differences.empty()) {
        size_t w[4] = {3, 6, 10, 5};
        for (const auto& d : r.differences) {
            w[0] = std::max(w[0], d.set.size());
            w[1] = std::max(w[1], d.name.size());
            w[2] = std::max(w[2], d.what.size());
            w[3] = std::max(w[3], d.local.size());
        }
        out += fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {}\n", "set", w[0], "object", w[1], "difference", w[2],
                           "local", w[3], "bucket");
        for (const auto& d : r.differences)
            out += fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {}\n", d.set, w[0], d.name, w[1], d.what, w[2], d.local,
                               w[3], d.bucket);
    }
    for (const auto& u : r.openUploads)
        out += fmt::format("open multipart upload: {} (file {}), upload id {}, checkpoint written {} s ago: {}{}\n",
                           u.key, u.file, u.uploadId, u.ageSeconds, u.state, u.action.empty() ? "" : ", " + u.action);
    out += fmt::format(
        "checked {} objects ({} with CRC-64), {} open uploads: {}\n", r.objectsChecked, r.crcChecked,
        r.openUploads.size(),
        r.differences.empty() ? std::string("nothing differs") : fmt::format("{} differences", r.differences.size()));
    return out;
}

namespace {

// One run of Verify: the bucket compared with the local table, step by step. A step that cannot
// read what it must compare returns the reason, which ends the run.
class Verifier {
public:
    Verifier(const StartParam& param, const kiv::ClientV2& client, std::shared_ptr<kiv::RateLimiter> limiter,
             const MetaSnapshot& snap)
        : param_(param), client_(client), limiter_(std::move(limiter)) {
        for (const auto& row : snap.rows) {
            if (row.file.IsUpload == "Y") {
                uploadedByKey_[row.file.PhysicalDeviceName].push_back(&row);
                uploaded_.push_back(row.file);
            } else {
                waitingByKey_[row.file.PhysicalDeviceName].push_back(&row);
            }
        }
    }

    using Failure = std::optional<std::string>;

    // Each uploaded set's object: present, and of the local file's size and CRC-64 while the file
    // is still here.
    Failure CheckObjects() {
        for (const auto& [key, rows] : uploadedByKey_) {
            std::vector<int64_t> ids;
            for (const auto* r : rows) ids.push_back(r->file.BackupSetId);
            const std::string setText = idsText(ids);
            auto head = headOf(client_, param_.Bucket, key, limiter_);
            if (!head) return head.error().text;
            ++report_.objectsChecked;
            const LocatedFile found =
                LocateBackupFile(BuildFilePath(param_.LocalBackupFileDir, key), rows.front()->sourcePath);
            const std::string& localPath = found.path;
            const auto localSize = found.check.message.empty() ? sizeOf(localPath) : std::nullopt;
            const std::string localText = localSize ? fmt::format("{} bytes", *localSize) : std::string("file gone");
            if (!head->exists) {
                report_.differences.push_back({setText, key, "object missing", localText, "none"});
                continue;
            }
            // Without the local file only presence is checked: the size the server records for a set
            // is that of the data before compression, not of the file.
            if (!localSize) continue;
            if (*localSize != head->size) {
                report_.differences.push_back(
                    {setText, key, "size differs", localText, fmt::format("{} bytes", head->size)});
                continue;
            }
            if (head->crc == 0) continue;
            auto crc = localCrc(localPath);
            if (!crc) return crc.error().Message();
            ++report_.crcChecked;
            if (*crc != head->crc)
                report_.differences.push_back(
                    {setText, key, "crc differs", fmt::format("crc64 {}", *crc), fmt::format("crc64 {}", head->crc)});
        }
        return std::nullopt;
    }

    // The manifest object lists exactly the uploaded sets. Size and CRC-64 show it equal without
    // reading it; only a manifest that differs is read, as a stream, to name the sets.
    Failure CheckManifest() {
        auto expected = StreamManifestCSV(RowsOf(uploaded_), [](std::string_view) { return true; });
        if (!expected) return expected.error().Message();
        auto head = headOf(client_, param_.Bucket, kManifestFileName, limiter_);
        if (!head) return head.error().text;
        ++report_.objectsChecked;
        const bool same =
            head->exists && head->size == expected->size && head->crc != 0 && head->crc == expected->crc64;
        if (!head->exists) {
            if (!uploaded_.empty())
                report_.differences.push_back({"-", kManifestFileName, "object missing",
                                               fmt::format("{} uploaded sets", uploaded_.size()), "none"});
            return std::nullopt;
        }
        if (same) return std::nullopt;
        ManifestIdReader listedIds;
        if (Failure failed = readManifestIds(listedIds)) return failed;
        if (!nameManifestDifferences(listedIds.ids))
            report_.differences.push_back({"-", kManifestFileName, "manifest differs",
                                           fmt::format("{} bytes", expected->size),
                                           listedIds.readable ? fmt::format("{} bytes, other fields", head->size)
                                                              : std::string("unreadable CSV")});
        return std::nullopt;
    }

    // Multipart uploads that checkpoints in the backup directory record as open; those of a file
    // uploaded or gone are stale, and aborted when asked.
    void CheckOpenUploads() {
        const auto now = std::chrono::system_clock::now();
        for (const UploadCheckpoint& cp : ListUploadCheckpoints(param_.LocalBackupFileDir, param_.Bucket)) {
            OpenUpload u;
            u.key = cp.key;
            u.file = cp.filePath;
            u.uploadId = cp.uploadId;
            const auto written = platform::StatFile(cp.path);
            u.ageSeconds = written ? std::chrono::duration_cast<std::chrono::seconds>(
                                         now - std::chrono::system_clock::from_time_t(written->mtimeSeconds))
                                         .count()
                                   : 0;
            const bool isUploaded = uploadedByKey_.contains(cp.key) && !waitingByKey_.contains(cp.key);
            const bool fileGone = !sizeOf(cp.filePath);
            u.state = isUploaded ? "file uploaded" : fileGone ? "file gone" : "in progress";
            if (isUploaded || fileGone) {
                report_.differences.push_back(
                    {"-", cp.key, "stale upload", u.state, "upload " + cp.uploadId + " open"});
                if (param_.AbortStaleUploads) u.action = abortUpload(cp);
            }
            report_.openUploads.push_back(std::move(u));
        }
    }

    const VerifyReport& Report() const { return report_; }

private:
    // Reads the bucket's manifest as a stream and collects the set IDs it lists.
    Failure readManifestIds(ManifestIdReader& listedIds) {
        kiv::GetObjectV2Input in;
        in.Bucket = param_.Bucket;
        in.Key = kManifestFileName;
        in.RateLimiter = limiter_;
        auto res = client_.GetObjectV2(kiv::Context::Background(), in);
        if (!res) return fmt::format("cannot read object {}: {}", kManifestFileName, res.error().Text());
        if (res->Content) {
            std::vector<char> buf(kCrcReadBlock);
            for (;;) {
                auto n = res->Content->Read(buf.data(), buf.size());
                if (!n) {
                    res->Content->Close();
                    return fmt::format("cannot read object {}: {}", kManifestFileName, n.error().Text());
                }
                if (*n == 0) break;
                listedIds.Feed(std::string_view(buf.data(), *n));
            }
            res->Content->Close();
        }
        listedIds.Finish();
        return std::nullopt;
    }

    // The sets uploaded but not listed, and listed but not uploaded; false when there are none.
    bool nameManifestDifferences(const std::set<int64_t>& listed) {
        std::set<int64_t> local;
        for (const auto& f : uploaded_) local.insert(f.BackupSetId);
        bool named = false;
        for (int64_t id : local) {
            if (!listed.contains(id)) {
                report_.differences.push_back(
                    {std::to_string(id), kManifestFileName, "not in manifest", "uploaded", "not listed"});
                named = true;
            }
        }
        for (int64_t id : listed) {
            if (!local.contains(id)) {
                report_.differences.push_back(
                    {std::to_string(id), kManifestFileName, "listed in manifest", "not uploaded", "listed"});
                named = true;
            }
        }
        return named;
    }

    // Aborts a stale upload; what was done, for the report.
    std::string abortUpload(const UploadCheckpoint& cp) {
        kiv::AbortMultipartUploadInput in;
        in.Bucket = param_.Bucket;
        in.Key = cp.key;
        in.UploadID = cp.uploadId;
        auto res = client_.AbortMultipartUpload(kiv::Context::Background(), in);
        if (res || StorageStatusOf(res.error()) == 404) {
            // The checkpoint names an upload that no longer exists: it goes too.
            (void)platform::RemoveFile(cp.path);
            return res ? "aborted" : "already gone";
        }
        return "abort failed: " + res.error().Text();
    }

    const StartParam& param_;
    const kiv::ClientV2& client_;
    std::shared_ptr<kiv::RateLimiter> limiter_;
    VerifyReport report_;
    // Sets per object key; several sets may share one file.
    std::map<std::string, std::vector<const MetaSnapshot::Row*>> uploadedByKey_, waitingByKey_;
    std::vector<BackupFile> uploaded_;
};

}  // namespace

int RunVerify(const StartParam& param) {
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "Verify failed: %s\n", text.c_str());
        return kVerifyFailed;
    };
    auto snap = ReadMetaSnapshot(kLocalMetaDBFile);
    if (!snap) return fail(snap.error().Message());
    auto created = kiv::NewClientV2(
        param.Endpoint,
        {kiv::WithRegion(param.Region), kiv::WithCredentials(kiv::NewStaticCredentials(param.AK, param.SK)),
         kiv::WithMaxRetryCount(kVerifyMaxRetryCount), kiv::WithTransportConfig(StorageTransportConfig(param))});
    if (!created) return fail("cannot reach the storage service: " + created.error().Text());
    std::shared_ptr<kiv::RateLimiter> limiter;
    if (param.UploadRateMBLimit > 0) {
        const int64_t bytes = param.UploadRateMBLimit * 1048576;
        limiter = std::make_shared<rateLimit>(bytes, bytes, bytes);
    }

    Verifier verifier(param, **created, limiter, *snap);
    if (auto failed = verifier.CheckObjects()) return fail(*failed);
    if (auto failed = verifier.CheckManifest()) return fail(*failed);
    verifier.CheckOpenUploads();

    const std::string text = FormatVerifyText(verifier.Report());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return verifier.Report().ExitCode();
}

}  // namespace orv
