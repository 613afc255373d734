// Error values of the storage client: one small polymorphic family behind a value handle.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

// Headers keyed by canonical name (see CanonicalHeaderKey), each with its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Request information that every response (and every server error) carries.
struct RequestInfo {
    std::string RequestID;  // X-Kiv-Request-Id
    std::string ID2;        // X-Kiv-Id-2
    int StatusCode = 0;
    std::string EcCode;  // X-Kiv-Ec
    HeaderMap Header;
};

// Base of every error kind. Text() is the error's full text.
class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    virtual std::string Text() const = 0;
};

// A value handle over one error; copies share the same immutable error object.
class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

    std::string Text() const { return e_ ? e_->Text() : std::string(); }
    explicit operator bool() const { return static_cast<bool>(e_); }
    const ErrorBase* Get() const { return e_.get(); }
    // Identity: true when both handles refer to the same error object (pre-built errors).
    bool Is(const Error& other) const { return e_ && e_ == other.e_; }

    template <class T>
    const T* As() const {
        return dynamic_cast<const T*>(e_.get());
    }

private:
    std::shared_ptr<const ErrorBase> e_;
};

template <class T, class... Args>
Error MakeError(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error made from a message alone; its text is the message.
class PlainError : public ErrorBase {
public:
    explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
    std::string Text() const override { return msg_; }

private:
    std::string msg_;
};
Error NewError(std::string msg);

// A failure of the HTTP client while connecting, sending or receiving (a libcurl code).
class NetworkError : public ErrorBase {
public:
    NetworkError(int curlCode, std::string msg, bool timeout)
        : code_(curlCode), msg_(std::move(msg)), timeout_(timeout) {}
    std::string Text() const override { return msg_; }
    int CurlCode() const { return code_; }
    bool Timeout() const { return timeout_; }

private:
    int code_;
    std::string msg_;
    bool timeout_;
};

// The endpoint's TLS certificate was refused (untrusted, expired, another host's) or the CA file
// cannot be used. Retrying cannot help: the request retry loop stops at once.
class CertificateError final : public NetworkError {
public:
    CertificateError(int curlCode, std::string msg, std::string host)
        : NetworkError(curlCode, std::move(msg), false), host_(std::move(host)) {}
    // The endpoint's host (and port) as the request named it.
    const std::string& Host() const { return host_; }

private:
    std::string host_;
};

// Whether the error, or the cause of a client error, is a CertificateError.
const CertificateError* AsCertificateError(const Error& err);

// The failure of a cancelled or expired context.
class ContextError : public ErrorBase {
public:
    explicit ContextError(bool deadline) : deadline_(deadline) {}
    std::string Text() const override { return deadline_ ? "context deadline exceeded" : "context canceled"; }
    bool DeadlineExceeded() const { return deadline_; }

private:
    bool deadline_;
};

// The common part of the library's request errors.
struct KivError {
    std::string Message;
    std::string RequestUrl;
    std::string EcCode;
    std::string ReqID;
    std::string Text() const;
};

class KivClientError : public ErrorBase {
public:
    KivClientError(KivError base, Error cause) : base_(std::move(base)), cause_(std::move(cause)) {}
    std::string Text() const override { return base_.Text(); }
    const KivError& Base() const { return base_; }
    const std::string& Message() const { return base_.Message; }
    const Error& Cause() const { return cause_; }

private:
    KivError base_;
    Error cause_;
};

Error NewClientError(std::string message, Error cause = {}, std::string requestUrl = {});

class KivServerError : public ErrorBase {
public:
    KivServerError(KivError base, RequestInfo info, std::string code, std::string hostID, std::string resource,
                   std::string ec)
        : base_(std::move(base)),
          info_(std::move(info)),
          code_(std::move(code)),
          hostID_(std::move(hostID)),
          resource_(std::move(resource)),
          ec_(std::move(ec)) {}
    std::string Text() const override { return base_.Text(); }
    const KivError& Base() const { return base_; }
    const std::string& Message() const { return base_.Message; }
    const RequestInfo& Info() const { return info_; }
    int StatusCode() const { return info_.StatusCode; }
    const std::string& Code() const { return code_; }
    const std::string& HostID() const { return hostID_; }
    const std::string& Resource() const { return resource_; }
    const std::string& EC() const { return ec_; }

private:
    KivError base_;
    RequestInfo info_;
    std::string code_, hostID_, resource_, ec_;
};

// The service's JSON error body: keys "Code", "Message", "RequestId", "HostId", "Resource", "EC".
struct ServiceError {
    int StatusCode = 0;  // never read from JSON
    std::string Code, Message, RequestID, HostID, Resource, EC;
};

// Decodes a JSON error body; false when the bytes are not a JSON object of that shape.
bool DecodeServiceError(const std::string& body, ServiceError& out);

class UnexpectedStatusCodeError : public ErrorBase {
public:
    UnexpectedStatusCodeError(int status, std::vector<int> expected, std::string requestID, std::string body,
                              std::optional<ServiceError> decoded)
        : status_(status),
          expected_(std::move(expected)),
          requestID_(std::move(requestID)),
          body_(std::move(body)),
          decoded_(std::move(decoded)) {}
    std::string Text() const override;
    int StatusCode() const { return status_; }
    const std::vector<int>& ExpectedCodes() const { return expected_; }
    const std::optional<ServiceError>& Decoded() const { return decoded_; }

private:
    int status_;
    std::vector<int> expected_;
    std::string requestID_;
    std::string body_;
    std::optional<ServiceError> decoded_;
};

// Pre-built client errors (each a KivClientError with no cause).
const Error& InvalidPartNumber();
const Error& InvalidUploadID();
const Error& InvalidBucketNameLength();
const Error& InvalidBucketNameCharacter();
const Error& InvalidBucketNameStartingOrEnding();
const Error& InvalidObjectNameLength();
const Error& InvalidACL();
const Error& InvalidStorageClass();
const Error& InvalidSSECAlgorithm();
const Error& InvalidPartSize();
const Error& InvalidSrcFilePath();
const Error& InvalidFilePartNum();
const Error& InvalidMarshal();
const Error& InvalidCheckpointFilePath();
const Error& CrcCheckFail();
const Error& InvalidS3Endpoint();
const Error& NotSupportSeek();
const Error& BodyTooLarge();
const Error& InvalidCompleteAllPartsLength();
const Error& InvalidPartsLength();

}  // namespace kiv
