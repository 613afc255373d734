/*
 * Uploads an object from a reader and hands a download back as a reader. Both calls check their
 * input, fill a requestBuilder, let it send with retries and copy response headers into the
 * output. An upload's body is wrapped first, so that the retry hook rewinds the wrapper, and its
 * digest is compared with the server's checksum once the answer is in. A download returns with its
 * body unread, so a failure while reading comes after the retry loop has ended.
 */
#include "kiv/internal/object.h"

#include <fmt/format.h>

#include "kiv/internal/check.h"
#include "kiv/client.h"
#include "kiv/consts.h"
#include "kiv/crc.h"
#include "kiv/internal/metadata.h"
#include "kiv/internal/type_internal.h"
#include "kiv/util.h"

namespace kiv {

// A retry needs a body that can be sent twice. The position is noted before the first send, and
// the hook seeks back to it rather than to 0: a reader handed over at offset 100 is resent from
// 100. Without a body, or with one that cannot seek or tell its position, the request gets
// NoRetryClassifier.
void SetUploadRetryPolicy(requestBuilder& b, const ReaderPtr& wrapped) {
    if (wrapped && wrapped->CanSeek()) {
        if (auto pos = wrapped->Seek(0, Whence::Current)) {
            int64_t start = *pos;
            b.WithRetry(
                [start](Request& req) -> Error {
                    if (!req.Content || !req.Content->CanSeek()) return NewClientError("Io Reader not support retry");
                    auto r = req.Content->Seek(start, Whence::Start);
                    if (!r) return r.error();
                    return {};
                },
                std::make_shared<StatusCodeClassifier>());
            return;
        }
    }
    b.WithRetry(nullptr, std::make_shared<NoRetryClassifier>());
}

// Null content stays null, which PutObjectV2 passes on as no body. The digest is shared with the
// caller, who reads its sum after the transfer.
ReaderPtr WrapUploadBody(const ReaderPtr& content, int64_t length, std::shared_ptr<DataTransferListener> listener,
                         std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Crc64Digest> digest,
                         std::shared_ptr<Clock> clock) {
    if (!content) return nullptr;
    ReaderPtr body = content;
    if (body->IsFile()) body = std::make_shared<nopCloser>(body);
    std::optional<crcChecker> crc;
    if (digest) crc = crcChecker{std::move(digest), 0};
    return wrapReader(body, length, std::move(listener), std::move(limiter), std::move(crc), std::move(clock));
}

namespace {

// An empty value means not set and passes; the first bad value decides the error.
Error CheckEnumerations(const std::string& ssec, const std::string& acl, const std::string& storageClass) {
    if (!ssec.empty() && !IsValidSSECAlgorithm(ssec)) return InvalidSSECAlgorithm();
    if (!acl.empty() && !IsValidACL(acl)) return InvalidACL();
    if (!storageClass.empty() && !IsValidStorageClass(storageClass)) return InvalidStorageClass();
    return {};
}

}  // namespace

std::expected<PutObjectV2Output, Error> ClientV2::PutObjectV2(const Context& ctx, const PutObjectV2Input& in) const {
    const Client& c = client_;
    if (auto err = isValidNames(in.Bucket, in.Key, c.isCustomDomain)) return std::unexpected(err);
    if (auto err = CheckEnumerations(in.SSECAlgorithm, in.ACL, in.StorageClass)) return std::unexpected(err);

    std::shared_ptr<Crc64Digest> digest;
    if (c.enableCRC) digest = std::make_shared<Crc64Digest>();
    // A ContentLength below 1 counts as not given. The resolved length can still be negative, for
    // unknown, and the transport then sends the body chunked.
    int64_t length = in.ContentLength >= 1 ? in.ContentLength : TryResolveLength(in.Content.get());
    ReaderPtr wrapped = WrapUploadBody(in.Content, length, in.DataTransferListener, in.RateLimiter, digest, c.clock);

    requestBuilder b(c, in.Bucket, in.Key);
    SetUploadRetryPolicy(b, wrapped);
    b.ContentLength = length;
    b.WithParams(static_cast<const PutObjectBasicInput&>(in));
    // With a threshold of 1000, a body of 1000 bytes goes out at once, while 1001 bytes or an
    // unknown length ask first, so that a refusal can arrive before the body is sent.
    if (wrapped && c.except100ContinueThreshold > 0 && (length < 0 || length > c.except100ContinueThreshold)) {
        b.WithHeader("Expect", "100-continue");
    }

    auto res = b.Request(ctx, "PUT", wrapped, roundTripperWithSlowLog(c, 200));
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;
    // Declared after res and so destroyed before it; closes the response on every return below,
    // failed checks included.
    struct Closer {
        Response& r;
        ~Closer() { r.Close(); }
    } closer{resp};

    // The server has already answered 200 here, so a mismatch reports an error for an upload it
    // accepted.
    if (auto err = CheckCrc64(resp, digest.get())) return std::unexpected(err);

    PutObjectV2Output out;
    out.HashCrc64ecma = ParseUint64(HeaderGet(resp.Header, "X-Kiv-Hash-Crc64ecma")).value_or(0);
    if (!in.Callback.empty() && resp.Body) {
        auto body = ReadAll(*resp.Body, MaxResultBodyBytes);
        if (!body) {
            return std::unexpected(
                NewServerErrorFromResponse(resp, fmt::format("kiv: read callback result err:{}", body.error().Text())));
        }
        out.CallbackResult = std::move(*body);
    }
    out.Info = resp.GetRequestInfo();
    out.ETag = HeaderGet(resp.Header, "ETag");
    out.SSECAlgorithm = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Algorithm");
    out.SSECKeyMD5 = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Key-MD5");
    out.VersionID = HeaderGet(resp.Header, "X-Kiv-Version-Id");
    out.ServerSideEncryption = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption");
    out.ServerSideEncryptionKeyID = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Kms-Key-Id");
    return out;
}

std::expected<GetObjectV2Output, Error> ClientV2::GetObjectV2(const Context& ctx, const GetObjectV2Input& in) const {
    const Client& c = client_;
    if (auto err = isValidNames(in.Bucket, in.Key, c.isCustomDomain)) return std::unexpected(err);

    requestBuilder b(c, in.Bucket, in.Key);
    b.WithParams(in);
    b.WithRetry(nullptr, std::make_shared<StatusCodeClassifier>());
    // The text form wins over the numeric pair. Both ends are inclusive: 0 and 99 ask for 100
    // bytes. The pair 0 and 0 means no range, and a start of 100 with the end left at 0 is
    // refused.
    if (!in.Range.empty()) {
        b.WithHeader("Range", in.Range);
    } else if (in.RangeStart != 0 || in.RangeEnd != 0) {
        if (in.RangeEnd < in.RangeStart) return std::unexpected(NewError("kiv: invalid range"));
        b.Range = kiv::Range{in.RangeStart, in.RangeEnd};
        b.WithHeader("Range", fmt::format("bytes={}-{}", in.RangeStart, in.RangeEnd));
    }
    const int expected = HeaderHas(b.Header, "Range") ? 206 : 200;

    auto res = b.Request(ctx, "GET", nullptr, roundTripperWithSlowLog(c, expected));
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;

    GetObjectV2Output out;
    out.Info = resp.GetRequestInfo();
    out.ContentRange = HeaderGet(resp.Header, "Content-Range");
    out.Meta = ParseObjectMeta(resp.Header, c.disableEncodingMeta);
    std::optional<crcChecker> crc;
    // A 206 body is a fragment, so it gets no checker.
    if (resp.StatusCode == 200 && c.enableCRC)
        crc = crcChecker{std::make_shared<Crc64Digest>(), out.Meta.HashCrc64ecma};
    ReaderPtr body = resp.Body ? resp.Body : std::make_shared<StringReader>(std::string());
    // The response is not closed here: Content holds its body, and with it the connection, for the
    // caller to read.
    out.Content =
        wrapReader(body, resp.ContentLength, in.DataTransferListener, in.RateLimiter, std::move(crc), c.clock);
    return out;
}

}  // namespace kiv
