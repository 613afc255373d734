/*
 * Carries out the agent's traffic with the object storage: file uploads, reads of small objects,
 * size checks and appends to a text object. The public retrying methods loop over private single
 * attempts, and each attempt gets the process-wide client from newClient. Library errors pass
 * through FromStorageError, whose result tells the loops whether to stop at once and the reads
 * whether the object is merely absent. ProbeStorage stands apart: it sends one request and sorts
 * the outcome itself.
 */
#include "upload/kiv_upload.h"

#include <mutex>

#include <fmt/format.h>

#include "kiv/client.h"
#include "kiv/credential.h"
#include "kiv/upload_file.h"
#include "kiv/util.h"
#include "platform/files.h"
#include "upload/console_progress.h"
#include "upload/rate_limit.h"
#include "upload/storage_attempts.h"
#include "upload/storage_error.h"
#include "upload/upload_listener.h"
#include "utils/in_flight.h"
#include "utils/log_util.h"
#include "utils/time_text.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

constexpr const char* kACL = "bucket-owner-read";
constexpr const char* kStorageClass = "STANDARD";

// The storage client of the process: built on first use and kept, so that every operation and
// attempt shares its connection pool and TLS session cache. It is built again only for other
// settings (tests run uploaders for several servers in one process).
struct SharedClient {
    // Guards both fields below, which must change together: settings describes the client that is
    // kept.
    std::mutex mu;
    std::string settings;
    std::shared_ptr<kiv::ClientV2> client;
};

SharedClient& processClient() {
    static SharedClient shared;
    return shared;
}

// The most of an object read whole into memory (the answer and command objects, the manifest).
constexpr int64_t kMaxObjectReadBytes = 64 << 20;

Error objectTooLarge(const std::string& objectKey) {
    return Error(
        fmt::format("object {} is larger than {} bytes, the most read into memory", objectKey, kMaxObjectReadBytes));
}

// One ranged GET of the object's first byte: its size and CRC without reading the object.
std::expected<kiv::GetObjectV2Output, kiv::Error> readFirstByte(const kiv::ClientV2& client, const std::string& bucket,
                                                                const std::string& objectKey) {
    kiv::GetObjectV2Input in;
    in.Bucket = bucket;
    in.Key = objectKey;
    // The range is inclusive, so this asks for one byte. The total size then comes in the
    // Content-Range header of the answer.
    in.Range = "bytes=0-0";
    return client.GetObjectV2(kiv::Context::Background(), in);
}

// The reads' retry loop: up to kUploadRetryTimes attempts, kUploadRetryWait apart; a final error
// (a refused certificate) ends it at once.
template <typename Attempt>
auto readWithRetry(Clock& clock, const std::string& operation, Attempt attempt) -> decltype(attempt()) {
    Error last;
    for (int i = 0; i < kUploadRetryTimes; ++i) {
        auto res = attempt();
        if (res) return res;
        last = res.error();
        // A missing object does not reach this point, since the attempts return it as a value
        // rather than an error.
        if (last.IsFinal()) break;
        LogInfo(fmt::format("read file failed, auto retry, retryTime:{}, err:{}", i, last.Message()));
        // The loop counts from 0 and the report from 1: after the first failure, i is 0 and the
        // next attempt is number 2. The last failure has no next attempt to report.
        if (i + 1 < kUploadRetryTimes)
            ProcessStorageAttempts().OperationRetry(operation, i + 2, kUploadRetryTimes, kUploadRetryWait);
        // The wait follows the last failed attempt too, so ten failures that are not final sleep
        // 50 seconds in all before the error is returned.
        clock.Sleep(kUploadRetryWait);
    }
    return std::unexpected(last);
}

}  // namespace

kiv::TransportConfig StorageTransportConfig(const StartParam& param) {
    kiv::TransportConfig cfg = kiv::DefaultTransportConfig();
    cfg.CAFile = param.KivCaFile;
    return cfg;
}

std::string ObjectKeyOf(const std::string& filePath) {
    // Both separators count on either platform: "C:\backup\a.bak" and "/backup/a.bak" both give
    // "a.bak". Files of the same name in different directories therefore share one key.
    const auto pos = filePath.find_last_of("/\\");
    return pos == std::string::npos ? filePath : filePath.substr(pos + 1);
}

int64_t UploadPartSizeFor(int64_t size) {
    constexpr int64_t kMiB = 1048576;
    if (size <= kUploadPartSize * kiv::MaxUploadPartNum) return kUploadPartSize;
    // Rounds up twice, first to bytes per part, then to whole MiB. For 300000000000 bytes, 10000
    // parts need 30000000 bytes each, which becomes 29 MiB or 30408704 bytes, making 9866 parts.
    // Rounding down instead could exceed the part limit.
    const int64_t perPart = size / kiv::MaxUploadPartNum + (size % kiv::MaxUploadPartNum != 0 ? 1 : 0);
    return (perPart + kMiB - 1) / kMiB * kMiB;
}

bool KivUploader::IsFileNotExist(const Error& err) { return err.Is(ErrorKind::ObjectAbsent); }

std::expected<std::shared_ptr<kiv::ClientV2>, Error> KivUploader::newClient() const {
    // Each setting that goes into the client is part of this key; a new one must be added here
    // too, or a change of it would keep the old client. The line feeds keep neighbouring values
    // from running together.
    const std::string settings = fmt::format("{}\n{}\n{}\n{}\n{}", kivParam.Endpoint, kivParam.Region, kivParam.AK,
                                             kivParam.SK, kivParam.KivCaFile);
    SharedClient& shared = processClient();
    // Held while the client is built, so that threads arriving together do not each build one.
    std::lock_guard lock(shared.mu);
    if (shared.client && shared.settings == settings) return shared.client;
    const kiv::TransportConfig transport = StorageTransportConfig(kivParam);
    // The observer pointer has an empty owner and so does not manage the object's lifetime: the
    // object behind ProcessStorageAttempts must outlive the client.
    auto client = kiv::NewClientV2(
        kivParam.Endpoint,
        {kiv::WithRegion(kivParam.Region), kiv::WithCredentials(kiv::NewStaticCredentials(kivParam.AK, kivParam.SK)),
         kiv::WithMaxRetryCount(kKivMaxRetryCount), kiv::WithTransportConfig(transport),
         kiv::WithAttemptObserver(
             std::shared_ptr<kiv::AttemptObserver>(std::shared_ptr<void>(), &ProcessStorageAttempts()))});
    if (!client) {
        LogInfo(fmt::format("kiv.NewClientV2 Error:{}", client.error().Text()));
        return std::unexpected(FromStorageError(client.error()));
    }
    // Stored only after a successful build, so a failure leaves the earlier client in place.
    // Callers still holding a replaced client keep it alive through their shared pointer.
    shared.settings = settings;
    shared.client = *client;
    return *client;
}

// Makes one attempt. An Error that tests false means success, which is what the empty return value
// at the end stands for.
Error KivUploader::upload(const std::string& filePath) {
    const std::string key = ObjectKeyOf(filePath);
    auto client = newClient();
    if (!client) return client.error();
    const std::string fileName = GetFileName(filePath);
    std::map<std::string, std::string> meta{{"taskId", kivParam.TaskId}, {"region", kivParam.Region}};
    LogInfo(fmt::format("Start Upload file:{}", fileName));

    kiv::UploadFileInput in;
    in.Bucket = kivParam.Bucket;
    in.Key = key;
    in.ACL = kACL;
    in.StorageClass = kStorageClass;
    in.Meta = std::move(meta);
    in.FilePath = filePath;
    // The library keeps to its 10000-part limit; a file beyond 10000 parts of the usual size gets
    // larger parts here. A resumed upload keeps the part size its checkpoint records.
    const auto info = platform::StatFile(filePath);
    // If the file cannot be examined, the usual part size is used and UploadFile is still called.
    in.PartSize = info ? UploadPartSizeFor(info->size) : kUploadPartSize;
    in.TaskNum = static_cast<int>(kivParam.UploadPartConcurrency);
    in.EnableCheckpoint = true;
    // Checkpoints live in the backup directory, also for a file read from where another job wrote
    // it: that directory is not the agent's to write into.
    if (!kivParam.LocalBackupFileDir.empty()) in.CheckpointFile = kivParam.LocalBackupFileDir;
    std::shared_ptr<ConsoleProgress> console;
    // Without a console logger the pointer stays null; the listener is then given a null console,
    // and Finish is skipped below.
    if (ProgressOutput* out = ConsoleProgressOutput()) console = std::make_shared<ConsoleProgress>(fileName, *out);
    // Declared in the function's own scope so that it lasts through the UploadFile call, during
    // which the listener uses its progress.
    InFlightWork work(WorkKind::Upload, "upload of " + fileName);
    in.DataTransferListener = std::make_shared<uploadListener>(fileName, console, work.Progress());
    if (kivParam.UploadRateMBLimit > 0) {
        // The limit is in MiB: 3 becomes 3145728 bytes. Zero or less leaves the upload without a
        // limiter.
        const int64_t bytes = kivParam.UploadRateMBLimit * 1048576;
        in.RateLimiter = std::make_shared<rateLimit>(bytes, bytes, bytes);
    }

    const auto start = clock_.Now();
    auto res = (*client)->UploadFile(kiv::Context::Background(), in);
    // The console line of this attempt ends before anything else is written about it.
    if (console) console->Finish();
    if (!res) {
        LogError("Upload file failed:" + res.error().Text() + ",file:" + fileName);
        return FromStorageError(res.error());
    }
    LogInfo(fmt::format("Upload success, file:{}, cost:{}", fileName, FormatDuration(clock_.Now() - start)));
    return {};
}

Error KivUploader::UploadWithRetry(const std::string& filePath) {
    Error last;
    for (int i = 0; i < kUploadRetryTimes; ++i) {
        last = upload(filePath);
        if (!last) return {};
        // A final error would come back on each attempt, so it is returned without the wait.
        if (last.IsFinal()) return last;
        LogInfo(fmt::format("Upload file failed, auto retry, file:{}, retryTime:{}", filePath, i));
        if (i + 1 < kUploadRetryTimes)
            ProcessStorageAttempts().OperationRetry("upload of " + ObjectKeyOf(filePath), i + 2, kUploadRetryTimes,
                                                    kUploadRetryWait);
        clock_.Sleep(kUploadRetryWait);
    }
    return last;
}

// Makes one read. A missing object gives an empty string, just as an empty one does, so callers
// cannot tell them apart; AppendAgentResWithRetry relies on this to create its object.
std::expected<std::string, Error> KivUploader::readFileContent(const std::string& objectKey) {
    auto client = newClient();
    if (!client) return std::unexpected(client.error());
    kiv::GetObjectV2Input in;
    in.Bucket = kivParam.Bucket;
    in.Key = objectKey;
    in.ResponseContentType = "application/json";
    in.ResponseContentEncoding = "deflate";
    auto res = (*client)->GetObjectV2(kiv::Context::Background(), in);
    if (!res) {
        Error err = FromStorageError(res.error());
        if (IsFileNotExist(err)) return std::string();
        LogInfo(fmt::format("readFileContent Error:{}, file:{}", err.Message(), objectKey));
        return std::unexpected(err);
    }
    // Closes the body on each return below, the size and read errors included.
    struct CloseOnExit {
        kiv::ReaderPtr body;
        ~CloseOnExit() {
            if (body) body->Close();
        }
    } closer{res->Content};
    if (!res->Content) return std::string();
    // The announced length rejects a large object before its body is read. The limit passed to
    // ReadAll covers a body that turns out longer than announced.
    if (res->Meta.ContentLength > kMaxObjectReadBytes) return std::unexpected(objectTooLarge(objectKey));
    auto body = kiv::ReadAll(*res->Content, static_cast<size_t>(kMaxObjectReadBytes));
    // Tested before the general error conversion, so that the message names the object and the
    // limit.
    if (!body && body.error().Is(kiv::BodyTooLarge())) return std::unexpected(objectTooLarge(objectKey));
    if (!body) {
        Error err = FromStorageError(body.error());
        if (IsFileNotExist(err)) return std::string();
        return std::unexpected(err);
    }
    return std::move(*body);
}

std::expected<std::string, Error> KivUploader::ReadFileContentWithRetry(const std::string& objectKey) {
    return readWithRetry(clock_, "read of " + objectKey, [&] { return readFileContent(objectKey); });
}

StorageProbe KivUploader::ProbeStorage(const std::string& objectKey) {
    auto client = newClient();
    // Without a client no request can be sent, and this counts as a refusal rather than a passing
    // failure.
    if (!client) return StorageProbe{StorageProbe::Refused, client.error().Message()};
    auto res = readFirstByte(**client, kivParam.Bucket, objectKey);
    if (res) {
        if (res->Content) res->Content->Close();
        return StorageProbe{StorageProbe::Answered, {}};
    }
    const kiv::Error& err = res.error();
    // An answer that the object is absent still proves that the endpoint, credentials and bucket
    // work, so the probe succeeds.
    if (IsObjectAbsent(err)) return StorageProbe{StorageProbe::Answered, {}};
    const std::string cause = StorageAttempts::CauseOf(err);
    LogInfo(fmt::format("storage check failed, endpoint:{}, bucket:{}, err:{}", kivParam.Endpoint, kivParam.Bucket,
                        err.Text()));
    // Comes before the tests by error type, so that a certificate failure is a refusal whatever
    // kind of error carries it.
    if (kiv::AsCertificateError(err)) return StorageProbe{StorageProbe::Refused, cause};
    if (const auto* se = err.As<kiv::KivServerError>()) {
        // By status, 503 and 429 give Unreachable, while 403 gives Refused.
        const int status = se->StatusCode();
        // Throttling and the service's own failures pass; a refusal of the request stays.
        if (status >= 500 || status == 408 || status == 429) return StorageProbe{StorageProbe::Unreachable, cause};
        return StorageProbe{StorageProbe::Refused, cause};
    }
    // A client-side error without a network cause arose before or apart from the connection, so it
    // counts as a refusal. One with a network cause falls through to Unreachable.
    if (const auto* ce = err.As<kiv::KivClientError>(); ce && !ce->Cause().As<kiv::NetworkError>())
        return StorageProbe{StorageProbe::Refused, cause};
    return StorageProbe{StorageProbe::Unreachable, cause};
}

std::expected<ObjectStat, Error> KivUploader::statObject(const std::string& objectKey) {
    auto client = newClient();
    if (!client) return std::unexpected(client.error());
    auto res = readFirstByte(**client, kivParam.Bucket, objectKey);
    if (!res) {
        Error err = FromStorageError(res.error());
        // Absence is returned as a value with exists false, which readWithRetry takes as success
        // and does not repeat.
        if (IsFileNotExist(err)) return ObjectStat{};
        LogInfo(fmt::format("statObject Error:{}, file:{}", err.Message(), objectKey));
        return std::unexpected(err);
    }
    // The content length here is that of the one-byte answer; it is replaced below by the total
    // from Content-Range.
    ObjectStat stat{true, res->Meta.ContentLength, res->Meta.HashCrc64ecma};
    if (res->Content) {
        // One byte is expected, so 16 is ample. The body is closed before the result is tested, so
        // a failed read closes it too.
        auto body = kiv::ReadAll(*res->Content, 16);
        res->Content->Close();
        if (!body) return std::unexpected(FromStorageError(body.error()));
    }
    // "bytes 0-0/<total>": the whole object's size.
    const std::string& range = res->ContentRange;
    const size_t slash = range.rfind('/');
    // "bytes 0-0/1234" gives 1234. A total of "*", which HTTP allows for an unknown size, is not
    // an integer and ends in an error instead of a false size.
    if (slash == std::string::npos || !IsInteger(range.substr(slash + 1)))
        return std::unexpected(Error(fmt::format("object {}: no size in Content-Range \"{}\"", objectKey, range)));
    stat.size = std::stoll(range.substr(slash + 1));
    return stat;
}

std::expected<ObjectStat, Error> KivUploader::StatObjectWithRetry(const std::string& objectKey) {
    return readWithRetry(clock_, "size check of " + objectKey, [&] { return statObject(objectKey); });
}

Error KivUploader::uploadStringContent(const std::string& objectKey, const std::string& text) {
    auto client = newClient();
    if (!client) return client.error();
    kiv::PutObjectV2Input in;
    in.Bucket = kivParam.Bucket;
    in.Key = objectKey;
    in.ACL = kACL;
    in.StorageClass = kStorageClass;
    in.Meta = {{"taskId", kivParam.TaskId}, {"region", kivParam.Region}};
    // The length is counted in bytes and must match what the reader below delivers.
    in.ContentLength = static_cast<int64_t>(text.size());
    in.Content = std::make_shared<kiv::StringReader>(text);
    auto res = (*client)->PutObjectV2(kiv::Context::Background(), in);
    if (!res) {
        LogError("upload string content failed, objectKey:" + objectKey);
        return FromStorageError(res.error());
    }
    return {};
}

Error KivUploader::AppendAgentResWithRetry(const std::string& text) {
    Error last;
    for (int i = 0; i < kUploadRetryTimes; ++i) {
        // The put replaces the whole object, so each round reads the current content again and
        // writes it back with the text added: "A" and "B" give "AB", and a missing object gives
        // just "B". The read has its own retry loop, so its failure ends the append at once;
        // writing without the old content would lose it.
        auto current = ReadFileContentWithRetry(kAgentResponseFile);
        if (!current) return current.error();
        last = uploadStringContent(kAgentResponseFile, *current + text);
        if (!last) return {};
        if (last.IsFinal()) return last;
        LogInfo(fmt::format("Upload file failed, auto retry, file:{}, retryTime:{}", kAgentResponseFile, i));
        if (i + 1 < kUploadRetryTimes)
            ProcessStorageAttempts().OperationRetry(std::string("append to ") + kAgentResponseFile, i + 2,
                                                    kUploadRetryTimes, kUploadRetryWait);
        clock_.Sleep(kUploadRetryWait);
    }
    return last;
}

}  // namespace orv
