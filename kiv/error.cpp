/*
 * Builds the client's error values, renders their text and decodes the service's JSON error body.
 * Errors are immutable objects behind shared handles, so callers tell them apart by type through
 * As or, for the pre-built ones, by object identity through Is. A client error may wrap a cause,
 * which its own text leaves out; code that needs the cause has to ask for it.
 */
#include "kiv/error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kiv {

std::string KivError::Text() const {
    return fmt::format("kiv: request error:  Message={}, RequestID={}, EC={}", Message, ReqID, EcCode);
}

Error NewError(std::string msg) { return MakeError<PlainError>(std::move(msg)); }

// Looks at the error itself and then one level down, at the direct cause of a client error; deeper
// nesting is not searched. An empty error or cause gives null. The pointer refers into the shared
// error object, so it is valid only while some handle keeps that object alive.
const CertificateError* AsCertificateError(const Error& err) {
    if (const auto* c = err.As<CertificateError>()) return c;
    if (const auto* ce = err.As<KivClientError>()) return ce->Cause().As<CertificateError>();
    return nullptr;
}

// Leaves ReqID and EcCode empty, so the text shows "RequestID=, EC=" with nothing after the equals
// signs.
Error NewClientError(std::string message, Error cause, std::string requestUrl) {
    KivError base;
    base.Message = std::move(message);
    base.RequestUrl = std::move(requestUrl);
    return MakeError<KivClientError>(std::move(base), std::move(cause));
}

// Parses with exceptions turned off, so malformed or empty input gives false instead of a throw.
// Fields are collected in a local value and moved to out at the end, which leaves out untouched on
// failure. On success out is replaced whole, so its StatusCode becomes 0 and the caller must set
// it afterwards.
bool DecodeServiceError(const std::string& body, ServiceError& out) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    ServiceError e;
    struct Field {
        const char* key;
        std::string* dst;
    } fields[] = {{"Code", &e.Code},     {"Message", &e.Message},   {"RequestId", &e.RequestID},
                  {"HostId", &e.HostID}, {"Resource", &e.Resource}, {"EC", &e.EC}};
    for (auto& f : fields) {
        auto it = j.find(f.key);
        // A missing or null key leaves its field empty, but another non-string type rejects the
        // whole body: {"Code":"A","EC":null} decodes, while {"Code":5} does not.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return false;
        *f.dst = it->get<std::string>();
    }
    out = std::move(e);
    return true;
}

std::string UnexpectedStatusCodeError::Text() const {
    // Codes are separated by spaces: 200 and 206 give "[200 206]", and an empty list gives "[]".
    std::string codes = "[";
    for (size_t i = 0; i < expected_.size(); ++i) {
        if (i) codes += ' ';
        codes += std::to_string(expected_[i]);
    }
    codes += ']';
    if (!body_.empty()) {
        return fmt::format(
            "kiv: unexpected status code error: StatusCode={}, ExpectedCodes={}, RequestID={}, "
            "ResponseErr:{}",
            status_, codes, requestID_, body_);
    }
    return fmt::format("kiv: unexpected status code error: StatusCode={}, ExpectedCodes={}, RequestID={}", status_,
                       codes, requestID_);
}

// Each generated function holds one static error, created on first use, with thread-safe
// initialization. Returning the same object each time is what lets Error::Is recognise it; a new
// error with the same message would not match.
#define KIV_PREBUILT(name, msg)                     \
    const Error& name() {                           \
        static const Error e = NewClientError(msg); \
        return e;                                   \
    }

KIV_PREBUILT(InvalidPartNumber, "input part number is invalid. ")
KIV_PREBUILT(InvalidUploadID, "input upload id is invalid. ")
KIV_PREBUILT(InvalidBucketNameLength, "invalid bucket name, the length must be [3, 63]")
KIV_PREBUILT(InvalidBucketNameCharacter, "invalid bucket name, the character set is illegal")
KIV_PREBUILT(InvalidBucketNameStartingOrEnding,
             "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'")
KIV_PREBUILT(InvalidObjectNameLength, "invalid object name, the length must be [1, 696]")
KIV_PREBUILT(InvalidACL, "invalid acl type")
KIV_PREBUILT(InvalidStorageClass, "invalid storage class")
KIV_PREBUILT(InvalidSSECAlgorithm, "invalid encryption-decryption algorithm")
KIV_PREBUILT(InvalidPartSize, "invalid part size, the size must be [5242880, 5368709120]")
KIV_PREBUILT(InvalidSrcFilePath, "invalid file path, the file does not exist")
KIV_PREBUILT(InvalidFilePartNum, "unsupported part number, the maximum is 10000")
KIV_PREBUILT(InvalidMarshal, "unable to do serialization/deserialization")
KIV_PREBUILT(InvalidCheckpointFilePath, "invalid checkpoint file path")
KIV_PREBUILT(CrcCheckFail, "crc check not equal")
KIV_PREBUILT(InvalidS3Endpoint, "do not support s3 endpoint, please use kiv endpoint")
KIV_PREBUILT(NotSupportSeek, "reader not support seek")
KIV_PREBUILT(BodyTooLarge, "kiv: body larger than the limit held in memory")
KIV_PREBUILT(InvalidCompleteAllPartsLength, "Should not specify both complete all and Parts")
KIV_PREBUILT(InvalidPartsLength, "You must specify at least one part")

#undef KIV_PREBUILT

}  // namespace kiv
