// Public types of the storage client: clock and cancellation context, byte readers, transfer
// listener and rate limiter, logger, and the input and output records of the operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/error.h"
#include "platform/clock.h"

namespace kiv {

using Duration = std::chrono::nanoseconds;
// Wall-clock time; the default-constructed value is the "zero time" (not sent, not set).
using Time = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------------------------
// Every wait of the library goes through the one clock interface (platform/clock.h): Now() is
// wall-clock time (signing, log stamps), SteadyNow() monotonic time (deadlines, durations).
using platform::Clock;
using platform::SystemClock;

// Cancellation context with an optional deadline (measured on the context's clock).
class Context {
public:
    Context();  // background: never cancelled, no deadline, the system clock
    static Context Background() { return Context(); }
    Context WithClock(std::shared_ptr<Clock> clock) const;
    Context WithDeadline(Clock::SteadyPoint deadline) const;
    Context WithTimeout(Duration d) const;
    // A child context and the function that cancels it (and every context derived from it).
    std::pair<Context, std::function<void()>> WithCancel() const;

    std::optional<Clock::SteadyPoint> Deadline() const;
    // Empty while usable; a ContextError once cancelled or past the deadline.
    Error Err() const;
    bool Done() const { return static_cast<bool>(Err()); }
    Clock& GetClock() const;

private:
    struct State {
        std::shared_ptr<const State> parent;
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::optional<Clock::SteadyPoint> deadline;
        std::shared_ptr<Clock> clock;
    };
    explicit Context(std::shared_ptr<const State> s) : s_(std::move(s)) {}
    std::shared_ptr<const State> s_;
};

// ---------------------------------------------------------------------------------------------
// Byte readers. A request body streams from one; a response body is one.
enum class Whence { Start = 0, Current = 1, End = 2 };

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to n bytes into buf; 0 (for n > 0) means the end of data.
    virtual std::expected<size_t, Error> Read(char* buf, size_t n) = 0;
    virtual bool CanSeek() const { return false; }
    // Moves the position; returns the new position from the start. Fails with NotSupportSeek by
    // default.
    virtual std::expected<int64_t, Error> Seek(int64_t offset, Whence whence);
    // The remaining length when it can be told, else -1.
    virtual int64_t Length() const { return -1; }
    // True for a reader over an open file that belongs to the caller.
    virtual bool IsFile() const { return false; }
    virtual void Close() {}
};
using ReaderPtr = std::shared_ptr<Reader>;

// Reads the rest of a reader into a string; more than `limit` bytes fail with BodyTooLarge().
std::expected<std::string, Error> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// ---------------------------------------------------------------------------------------------
// Transfer progress and pacing.
enum class DataTransferType { TransferStarted = 1, TransferProgress = 2, TransferSucceeded = 3, TransferFailed = 4 };

struct DataTransferStatus {
    int64_t TotalBytes = 0;
    int64_t ConsumedBytes = 0;
    int64_t RWOnceBytes = 0;
    DataTransferType Type = DataTransferType::TransferStarted;
    int RetryCount = 0;
};

class DataTransferListener {
public:
    virtual ~DataTransferListener() = default;
    virtual void DataTransferStatusChange(const DataTransferStatus& status) = 0;
};

class RateLimiter {
public:
    virtual ~RateLimiter() = default;
    // Whether `want` bytes may be moved now; when not, how long to wait before asking again.
    virtual std::pair<bool, Duration> Acquire(int64_t want) = 0;
    // The most bytes one grant covers (a token bucket's capacity), or 0 when unknown. A paced body
    // is never read in larger pieces, so that a grant is never counted for more than it gave.
    virtual int64_t Burst() const { return 0; }
};

// ---------------------------------------------------------------------------------------------
// Logger given to a client. The library calls Debug, Info and Warn.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void Debug(std::string_view msg) = 0;
    virtual void Info(std::string_view msg) = 0;
    virtual void Warn(std::string_view msg) = 0;
    virtual void Error(std::string_view msg) = 0;
    virtual void Fatal(std::string_view msg) = 0;
};

// ---------------------------------------------------------------------------------------------
// Enumerations sent as text.
using ACLType = std::string;
using StorageClassType = std::string;
using DocType = std::string;

// ---------------------------------------------------------------------------------------------
// Single-object operations.
struct PutObjectBasicInput {
    std::string Bucket;
    std::string Key;
    int64_t ContentLength = 0;
    std::string ContentMD5;
    std::string ContentSHA256;
    std::string CacheControl;
    std::string ContentDisposition;
    std::string ContentEncoding;
    std::string ContentLanguage;
    std::string ContentType;
    Time Expires{};
    ACLType ACL;
    std::string GrantFullControl;
    std::string GrantRead;
    std::string GrantReadAcp;
    std::string GrantWriteAcp;
    std::string Callback;
    std::string CallbackVar;
    std::string WebsiteRedirectLocation;
    StorageClassType StorageClass;
    std::string SSECAlgorithm;
    std::string SSECKey;
    std::string SSECKeyMD5;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
    int64_t TrafficLimit = 0;
    bool ForbidOverwrite = false;
    std::string IfMatch;
    std::string Tagging;
    int64_t ObjectExpires = 0;
    std::map<std::string, std::string> Meta;
    std::shared_ptr<kiv::DataTransferListener> DataTransferListener;
    std::shared_ptr<kiv::RateLimiter> RateLimiter;
};

struct PutObjectV2Input : PutObjectBasicInput {
    ReaderPtr Content;
};

struct PutObjectV2Output {
    RequestInfo Info;
    std::string ETag;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    std::string VersionID;
    std::string CallbackResult;
    uint64_t HashCrc64ecma = 0;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
};

struct GetObjectV2Input {
    std::string Bucket;
    std::string Key;
    std::string VersionID;
    std::string IfMatch;
    Time IfModifiedSince{};
    std::string IfNoneMatch;
    Time IfUnmodifiedSince{};
    std::string SSECAlgorithm;
    std::string SSECKey;
    std::string SSECKeyMD5;
    int64_t TrafficLimit = 0;
    std::string ResponseCacheControl;
    std::string ResponseContentDisposition;
    std::string ResponseContentEncoding;
    std::string ResponseContentLanguage;
    std::string ResponseContentType;
    Time ResponseExpires{};
    std::string Process;
    std::string SaveBucket;
    std::string SaveObject;
    int DocPage = 0;
    DocType SrcType;
    DocType DstType;
    int64_t RangeStart = 0;
    int64_t RangeEnd = 0;
    std::string Range;
    std::shared_ptr<kiv::DataTransferListener> DataTransferListener;
    std::shared_ptr<kiv::RateLimiter> RateLimiter;
};

struct RestoreParam {
    Time RequestDate{};
    int ExpiryDays = 0;
    std::string Tier;
};

struct RestoreStatus {
    bool OngoingRequest = false;
    Time ExpiryDate{};
};

struct RestoreInfo {
    RestoreStatus Status;
    std::optional<RestoreParam> Param;
};

struct ObjectMetaV2 {
    std::string ETag;
    Time LastModified{};
    bool DeleteMarker = false;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    std::string VersionID;
    std::string WebsiteRedirectLocation;
    std::string ObjectType;
    uint64_t HashCrc64ecma = 0;
    std::string StorageClass;
    std::map<std::string, std::string> Meta;
    int64_t ContentLength = 0;
    std::string ContentType;
    std::string CacheControl;
    std::string ContentDisposition;
    std::string ContentEncoding;
    std::string ContentLanguage;
    Time Expires{};
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
    std::string ReplicationStatus;
    std::optional<kiv::RestoreInfo> RestoreInfo;
    bool IsDirectory = false;
    std::string Expiration;
    int64_t TaggingCount = 0;
};

struct GetObjectBasicOutput {
    RequestInfo Info;
    std::string ContentRange;
    ObjectMetaV2 Meta;
};

struct GetObjectV2Output : GetObjectBasicOutput {
    ReaderPtr Content;  // read to the end, then Close()
};

// ---------------------------------------------------------------------------------------------
// Multipart operations.
struct CreateMultipartUploadV2Input {
    std::string Bucket;
    std::string Key;
    std::string EncodingType;
    std::string CacheControl;
    std::string ContentDisposition;
    std::string ContentEncoding;
    std::string ContentLanguage;
    std::string ContentType;
    Time Expires{};
    ACLType ACL;
    std::string GrantFullControl;
    std::string GrantRead;
    std::string GrantReadAcp;
    std::string GrantWriteAcp;
    std::string WebsiteRedirectLocation;
    StorageClassType StorageClass;
    std::string SSECAlgorithm;
    std::string SSECKey;
    std::string SSECKeyMD5;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
    bool ForbidOverwrite = false;
    std::string Tagging;
    int64_t ObjectExpires = 0;
    std::map<std::string, std::string> Meta;
};

struct CreateMultipartUploadV2Output {
    RequestInfo Info;
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    std::string EncodingType;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
};

struct UploadPartBasicInput {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
    int PartNumber = 0;
    std::string ContentMD5;
    std::string SSECAlgorithm;
    std::string SSECKey;
    std::string SSECKeyMD5;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
    int64_t TrafficLimit = 0;
    std::shared_ptr<kiv::DataTransferListener> DataTransferListener;
    std::shared_ptr<kiv::RateLimiter> RateLimiter;
};

struct UploadPartV2Input : UploadPartBasicInput {
    ReaderPtr Content;
    int64_t ContentLength = 0;
};

struct UploadPartV2Output {
    RequestInfo Info;
    int PartNumber = 0;
    std::string ETag;
    std::string SSECAlgorithm;
    std::string SSECKeyMD5;
    uint64_t HashCrc64ecma = 0;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
};

struct UploadedPartV2 {
    int PartNumber = 0;
    std::string ETag;
    Time LastModified{};
    int64_t Size = 0;
};

struct CompleteMultipartUploadV2Input {
    std::string Bucket;
    std::string Key;
    bool CompleteAll = false;
    std::string UploadID;
    std::string Callback;
    std::string CallbackVar;
    bool ForbidOverwrite = false;
    std::vector<UploadedPartV2> Parts;
};

struct CompleteMultipartUploadV2Output {
    RequestInfo Info;
    std::string Bucket;
    std::string Key;
    std::string ETag;
    std::string Location;
    std::vector<UploadedPartV2> CompletedParts;
    std::string VersionID;
    uint64_t HashCrc64ecma = 0;
    std::string CallbackResult;
    std::string ServerSideEncryption;
    std::string ServerSideEncryptionKeyID;
};

struct AbortMultipartUploadInput {
    std::string Bucket;
    std::string Key;
    std::string UploadID;
};

struct AbortMultipartUploadOutput {
    RequestInfo Info;
};

}  // namespace kiv
