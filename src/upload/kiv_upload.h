#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "kiv/config.h"
#include "model/start_param.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace kiv {
class ClientV2;
}

namespace orv {

// What a ranged read of an object's first byte tells of the whole object.
struct ObjectStat {
    bool exists = false;  // false also for an empty object: it has no byte to read
    int64_t size = 0;
    uint64_t crc64 = 0;  // 0 when the service did not say
};

// What one request to the bucket tells of the storage: it answers (an absent object included),
// it refuses the agent (credentials, access rights, bucket, certificate: trying again cannot
// help), or it cannot be reached or fails for now.
struct StorageProbe {
    enum Kind { Answered, Refused, Unreachable } kind = Unreachable;
    std::string cause;  // the service's status, code and message, or the transport's reason
};

// The agent's door to the object storage: uploads files, reads small text objects and appends
// to the answer object, each operation with its own retry loop. All operations of the process
// share one storage client (its connection pool and TLS sessions). A refused TLS certificate
// ends an operation at once (an Error with IsFinal()).
class KivUploader {
public:
    explicit KivUploader(const StartParam& param, Clock& clock = RealClock::Instance())
        : kivParam(param), clock_(clock) {}

    Error UploadWithRetry(const std::string& filePath);
    std::expected<std::string, Error> ReadFileContentWithRetry(const std::string& objectKey);
    Error AppendAgentResWithRetry(const std::string& text);
    // Size and CRC-64 of an object without reading its content: a missing or empty object has
    // exists false. Retried like the other reads.
    std::expected<ObjectStat, Error> StatObjectWithRetry(const std::string& objectKey);

    // One read of the object's first byte, its attempts and outcome as above.
    StorageProbe ProbeStorage(const std::string& objectKey);

    // Whether a read failed because the object is not there (ErrorKind::ObjectAbsent).
    static bool IsFileNotExist(const Error& err);

private:
    std::expected<std::shared_ptr<kiv::ClientV2>, Error> newClient() const;
    Error upload(const std::string& filePath);
    std::expected<std::string, Error> readFileContent(const std::string& objectKey);
    std::expected<ObjectStat, Error> statObject(const std::string& objectKey);
    Error uploadStringContent(const std::string& objectKey, const std::string& text);

    const StartParam& kivParam;
    Clock& clock_;
};

// Attempts of every uploader operation and the wait after each failed one.
inline constexpr int kUploadRetryTimes = 10;
inline constexpr std::chrono::seconds kUploadRetryWait{5};
inline constexpr int kKivMaxRetryCount = 10;
inline constexpr int64_t kUploadPartSize = 20971520;
inline constexpr const char* kAgentResponseFile = "agent_response.txt";

// The part size of a file of `size` bytes: kUploadPartSize while that makes at most 10000 parts;
// above, the smallest whole number of MiB that does.
int64_t UploadPartSizeFor(int64_t size);

// The transport settings of the agent's storage client: the defaults, with `KivCaFile` as the
// CA file. Certificate verification is always on.
kiv::TransportConfig StorageTransportConfig(const StartParam& param);

// The object key of a local file: the last element of its path (either separator counts).
std::string ObjectKeyOf(const std::string& filePath);

}  // namespace orv
