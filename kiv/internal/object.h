// Whole-object operations are members of ClientV2 (client.h); this header names their shared
// helpers.
#pragma once

#include "kiv/crc.h"
#include "kiv/internal/request.h"
#include "kiv/type.h"

namespace kiv {

// The rewind hook and classifier for an upload body: seek back to where the body stood before
// the first attempt, or no retry at all when it cannot seek.
void SetUploadRetryPolicy(requestBuilder& b, const ReaderPtr& wrapped);

// Wraps an upload body: an open file in a nopCloser, then the listener, limiter and CRC wrappers.
ReaderPtr WrapUploadBody(const ReaderPtr& content, int64_t length, std::shared_ptr<DataTransferListener> listener,
                         std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Crc64Digest> digest,
                         std::shared_ptr<Clock> clock);

}  // namespace kiv
