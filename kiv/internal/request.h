// The request pipeline: a builder collects bucket, key, query and headers, builds and signs one
// request, sends it with the retry policy and checks the status; failures become the library's
// errors. Also the decoding of JSON response bodies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/retry.h"
#include "kiv/sign_v4.h"
#include "kiv/transport.h"
#include "kiv/type.h"

namespace kiv {

class Client;
class Crc64Digest;

// n durations: base, 2 x base, 4 x base, ...
std::vector<Duration> exponentialBackoff(int n, Duration base);

enum class retryAction { NoRetry = 0, Retry = 1 };

class classifier {
public:
    virtual ~classifier() = default;
    virtual retryAction Classify(const Error& err) const = 0;
};

// Retries server errors of status 500 or more and 429, and network failures of the transport.
class StatusCodeClassifier final : public classifier {
public:
    retryAction Classify(const Error& err) const override;
};
// Retries server errors of status 500 or more and 429 only.
class ServerErrorClassifier final : public classifier {
public:
    retryAction Classify(const Error& err) const override;
};
class NoRetryClassifier final : public classifier {
public:
    retryAction Classify(const Error&) const override { return retryAction::NoRetry; }
};

using RoundTripper = std::function<std::expected<Response, Error>(const Context&, Request&)>;
using RetryHook = std::function<Error(Request&)>;

struct Range {
    int64_t Start = 0;
    int64_t End = 0;
};

// Compares the digest with the response's "X-Kiv-Hash-Crc64ecma" header (when both exist).
Error CheckCrc64(const Response& resp, const Crc64Digest* digest);

// A server error carrying the response's URL, request ID, EC and request information.
Error NewServerErrorFromResponse(const Response& resp, std::string message, bool withStatus = true);

// Moves a seekable body back to its start before a retry; a body that cannot seek is left alone.
Error OnRetryFromStart(Request& req);

class requestBuilder {
public:
    // newBuilder: a builder for one operation on bucket and object key of a client.
    requestBuilder(const Client& client, std::string bucket, std::string object);

    std::shared_ptr<Signer> signer;
    std::string Scheme;
    std::string Host;
    std::string Bucket;
    std::string Object;
    urlMode URLMode = urlModeDefault;
    std::optional<int64_t> ContentLength;
    std::optional<kiv::Range> Range;
    std::map<std::string, std::vector<std::string>> Query;
    HeaderMap Header;
    std::shared_ptr<const retryer> Retry;
    RetryHook OnRetry;
    std::shared_ptr<const classifier> Classifier;
    bool IsCustomDomain = false;
    bool DisableEncodingMeta = false;

    requestBuilder& WithHeader(std::string_view name, const std::string& value);
    requestBuilder& WithQuery(const std::string& name, const std::string& value);
    requestBuilder& WithRetry(RetryHook hook, std::shared_ptr<const classifier> c);

    // Input records: their fields become query parameters and headers.
    requestBuilder& WithParams(const PutObjectBasicInput& in);
    requestBuilder& WithParams(const GetObjectV2Input& in);
    requestBuilder& WithParams(const CreateMultipartUploadV2Input& in);
    requestBuilder& WithParams(const UploadPartBasicInput& in);
    requestBuilder& WithParams(const CompleteMultipartUploadV2Input& in);
    requestBuilder& WithParams(const AbortMultipartUploadInput& in);

    kiv::Request Build(const std::string& method, ReaderPtr body) const;
    // Sends with retries; the response of the last attempt or its error.
    std::expected<Response, Error> Request(const Context& ctx, const std::string& method, ReaderPtr body,
                                           const RoundTripper& rt) const;

    const Client& client() const { return client_; }

private:
    const Client& client_;
};

// Round trippers of a client expecting `expected` (and the further accepted codes).
RoundTripper roundTripper(const Client& c, int expected, std::vector<int> accepted = {});
RoundTripper roundTripperWithSlowLog(const Client& c, int expected, std::vector<int> accepted = {});

// Sends through the client's transport and checks the status (roundTrip and checkError).
std::expected<Response, Error> roundTrip(const Client& c, const Context& ctx, Request& req, int expected,
                                         const std::vector<int>& accepted);
std::expected<Response, Error> checkError(std::expected<Response, Error> res, bool readBody, int expected,
                                          const std::vector<int>& accepted);

// Reads the whole body as JSON (the decoding errors of the pipeline); the caller closes the body.
std::expected<std::string, Error> readOutputBody(Response& resp);

}  // namespace kiv
