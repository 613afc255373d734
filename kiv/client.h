// The storage client: construction from an endpoint and options, and the operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/config.h"
#include "kiv/credential.h"
#include "kiv/mime.h"
#include "kiv/retry.h"
#include "kiv/sign_v4.h"
#include "kiv/transport.h"
#include "kiv/type.h"

namespace kiv {

class Client {
public:
    std::string scheme;
    std::string host;
    kiv::urlMode urlMode = urlModeDefault;
    std::string userAgent;
    std::shared_ptr<Credentials> credentials;
    std::shared_ptr<Signer> signer;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<ContentTypeRecognizer> recognizer;
    Config config;
    std::shared_ptr<retryer> retry;
    bool enableCRC = true;
    std::shared_ptr<Logger> logger;
    bool isCustomDomain = false;
    bool disableEncodingMeta = false;
    int64_t except100ContinueThreshold = DefaultExcept100ContinueThreshold;
    // The clock of every wait of this client (retry backoff, limiter pauses) and of signing.
    std::shared_ptr<Clock> clock = SystemClock();
    // Told of each attempt of each request; none by default.
    std::shared_ptr<AttemptObserver> attemptObserver;
};

using ClientOption = std::function<void(Client&)>;

ClientOption WithRegion(std::string region);
ClientOption WithCredentials(std::shared_ptr<Credentials> credentials);
// n >= 0 durations of 100 ms x 2^i; a negative n leaves the backoff list unchanged.
ClientOption WithMaxRetryCount(int n);
ClientOption WithTransportConfig(TransportConfig cfg);
ClientOption WithLogger(std::shared_ptr<Logger> logger);
ClientOption WithEnableCRC(bool enable);
ClientOption WithCustomDomain(bool custom);
ClientOption WithDisableEncodingMeta(bool disable);
ClientOption WithExcept100ContinueThreshold(int64_t threshold);
// Replaces the HTTP transport (tests, instrumentation).
ClientOption WithTransport(std::shared_ptr<Transport> transport);
// Tells the observer of every attempt of every request of the client.
ClientOption WithAttemptObserver(std::shared_ptr<AttemptObserver> observer);
// Replaces the clock and sleeper (tests).
ClientOption WithClock(std::shared_ptr<Clock> clock);

// The User-Agent text: "kiv-client-sdk/<version> (<os>/<arch>;<runtime>)".
std::string UserAgent();

// A new copy of the region table on every call.
std::map<std::string, std::string> SupportedRegion();

struct UploadFileInput;
struct UploadFileOutput;

class ClientV2 {
public:
    explicit ClientV2(Client c) : client_(std::move(c)) {}

    std::expected<PutObjectV2Output, Error> PutObjectV2(const Context& ctx, const PutObjectV2Input& in) const;
    std::expected<GetObjectV2Output, Error> GetObjectV2(const Context& ctx, const GetObjectV2Input& in) const;

    std::expected<CreateMultipartUploadV2Output, Error> CreateMultipartUploadV2(
        const Context& ctx, const CreateMultipartUploadV2Input& in) const;
    std::expected<UploadPartV2Output, Error> UploadPartV2(const Context& ctx, const UploadPartV2Input& in) const;
    std::expected<CompleteMultipartUploadV2Output, Error> CompleteMultipartUploadV2(
        const Context& ctx, const CompleteMultipartUploadV2Input& in) const;
    std::expected<AbortMultipartUploadOutput, Error> AbortMultipartUpload(const Context& ctx,
                                                                          const AbortMultipartUploadInput& in) const;

    // Resumable upload of a local file in parts (upload_file.h).
    std::expected<UploadFileOutput, Error> UploadFile(const Context& ctx, const UploadFileInput& in) const;

    const Client& GetClient() const { return client_; }

private:
    Client client_;
};

std::expected<std::shared_ptr<ClientV2>, Error> NewClientV2(const std::string& endpoint,
                                                            const std::vector<ClientOption>& options = {});

}  // namespace kiv
