/*
 * Implements the four calls of a multipart upload: create, upload a part, complete and abort. Each
 * checks its input, fills a requestBuilder, sends it with the one status it expects, and copies
 * response headers and, for create and complete, a JSON body into the output. Nothing is
 * remembered between calls: the caller carries the upload ID from create to the rest, and the part
 * numbers and ETags to complete unless it asks for all parts. The JSON helpers throw on a wrong
 * type, so they must run inside the try blocks that turn exceptions into errors.
 */
#include "kiv/internal/multipart.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "kiv/internal/check.h"
#include "kiv/client.h"
#include "kiv/consts.h"
#include "kiv/crc.h"
#include "kiv/internal/object.h"
#include "kiv/internal/type_internal.h"
#include "kiv/util.h"

namespace kiv {

namespace {

using json = nlohmann::json;

// Closes the response on every return path after its declaration. It holds only a reference, so it
// must be declared after the result that owns the response; locals are destroyed in reverse order,
// and the close then comes first.
struct CloseOnExit {
    Response& r;
    ~CloseOnExit() { r.Close(); }
};

// The member of a JSON object whose key matches without regard to case, or null.
const json* FindKey(const json& obj, std::string_view key) {
    // Anything but an object has no members, so a lookup in an array or a number gives null, the
    // same as an absent key.
    if (!obj.is_object()) return nullptr;
    std::string lower = ToLower(key);
    const json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // An exact match wins even after a looser one was seen: looking up "Key" among "KEY" and
        // "Key" passes the first and returns the second. Without an exact match, the first loose
        // one in iteration order is taken. The pointer is into obj and lives no longer than it
        // does.
        if (it.key() == key) return &it.value();
        if (!found && ToLower(it.key()) == lower) found = &it.value();
    }
    return found;
}

// An absent or null member leaves dst as it was, so a value set earlier, for instance from a
// header, survives. Any other type than string throws.
void GetString(const json& obj, std::string_view key, std::string& dst) {
    const json* v = FindKey(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string())
        throw std::runtime_error(
            fmt::format("json: cannot unmarshal {} into field {} of type string", v->type_name(), key));
    dst = v->get<std::string>();
}

// Follows the same rules as GetString for absent and null members. Numbers written with a fraction
// or exponent, such as 3.0, are floats to the JSON library and throw.
template <class Int>
void GetInt(const json& obj, std::string_view key, Int& dst) {
    const json* v = FindKey(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_number_integer())
        throw std::runtime_error(
            fmt::format("json: cannot unmarshal {} into field {} of type integer", v->type_name(), key));
    if constexpr (std::is_unsigned_v<Int>) {
        // The parser stores non-negative integers as unsigned, so this test rejects negatives.
        // Without it, -1 would wrap to 18446744073709551615 in a uint64_t.
        if (v->is_number_unsigned())
            dst = v->get<Int>();
        else
            throw std::runtime_error(fmt::format("json: cannot unmarshal number into field {} of type uint64", key));
    } else {
        dst = v->get<Int>();
    }
}

// Empty fields count as not given and pass. With several bad values, the first in the order SSE-C
// algorithm, ACL, storage class decides the error.
Error CheckEnumerations(const std::string& ssec, const std::string& acl, const std::string& storageClass) {
    if (!ssec.empty() && !IsValidSSECAlgorithm(ssec)) return InvalidSSECAlgorithm();
    if (!acl.empty() && !IsValidACL(acl)) return InvalidACL();
    if (!storageClass.empty() && !IsValidStorageClass(storageClass)) return InvalidStorageClass();
    return {};
}

}  // namespace

std::string MarshalPartsToComplete(const std::vector<UploadedPartV2>& parts) {
    std::vector<std::pair<int, std::string>> sorted;
    sorted.reserve(parts.size());
    for (const auto& p : parts) sorted.emplace_back(p.PartNumber, p.ETag);
    // The sort works on copies, leaving the caller's vector in its order. Entries with equal part
    // numbers are all kept, in the order given.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json list = json::array();
    for (const auto& [n, etag] : sorted) {
        json item = json::object();
        item["PartNumber"] = n;
        item["ETag"] = etag;
        list.push_back(std::move(item));
    }
    // Keys in the written order: "PartNumber" then "ETag" (nlohmann sorts keys, so write by hand).
    std::string out = "{\"Parts\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        // dump() adds the quotes and escapes, so an ETag that itself contains quotes remains valid
        // JSON. It throws on text that is not valid UTF-8, which CompleteMultipartUploadV2
        // catches.
        out += "{\"PartNumber\":" + list[i]["PartNumber"].dump() + ",\"ETag\":" + list[i]["ETag"].dump() + "}";
    }
    out += "]}";
    return out;
}

std::expected<CreateMultipartUploadV2Output, Error> ClientV2::CreateMultipartUploadV2(
    const Context& ctx, const CreateMultipartUploadV2Input& in) const {
    const Client& c = client_;
    if (auto err = isValidBucketName(in.Bucket, c.isCustomDomain)) return std::unexpected(err);
    if (in.Key.empty()) return std::unexpected(InvalidObjectNameLength());
    if (auto err = CheckEnumerations(in.SSECAlgorithm, in.ACL, in.StorageClass)) return std::unexpected(err);

    requestBuilder b(c, in.Bucket, in.Key);
    b.WithQuery("uploads", "");
    b.WithParams(in);
    // There is no body to rewind, hence no hook. With this classifier a network failure is not
    // retried but goes back to the caller, who cannot tell from it whether an upload was created.
    b.WithRetry(nullptr, std::make_shared<ServerErrorClassifier>());
    auto res = b.Request(ctx, "POST", nullptr, roundTripper(c, 200));
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;
    CloseOnExit closer{resp};

    auto body = readOutputBody(resp);
    if (!body) return std::unexpected(body.error());
    CreateMultipartUploadV2Output out;
    try {
        json j = json::parse(*body);
        // FindKey treats a non-object as having no members, so without this test a body such as []
        // would pass as success with an empty upload ID.
        if (!j.is_object())
            throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into multipartUpload");
        GetString(j, "Bucket", out.Bucket);
        GetString(j, "Key", out.Key);
        GetString(j, "UploadId", out.UploadID);
    } catch (const std::exception& e) {
        return std::unexpected(NewServerErrorFromResponse(resp, e.what(), false));
    }
    out.Info = resp.GetRequestInfo();
    out.SSECAlgorithm = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Algorithm");
    out.SSECKeyMD5 = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Key-MD5");
    out.EncodingType = HeaderGet(resp.Header, "Content-Encoding");
    out.ServerSideEncryption = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption");
    out.ServerSideEncryptionKeyID = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Kms-Key-Id");
    return out;
}

// Sends one part and verifies its checksum. All checks come before the body is wrapped, so a
// rejected call has not touched in.Content.
std::expected<UploadPartV2Output, Error> ClientV2::UploadPartV2(const Context& ctx, const UploadPartV2Input& in) const {
    const Client& c = client_;
    if (auto err = isValidNames(in.Bucket, in.Key, c.isCustomDomain)) return std::unexpected(err);
    if (!in.SSECAlgorithm.empty() && !IsValidSSECAlgorithm(in.SSECAlgorithm))
        return std::unexpected(InvalidSSECAlgorithm());
    if (in.PartNumber == 0) return std::unexpected(InvalidPartNumber());
    if (in.UploadID.empty()) return std::unexpected(InvalidUploadID());

    // Zero means that the caller gave no length, and the reader is asked instead. A negative
    // result stands for an unknown length in the Expect test below.
    int64_t length = in.ContentLength != 0 ? in.ContentLength : TryResolveLength(in.Content.get());
    std::shared_ptr<Crc64Digest> digest;
    // The digest is shared: the wrapped body feeds it while sending, and CheckCrc64 reads it
    // afterwards. With CRC off it stays null and no comparison is made.
    if (c.enableCRC) digest = std::make_shared<Crc64Digest>();
    ReaderPtr wrapped = WrapUploadBody(in.Content, length, in.DataTransferListener, in.RateLimiter, digest, c.clock);

    requestBuilder b(c, in.Bucket, in.Key);
    // The policy gets the wrapped body, not in.Content, so a rewind passes through the wrappers
    // and they can follow the new position.
    SetUploadRetryPolicy(b, wrapped);
    b.WithParams(static_cast<const UploadPartBasicInput&>(in));
    b.ContentLength = in.ContentLength != 0 ? in.ContentLength : length;
    // Asks the server to agree before the body is sent, when the body is over the threshold or of
    // unknown length. With a threshold of 1000, a length of 1000 sends no header, while 1001 and
    // -1 do; a threshold of zero or less turns this off.
    if (wrapped && c.except100ContinueThreshold > 0 && (length < 0 || length > c.except100ContinueThreshold)) {
        b.WithHeader("Expect", "100-continue");
    }
    auto res = b.Request(ctx, "PUT", wrapped, roundTripperWithSlowLog(c, 200));
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;
    CloseOnExit closer{resp};

    // A mismatch fails the call even though the server answered 200.
    if (auto err = CheckCrc64(resp, digest.get())) return std::unexpected(err);
    UploadPartV2Output out;
    out.Info = resp.GetRequestInfo();
    // Taken from the input, so that the number and ETag a complete request needs stand together in
    // the output.
    out.PartNumber = in.PartNumber;
    out.ETag = HeaderGet(resp.Header, "ETag");
    out.HashCrc64ecma = ParseUint64(HeaderGet(resp.Header, "X-Kiv-Hash-Crc64ecma")).value_or(0);
    out.SSECAlgorithm = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Algorithm");
    out.SSECKeyMD5 = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Customer-Key-MD5");
    out.ServerSideEncryption = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption");
    out.ServerSideEncryptionKeyID = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Kms-Key-Id");
    return out;
}

// Works in two modes: with CompleteAll a header replaces the part list and no body is sent;
// otherwise the listed parts go out as JSON. A part list together with CompleteAll, or neither of
// them, is an error before anything is sent.
std::expected<CompleteMultipartUploadV2Output, Error> ClientV2::CompleteMultipartUploadV2(
    const Context& ctx, const CompleteMultipartUploadV2Input& in) const {
    const Client& c = client_;
    if (auto err = isValidNames(in.Bucket, in.Key, c.isCustomDomain)) return std::unexpected(err);
    requestBuilder b(c, in.Bucket, in.Key);
    b.WithParams(in);

    // A placeholder only: each branch below either assigns the real result or returns.
    std::expected<Response, Error> res = std::unexpected(Error());
    if (in.CompleteAll) {
        if (!in.Parts.empty()) return std::unexpected(InvalidCompleteAllPartsLength());
        b.WithHeader("x-kiv-complete-all", "yes");
        b.WithRetry(nullptr, std::make_shared<ServerErrorClassifier>());
        res = b.Request(ctx, "POST", nullptr, roundTripper(c, 200));
    } else {
        if (in.Parts.empty()) return std::unexpected(InvalidPartsLength());
        std::string payload;
        try {
            payload = MarshalPartsToComplete(in.Parts);
        } catch (const std::exception&) {
            return std::unexpected(InvalidMarshal());
        }
        // Unlike the other mode, this one has a body, which a failed attempt may have consumed.
        // The hook moves it back to the start, so that a retry sends the whole list again.
        b.WithRetry(OnRetryFromStart, std::make_shared<ServerErrorClassifier>());
        res = b.Request(ctx, "POST", std::make_shared<StringReader>(std::move(payload)), roundTripper(c, 200));
    }
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;
    CloseOnExit closer{resp};

    CompleteMultipartUploadV2Output out;
    out.Info = resp.GetRequestInfo();
    out.VersionID = HeaderGet(resp.Header, "X-Kiv-Version-Id");
    out.HashCrc64ecma = ParseUint64(HeaderGet(resp.Header, "X-Kiv-Hash-Crc64ecma")).value_or(0);
    // With a callback the body is the callback's result and is passed on unparsed, so ETag and
    // Location come from headers, and Bucket and Key are not filled in.
    if (!in.Callback.empty()) {
        std::string text;
        if (resp.Body) {
            auto body = ReadAll(*resp.Body, MaxResultBodyBytes);
            if (!body) {
                // The request was already answered with 200 here, so this error does not mean that
                // the completion failed.
                return std::unexpected(NewServerErrorFromResponse(
                    resp, fmt::format("kiv: read callback result err:{}", body.error().Text())));
            }
            text = std::move(*body);
        }
        out.CallbackResult = std::move(text);
        out.ETag = HeaderGet(resp.Header, "ETag");
        out.Location = HeaderGet(resp.Header, "Location");
    } else {
        auto body = readOutputBody(resp);
        if (!body) return std::unexpected(body.error());
        try {
            json j = json::parse(*body);
            if (!j.is_object())
                throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into output");
            GetString(j, "Bucket", out.Bucket);
            GetString(j, "Key", out.Key);
            GetString(j, "ETag", out.ETag);
            GetString(j, "Location", out.Location);
            // Version ID and CRC were already read from headers; a value in the body replaces
            // them, and an absent or null one leaves them alone.
            GetString(j, "VersionID", out.VersionID);
            GetInt(j, "HashCrc64ecma", out.HashCrc64ecma);
            GetString(j, "ServerSideEncryption", out.ServerSideEncryption);
            GetString(j, "ServerSideEncryptionKeyID", out.ServerSideEncryptionKeyID);
            // An absent or null list leaves CompletedParts empty; any other non-array fails the
            // call.
            if (const json* parts = FindKey(j, "CompletedParts"); parts && !parts->is_null()) {
                if (!parts->is_array()) throw std::runtime_error("json: cannot unmarshal into field CompletedParts");
                for (const auto& p : *parts) {
                    UploadedPartV2 part;
                    GetInt(p, "PartNumber", part.PartNumber);
                    GetString(p, "ETag", part.ETag);
                    GetInt(p, "Size", part.Size);
                    std::string lm;
                    GetString(p, "LastModified", lm);
                    out.CompletedParts.push_back(std::move(part));
                }
            }
        } catch (const std::exception& e) {
            return std::unexpected(NewServerErrorFromResponse(resp, e.what(), false));
        }
    }
    out.ServerSideEncryption = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption");
    out.ServerSideEncryptionKeyID = HeaderGet(resp.Header, "X-Kiv-Server-Side-Encryption-Kms-Key-Id");
    return out;
}

// Succeeds only on status 204, so even a 200 comes back as an error. The output carries nothing
// but the request information, and the body is closed unread.
std::expected<AbortMultipartUploadOutput, Error> ClientV2::AbortMultipartUpload(
    const Context& ctx, const AbortMultipartUploadInput& in) const {
    const Client& c = client_;
    if (auto err = isValidNames(in.Bucket, in.Key, c.isCustomDomain)) return std::unexpected(err);
    requestBuilder b(c, in.Bucket, in.Key);
    b.WithParams(in);
    b.WithRetry(nullptr, std::make_shared<ServerErrorClassifier>());
    auto res = b.Request(ctx, "DELETE", nullptr, roundTripper(c, 204));
    if (!res) return std::unexpected(res.error());
    Response& resp = *res;
    CloseOnExit closer{resp};
    AbortMultipartUploadOutput out;
    out.Info = resp.GetRequestInfo();
    return out;
}

}  // namespace kiv
