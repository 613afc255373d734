// Phase timing of one HTTP exchange and the two log lines built from it: the access log (only
// with a logger) and the slow-upload log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kiv/type.h"

namespace kiv {

// Timings in whole milliseconds; -1 means that the phase did not happen.
struct accessLogRequest {
    std::atomic<int64_t> clientDnsCost{-1};
    std::atomic<int64_t> clientDialCost{-1};
    std::atomic<int64_t> clientTlsHandShakeCost{-1};
    std::atomic<int64_t> clientSendHeadersAndBodyCost{-1};
    std::atomic<int64_t> clientWaitResponseCost{-1};
    std::atomic<int64_t> clientSendRequestCost{-1};
    int64_t actionStartMs = 0;  // wall-clock ms since the Unix epoch when timing began

    // Sets the total cost once (from -1) to now - actionStartMs.
    void SetSendRequestCost(int64_t nowMs);
};

// What the two log lines say about one exchange.
struct traceFacts {
    std::string requestId;  // X-Kiv-Request-Id of the response
    bool hasResponse = false;
    int statusCode = 0;
    std::string httpError;  // failure text when sending failed
    std::string method;
    std::string host;
    std::string escapedPath;
    int64_t costMs = 0;  // since the start of the exchange
};

// Whether an upload is slow: threshold > 0, more than 0.5 s elapsed, and the rate in bytes per
// second (truncated) below threshold KiB/s.
bool IsSlowUpload(int64_t thresholdKiB, Duration elapsed, int64_t bytes);

// The logger that writes values separated by spaces, ended by a line break, to standard output.
std::shared_ptr<Logger> StandardLogger();

// Writes the access log lines (Debug and Info) to the logger; nothing when it is absent.
void WriteAccessLog(Logger* logger, accessLogRequest& timing, const traceFacts& facts, int64_t nowMs);
// Writes the slow log lines with Warn on the logger (the standard logger when absent).
void WriteSlowLog(Logger* logger, accessLogRequest& timing, const traceFacts& facts, int64_t nowMs);

// The line texts (exposed for tests).
std::string AccessLogDebugLine(const accessLogRequest& t, const traceFacts& f);
std::string AccessLogInfoLine(const traceFacts& f);
std::string SlowLogFirstLine(const accessLogRequest& t, const traceFacts& f);
std::string SlowLogSecondLine(const traceFacts& f);

int64_t WallMillis(Time t);

}  // namespace kiv
