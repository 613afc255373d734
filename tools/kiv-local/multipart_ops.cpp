// Multipart uploads: create, part, complete and abort.
#include <fmt/format.h>

#include "server_internal.h"

using nlohmann::json;

namespace kivlocal {
namespace {

// Shared by part, complete and abort, so an unknown upload and one that belongs to another key get
// the same answer.
const char* const kNoUpload = "The multipart upload does not exist; it may have been completed or aborted.";

// A complete's part list: a JSON object whose "Parts" (any capitalisation) lists objects with a
// PartNumber from 1 to 10000 and an ETag. Nullopt when the body is not that.
std::optional<std::vector<std::pair<int, std::string>>> ParsePartList(const std::string& body) {
    // Parses without exceptions; bad JSON, an empty body included, gives a discarded value.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const json* list = nullptr;
    // There is no break, so if several spellings of the name are present, the last one visited
    // counts.
    for (const auto& [k, v] : j.items())
        if (IEquals(k, "Parts")) list = &v;
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::pair<int, std::string>> parts;
    for (const auto& p : *list) {
        if (!p.is_object()) return std::nullopt;
        // Stay empty when a field is missing or has the wrong type, and both cases are refused
        // below. The number is kept in 64 bits until its range is checked, so the cast to int
        // cannot cut it.
        std::optional<int64_t> number;
        std::optional<std::string> etag;
        for (const auto& [k, v] : p.items()) {
            if (IEquals(k, "PartNumber") && v.is_number_integer()) number = v.get<int64_t>();
            if (IEquals(k, "ETag") && v.is_string()) etag = v.get<std::string>();
        }
        if (!number || !etag || *number < 1 || *number > kMaxPartNumber) return std::nullopt;
        parts.emplace_back(static_cast<int>(*number), *etag);
    }
    // An empty "Parts" list comes back as an empty vector, not as nullopt, so DoComplete can
    // answer it differently from malformed JSON.
    return parts;
}

}  // namespace

// Stores the key, the ACL ("private" without the header) and the headers with the upload now.
// Later calls name it by UploadId, and the stored key is what they are checked against.
Reply ServerImpl::DoCreate(Wire&, Exchange& ex, const FaultAction*) {
    UploadInfo info;
    info.key = ex.key;
    info.acl = ex.HeaderOr("X-Kiv-Acl", "private");
    info.headers = StoredHeaders(ex);
    auto id = store_.CreateUpload(ex.bucket, info);
    if (!id) return ErrorReply(ex, 500, "InternalError", "cannot create the upload");
    Reply r;
    r.body = AnswerJson(json{{"Bucket", ex.bucket}, {"Key", ex.key}, {"UploadId", *id}});
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

// Checks the part number and the upload before receiving the body, so a refused request creates no
// temporary file. The body then goes to a file, and only a complete one is committed as a part.
Reply ServerImpl::DoPart(Wire& w, Exchange& ex, const FaultAction* fault) {
    const std::string* uploadId = ex.Query("uploadId");
    if (ex.partNumber < 1)
        return ErrorReply(ex, 400, "InvalidArgument", "The part number must be an integer from 1 to 10000.");
    // A missing uploadId leaves info empty, so the test below returns before the pointer is used.
    auto info = uploadId ? store_.GetUpload(ex.bucket, *uploadId) : std::nullopt;
    if (!info || info->key != ex.key) return ErrorReply(ex, 404, "NoSuchUpload", kNoUpload);
    Received got;
    Reply failure;
    auto temp = ReceiveBody(w, ex, "part", got, failure);
    // When this is empty, ReceiveBody has filled failure: abandon if the body did not arrive in
    // full, otherwise an error answer such as BadDigest.
    if (!temp) return failure;
    PartInfo part{ex.partNumber, got.size, got.crc, EtagOfCrc(got.crc)};
    // The upload was looked up before the body came in and may have been completed or aborted
    // since, so a failed commit is answered like an unknown upload.
    if (!store_.CommitPart(ex.bucket, *uploadId, part, *temp)) return ErrorReply(ex, 404, "NoSuchUpload", kNoUpload);
    Reply r;
    r.headers.emplace_back("ETag", part.etag);
    AddCrc(r, got.crc, fault);
    return r;
}

// Reads the body first, then checks the upload, then the part list, and only then lets the store
// assemble the object. The order decides which error is sent when several apply.
Reply ServerImpl::DoComplete(Wire& w, Exchange& ex, const FaultAction* fault) {
    std::string body;
    bool tooLarge = false;
    // False means the connection failed, so the reply is marked to be abandoned. A body over the
    // limit is drained and returns true with tooLarge set.
    if (!ReceiveSmall(w, ex, kMaxCompleteBody, body, tooLarge)) {
        Reply r;
        r.abandon = true;
        r.note = "connection failed while reading the body";
        return r;
    }
    const std::string uploadId = ex.Query("uploadId") ? *ex.Query("uploadId") : std::string();
    auto info = store_.GetUpload(ex.bucket, uploadId);
    if (!info || info->key != ex.key) return ErrorReply(ex, 404, "NoSuchUpload", kNoUpload);
    // Must come before the list is parsed, because body then holds just the pieces read before the
    // limit was passed. An unknown upload has already been answered with 404.
    if (tooLarge) return ErrorReply(ex, 400, "InvalidArgument", "The part list is too large.");

    std::vector<std::pair<int, std::string>> parts;
    // The optional holds a refusal, so an empty one means success and parts is filled.
    if (auto refusal = ReadPartList(ex, uploadId, body, parts)) return std::move(*refusal);
    // Reached with "Parts": [] or with complete-all on an upload that has no parts yet.
    if (parts.empty()) return ErrorReply(ex, 400, "InvalidArgument", "You must specify at least one part");

    // Handed to Complete to be filled in; its ETag and CRC are used only once no refusal came
    // back.
    ObjectMeta meta;
    if (auto refusal = CompleteRefusal(ex, store_.Complete(ex.bucket, uploadId, parts, meta)))
        return std::move(*refusal);
    Reply r;
    json answer{{"Bucket", ex.bucket},
                {"Key", ex.key},
                {"ETag", meta.etag},
                {"Location", fmt::format("/{}/{}", ex.bucket, ex.key)}};
    r.body = AnswerJson(answer);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("ETag", meta.etag);
    AddCrc(r, meta.crc64, fault);
    return r;
}

// The parts to complete: every uploaded part (X-Kiv-Complete-All, with an empty body) or the
// body's list. A refusal when the two are combined or the list is malformed.
std::optional<Reply> ServerImpl::ReadPartList(const Exchange& ex, const std::string& uploadId, const std::string& body,
                                              std::vector<std::pair<int, std::string>>& parts) {
    bool completeAll = IEquals(ex.HeaderOr("X-Kiv-Complete-All"), "yes");
    // White space alone counts as empty, so a body of just a line break may go with complete-all.
    bool emptyBody = body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (completeAll) {
        if (!emptyBody) return ErrorReply(ex, 400, "InvalidArgument", "Should not specify both complete all and Parts");
        // Takes the entity tags from the store, which gives Complete the same kind of list as one
        // sent by a client.
        for (const auto& [n, p] : store_.ListParts(ex.bucket, uploadId)) parts.emplace_back(n, p.etag);
        return std::nullopt;
    }
    // Without the header an empty body ends up here and is refused as malformed JSON.
    auto list = ParsePartList(body);
    if (!list)
        return ErrorReply(ex, 400, "MalformedJSON",
                          "The part list is not a JSON object with a \"Parts\" list of part numbers and entity tags.");
    parts = std::move(*list);
    return std::nullopt;
}

// The refusal for what Store::Complete found wrong; none when it completed the object.
std::optional<Reply> ServerImpl::CompleteRefusal(const Exchange& ex, CompleteError e) {
    // There is no default, so compilers that check enum switches can warn when a new CompleteError
    // value lacks a case.
    switch (e) {
        case CompleteError::None:
            return std::nullopt;
        // Possible although DoComplete has just found the upload, since another request can finish
        // or abort it in between.
        case CompleteError::NoSuchUpload:
            return ErrorReply(ex, 404, "NoSuchUpload", kNoUpload);
        case CompleteError::NoParts:
            return ErrorReply(ex, 400, "InvalidArgument", "You must specify at least one part");
        case CompleteError::InvalidPart:
            return ErrorReply(ex, 400, "InvalidPart",
                              "A listed part was not uploaded, or its entity tag does not match the part.");
        case CompleteError::InvalidPartOrder:
            return ErrorReply(ex, 400, "InvalidPartOrder", "The part list must be in ascending order of part numbers.");
        case CompleteError::EntityTooSmall:
            return ErrorReply(ex, 400, "EntityTooSmall", "Every part but the last must be at least 5 MiB.");
        case CompleteError::Io:
            return ErrorReply(ex, 500, "InternalError", "cannot assemble the object");
    }
    return std::nullopt;
}

// The order of the tests matters: with no uploadId, info is empty and the condition stops before
// the pointer is used, and a key that differs stops it before Abort is called.
Reply ServerImpl::DoAbort(Wire&, Exchange& ex, const FaultAction*) {
    const std::string* uploadId = ex.Query("uploadId");
    auto info = uploadId ? store_.GetUpload(ex.bucket, *uploadId) : std::nullopt;
    if (!info || info->key != ex.key || !store_.Abort(ex.bucket, *uploadId))
        return ErrorReply(ex, 404, "NoSuchUpload", kNoUpload);
    Reply r;
    r.status = 204;
    return r;
}

}  // namespace kivlocal
