/*
 * Renders the input records of the operations into the query and headers of a request builder, and
 * layers progress reports, pacing and checksum verification over a body stream. Each WithParams
 * overload passes its fields through a ParamWriter, which writes straight into the builder and
 * decides how unset values and escaping are handled. The body wrappers share one shape: Read calls
 * the reader beneath and then updates the layer's own counters, while Seek refuses an unseekable
 * base and otherwise brings those counters in line before moving it. wrapReader stacks the layers
 * that are wanted.
 */
#include "kiv/internal/type_internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/consts.h"
#include "kiv/util.h"

namespace kiv {

// ---------------------------------------------------------------------------------------------
// Field rendering.

void ParamWriter::QueryText(const std::string& name, const std::string& v) {
    // An empty string counts as unset and leaves no parameter behind. Values are appended, so a
    // second call with the same name adds to the first.
    if (!v.empty()) b_.Query[name].push_back(v);
}

// Zero counts as unset and is replaced by defaultText; if that is empty too, QueryText drops the
// parameter. A value of 7 is sent as "7".
void ParamWriter::QueryInt(const std::string& name, int64_t v, const std::string& defaultText) {
    QueryText(name, v == 0 ? defaultText : std::to_string(v));
}

// The zero time means unset and is skipped, so the epoch itself cannot be sent.
void ParamWriter::QueryTime(const std::string& name, Time t) {
    if (t != Time{}) QueryText(name, FormatHTTPDate(t));
}

void ParamWriter::HeaderText(const std::string& name, const std::string& v, bool encode) {
    std::string text = v;
    // The builder's DisableEncodingMeta overrides the caller's wish to encode. Content-Disposition
    // has an encoder of its own, and the name is lowered first so that any spelling of it matches.
    if (encode && !b_.DisableEncodingMeta) {
        text = ToLower(name) == "content-disposition" ? EncodeContentDisposition(v) : EscapeHeader(v);
    }
    b_.WithHeader(name, text);
}

// As with QueryInt, zero gives way to defaultText, so a caller cannot send an explicit "0" unless
// that is the default.
void ParamWriter::HeaderInt(const std::string& name, int64_t v, const std::string& defaultText) {
    b_.WithHeader(name, v == 0 ? defaultText : std::to_string(v));
}

// A false flag is passed on as the text "false", not treated as unset.
void ParamWriter::HeaderBool(const std::string& name, bool v) { b_.WithHeader(name, v ? "true" : "false"); }

void ParamWriter::HeaderTime(const std::string& name, Time t) {
    if (t != Time{}) b_.WithHeader(name, FormatHTTPDate(t));
}

void ParamWriter::Meta(const std::map<std::string, std::string>& meta) {
    for (const auto& [k, v] : meta) {
        // Key and value are escaped together or not at all. The prefix is added after escaping, so
        // it stays as written, and the header is set directly without going through WithHeader.
        std::string key = b_.DisableEncodingMeta ? k : EscapeHeader(k);
        std::string value = b_.DisableEncodingMeta ? v : EscapeHeader(v);
        HeaderSet(b_.Header, "X-Kiv-Meta-" + key, value);
    }
}

// Takes the basic input, which has no Content, so the same code serves any input derived from it.
// Bucket, Key, ContentLength, the listener and the limiter are not rendered here.
requestBuilder& requestBuilder::WithParams(const PutObjectBasicInput& in) {
    ParamWriter w(*this);
    w.HeaderText("Content-MD5", in.ContentMD5);
    w.HeaderText("X-Kiv-Content-Sha256", in.ContentSHA256);
    w.HeaderText("Cache-Control", in.CacheControl);
    // The one text header here that asks for encoding; the others are handed over as given.
    w.HeaderText("Content-Disposition", in.ContentDisposition, true);
    w.HeaderText("Content-Encoding", in.ContentEncoding);
    w.HeaderText("Content-Language", in.ContentLanguage);
    w.HeaderText("Content-Type", in.ContentType);
    w.HeaderTime("Expires", in.Expires);
    w.HeaderText("X-Kiv-Acl", in.ACL);
    w.HeaderText("X-Kiv-Grant-Full-Control", in.GrantFullControl);
    w.HeaderText("X-Kiv-Grant-Read", in.GrantRead);
    w.HeaderText("X-Kiv-Grant-Read-Acp", in.GrantReadAcp);
    w.HeaderText("X-Kiv-Grant-Write-Acp", in.GrantWriteAcp);
    w.HeaderText("X-Kiv-Callback", in.Callback);
    w.HeaderText("X-Kiv-Callback-Var", in.CallbackVar);
    w.HeaderText("X-Kiv-Website-Redirect-Location", in.WebsiteRedirectLocation);
    w.HeaderText("X-Kiv-Storage-Class", in.StorageClass);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Algorithm", in.SSECAlgorithm);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key", in.SSECKey);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key-MD5", in.SSECKeyMD5);
    w.HeaderText("X-Kiv-Server-Side-Encryption", in.ServerSideEncryption);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Kms-Key-Id", in.ServerSideEncryptionKeyID);
    w.HeaderInt("X-Kiv-Traffic-Limit", in.TrafficLimit);
    w.HeaderBool("X-Kiv-Forbid-Overwrite", in.ForbidOverwrite);
    w.HeaderText("X-Kiv-If-Match", in.IfMatch);
    w.HeaderText("X-Kiv-Tagging", in.Tagging);
    w.HeaderInt("X-Kiv-Object-Expires", in.ObjectExpires);
    w.Meta(in.Meta);
    return *this;
}

// Preconditions and customer-key fields travel as headers, while the version, the response
// overrides and the processing options travel in the query. RangeStart, RangeEnd and Range are not
// rendered here.
requestBuilder& requestBuilder::WithParams(const GetObjectV2Input& in) {
    ParamWriter w(*this);
    w.QueryText("versionId", in.VersionID);
    w.HeaderText("If-Match", in.IfMatch);
    w.HeaderTime("If-Modified-Since", in.IfModifiedSince);
    w.HeaderText("If-None-Match", in.IfNoneMatch);
    w.HeaderTime("If-Unmodified-Since", in.IfUnmodifiedSince);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Algorithm", in.SSECAlgorithm);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key", in.SSECKey);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key-MD5", in.SSECKeyMD5);
    w.HeaderInt("X-Kiv-Traffic-Limit", in.TrafficLimit);
    w.QueryText("response-cache-control", in.ResponseCacheControl);
    w.QueryText("response-content-disposition", in.ResponseContentDisposition);
    w.QueryText("response-content-encoding", in.ResponseContentEncoding);
    w.QueryText("response-content-language", in.ResponseContentLanguage);
    w.QueryText("response-content-type", in.ResponseContentType);
    w.QueryTime("response-expires", in.ResponseExpires);
    w.QueryText("x-kiv-process", in.Process);
    w.QueryText("x-kiv-save-bucket", in.SaveBucket);
    w.QueryText("x-kiv-save-object", in.SaveObject);
    w.QueryInt("x-kiv-doc-page", in.DocPage);
    w.QueryText("x-kiv-doc-src-type", in.SrcType);
    w.QueryText("x-kiv-doc-dst-type", in.DstType);
    return *this;
}

// The object's metadata, access and encryption settings are given here, when the upload is
// created; the overload for parts sends only the encryption fields again.
requestBuilder& requestBuilder::WithParams(const CreateMultipartUploadV2Input& in) {
    ParamWriter w(*this);
    w.QueryText("encoding-type", in.EncodingType);
    w.HeaderText("Cache-Control", in.CacheControl);
    w.HeaderText("Content-Disposition", in.ContentDisposition, true);
    w.HeaderText("Content-Encoding", in.ContentEncoding);
    w.HeaderText("Content-Language", in.ContentLanguage);
    w.HeaderText("Content-Type", in.ContentType);
    w.HeaderTime("Expires", in.Expires);
    w.HeaderText("X-Kiv-Acl", in.ACL);
    w.HeaderText("X-Kiv-Grant-Full-Control", in.GrantFullControl);
    w.HeaderText("X-Kiv-Grant-Read", in.GrantRead);
    w.HeaderText("X-Kiv-Grant-Read-Acp", in.GrantReadAcp);
    w.HeaderText("X-Kiv-Grant-Write-Acp", in.GrantWriteAcp);
    w.HeaderText("X-Kiv-Website-Redirect-Location", in.WebsiteRedirectLocation);
    w.HeaderText("X-Kiv-Storage-Class", in.StorageClass);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Algorithm", in.SSECAlgorithm);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key", in.SSECKey);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key-MD5", in.SSECKeyMD5);
    w.HeaderText("X-Kiv-Server-Side-Encryption", in.ServerSideEncryption);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Kms-Key-Id", in.ServerSideEncryptionKeyID);
    w.HeaderBool("X-Kiv-Forbid-Overwrite", in.ForbidOverwrite);
    w.HeaderText("X-Kiv-Tagging", in.Tagging);
    w.HeaderInt("X-Kiv-Object-Expires", in.ObjectExpires);
    w.Meta(in.Meta);
    return *this;
}

// uploadId and partNumber in the query tie the part to its upload. A PartNumber of 0 counts as
// unset, because QueryInt substitutes its default text.
requestBuilder& requestBuilder::WithParams(const UploadPartBasicInput& in) {
    ParamWriter w(*this);
    w.QueryText("uploadId", in.UploadID);
    w.QueryInt("partNumber", in.PartNumber);
    w.HeaderText("Content-MD5", in.ContentMD5);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Algorithm", in.SSECAlgorithm);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key", in.SSECKey);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Customer-Key-MD5", in.SSECKeyMD5);
    w.HeaderText("X-Kiv-Server-Side-Encryption", in.ServerSideEncryption);
    w.HeaderText("X-Kiv-Server-Side-Encryption-Kms-Key-Id", in.ServerSideEncryptionKeyID);
    w.HeaderInt("X-Kiv-Traffic-Limit", in.TrafficLimit);
    return *this;
}

// Only the query and headers are filled; Parts and CompleteAll are not rendered here.
requestBuilder& requestBuilder::WithParams(const CompleteMultipartUploadV2Input& in) {
    ParamWriter w(*this);
    w.QueryText("uploadId", in.UploadID);
    w.HeaderText("X-Kiv-Callback", in.Callback);
    w.HeaderText("X-Kiv-Callback-Var", in.CallbackVar);
    w.HeaderBool("X-Kiv-Forbid-Overwrite", in.ForbidOverwrite);
    return *this;
}

requestBuilder& requestBuilder::WithParams(const AbortMultipartUploadInput& in) {
    ParamWriter w(*this);
    w.QueryText("uploadId", in.UploadID);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Body wrappers.

std::expected<int64_t, Error> nopCloser::Seek(int64_t offset, Whence whence) {
    // The base is asked first, so an unseekable one gives NotSupportSeek whatever its own Seek
    // would do.
    if (!base_->CanSeek()) return std::unexpected(NotSupportSeek());
    return base_->Seek(offset, whence);
}

// Started and Failed events carry only their type, with the byte counts and RetryCount left at 0.
// The listener runs synchronously inside the Read that caused the event, so a slow one holds up
// the transfer.
void readCloserWithListener::post(DataTransferType type, int64_t once) {
    DataTransferStatus st;
    st.Type = type;
    if (type == DataTransferType::TransferProgress || type == DataTransferType::TransferSucceeded) {
        st.RWOnceBytes = once;
        st.ConsumedBytes = consumed_;
        st.TotalBytes = total_;
        st.RetryCount = retryCount_;
    }
    listener_->DataTransferStatusChange(st);
}

std::expected<size_t, Error> readCloserWithListener::Read(char* buf, size_t n) {
    n = std::min(n, kProgressPiece);
    // A zero count stands for nothing delivered yet, so Started goes out before the first read of
    // the base, and again after a seek that resets the count.
    if (consumed_ == 0) post(DataTransferType::TransferStarted, 0);
    auto r = base_->Read(buf, n);
    if (!r) {
        post(DataTransferType::TransferFailed, 0);
        return r;
    }
    // A read with n == 0 may return 0 in mid-stream, so it must not fall through to the
    // end-of-data handling below.
    if (*r > 0 || n == 0) {
        consumed_ += static_cast<int64_t>(*r);
        subtotal_ += static_cast<int64_t>(*r);
        // Small pieces are gathered until they reach the callback step, and the event reports the
        // whole sum. With a step of 100, reads of 60 and 70 give one event of 130.
        if (subtotal_ >= DefaultProgressCallbackSize) {
            post(DataTransferType::TransferProgress, subtotal_);
            subtotal_ = 0;
        }
        return r;
    }
    // Reports the remainder below the step before success, so that the progress events of a full
    // pass add up to consumed_.
    if (subtotal_ != 0) {
        post(DataTransferType::TransferProgress, subtotal_);
        subtotal_ = 0;
    }
    // Reading again after the end must not report success twice; only a seek from the start or the
    // end clears the flag.
    if (!onceEof_) {
        // A total of -1 means unknown; at the end the bytes counted are the total.
        if (total_ == -1) total_ = consumed_;
        post(DataTransferType::TransferSucceeded, 0);
        onceEof_ = true;
    }
    return r;
}

std::expected<int64_t, Error> readCloserWithListener::Seek(int64_t offset, Whence whence) {
    if (!base_->CanSeek()) return std::unexpected(NotSupportSeek());
    // A seek from the start or the end counts as a new attempt: progress begins again at 0 and
    // later events carry a higher RetryCount. A relative seek, such as one by 0 to learn the
    // position, leaves the counters alone.
    if (whence != Whence::Current) {
        consumed_ = 0;
        subtotal_ = 0;
        onceEof_ = false;
        ++retryCount_;
    }
    return base_->Seek(offset, whence);
}

std::expected<size_t, Error> ReadCloserWithLimiter::Read(char* buf, size_t n) {
    // A piece larger than one grant would pass unpaced (the limiter takes at most its burst and
    // the grant counts for the whole piece), and one larger than the progress step would make the
    // progress lines coarser: read at most the smaller of the two.
    n = std::min(n, kProgressPiece);
    if (const int64_t burst = limiter_->Burst(); burst > 0) n = std::min(n, static_cast<size_t>(burst));
    auto want = static_cast<int64_t>(n);
    // acquireN_ is credit granted but not yet used, and only the shortfall is requested. With 30
    // in credit and 100 wanted it asks for 70; if the base then returns 40, 60 remain, and a
    // following read of 50 needs no grant.
    if (acquireN_ < want) {
        int64_t ask = want - acquireN_;
        while (true) {
            auto [ok, wait] = limiter_->Acquire(ask);
            if (ok) break;
            // Waiting goes through the given clock, and the same amount is asked for again until
            // it is granted.
            clock_->Sleep(wait);
        }
        acquireN_ += ask;
    }
    auto r = base_->Read(buf, n);
    // Only bytes really read are charged, so a short read or a failure keeps the rest of the
    // credit for the next call.
    if (r) acquireN_ -= static_cast<int64_t>(*r);
    return r;
}

std::expected<int64_t, Error> ReadCloserWithLimiter::Seek(int64_t offset, Whence whence) {
    if (!base_->CanSeek()) return std::unexpected(NotSupportSeek());
    // Credit left from before the seek is dropped, so the next read must acquire its full amount.
    acquireN_ = 0;
    return base_->Seek(offset, whence);
}

std::expected<size_t, Error> readCloserWithCRC::Read(char* buf, size_t n) {
    auto r = base_->Read(buf, n);
    if (!r) return r;
    if (*r > 0) {
        checker_.digest->Write(buf, *r);
        return r;
    }
    // The digest is complete only at the end of data, hence the n > 0 test: an empty read in
    // mid-stream would compare a partial sum. A serverCrc of 0 means there is nothing to compare
    // with. A mismatch replaces the end of data with an error, after the bytes have already been
    // handed out.
    if (n > 0 && checker_.serverCrc != 0 && checker_.digest->Sum64() != checker_.serverCrc) {
        Error cause =
            NewError(fmt::format("expect crc: {} , actual crc:{}", checker_.serverCrc, checker_.digest->Sum64()));
        return std::unexpected(NewClientError(CrcCheckFail().As<KivClientError>()->Message(), cause));
    }
    return r;
}

std::expected<int64_t, Error> readCloserWithCRC::Seek(int64_t offset, Whence whence) {
    if (!base_->CanSeek()) return std::unexpected(NotSupportSeek());
    // Bytes read after a rewind would otherwise be added to the sum of the earlier pass, and the
    // final comparison would fail.
    if (whence != Whence::Current) checker_.digest->Reset();
    return base_->Seek(offset, whence);
}

// With all layers present a Read passes from the checksum to the limiter, then to the listener,
// then to the body. The limiter therefore sets the piece size the listener sees, and the checksum
// covers exactly the bytes the caller receives. Layers not asked for are left out; with none, the
// body itself is returned.
ReaderPtr wrapReader(ReaderPtr body, int64_t total, std::shared_ptr<DataTransferListener> listener,
                     std::shared_ptr<RateLimiter> limiter, std::optional<crcChecker> crc,
                     std::shared_ptr<Clock> clock) {
    ReaderPtr r = std::move(body);
    if (listener) r = std::make_shared<readCloserWithListener>(std::move(listener), r, total);
    if (limiter) r = std::make_shared<ReadCloserWithLimiter>(std::move(limiter), r, std::move(clock));
    if (crc && crc->digest) r = std::make_shared<readCloserWithCRC>(std::move(*crc), r);
    return r;
}

}  // namespace kiv
