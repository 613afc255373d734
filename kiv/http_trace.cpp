/*
 * Formats the timing and outcome of a request into access log and slow log lines, and decides
 * whether an upload was slow. The two Write functions are the entry points: they first fix the
 * total request cost in the shared timing record, then build the lines from that record and the
 * request's facts. That order matters, because the cost is printed in the first line. Without a
 * logger the access log is skipped, while the slow log falls back to standard output.
 */
#include "kiv/internal/http_trace.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace kiv {

// Stores the cost only while the field still holds -1, so the first call wins. When one request is
// written to both logs, they show the same total even if the second is written later. nowMs must
// come from the same clock as actionStartMs.
void accessLogRequest::SetSendRequestCost(int64_t nowMs) {
    int64_t expected = -1;
    clientSendRequestCost.compare_exchange_strong(expected, nowMs - actionStartMs);
}

// A threshold of zero or less turns the check off, and uploads of up to 500 ms are never slow,
// which also keeps the divisor well above zero. For example, 1000000 bytes in 20 s is 50000 bytes
// per second, below a threshold of 100 KiB/s (102400), so the result is true.
bool IsSlowUpload(int64_t thresholdKiB, Duration elapsed, int64_t bytes) {
    if (thresholdKiB <= 0) return false;
    if (elapsed <= std::chrono::milliseconds(500)) return false;
    double seconds = std::chrono::duration<double>(elapsed).count();
    auto rate = static_cast<int64_t>(static_cast<double>(bytes) / seconds);
    return rate < thresholdKiB * 1024;
}

namespace {

class StdoutLogger final : public Logger {
public:
    void Debug(std::string_view m) override { Write(m); }
    void Info(std::string_view m) override { Write(m); }
    void Warn(std::string_view m) override { Write(m); }
    void Error(std::string_view m) override { Write(m); }
    void Fatal(std::string_view m) override { Write(m); }

private:
    void Write(std::string_view m) {
        // Holds the lock over text, newline and flush, so lines from several threads do not mix.
        std::lock_guard lk(mu_);
        std::fwrite(m.data(), 1, m.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    std::mutex mu_;
};

// The caller's prefix has no trailing separator, so sep supplies it: a space for the access log, a
// comma and space for the slow log.
std::string Costs(const accessLogRequest& t, const traceFacts& f, const char* sep) {
    return fmt::format(
        "{}method: {}, host: {}, request uri: {}, dns cost: {} ms, dial cost: {} ms, tls handshake cost: {} ms, "
        "send headers and body cost: {} ms, wait response cost: {} ms, request cost: {} ms",
        sep, f.method, f.host, f.escapedPath, t.clientDnsCost.load(), t.clientDialCost.load(),
        t.clientTlsHandShakeCost.load(), t.clientSendHeadersAndBodyCost.load(), t.clientWaitResponseCost.load(),
        t.clientSendRequestCost.load());
}

}  // namespace

std::shared_ptr<Logger> StandardLogger() {
    static const std::shared_ptr<Logger> l = std::make_shared<StdoutLogger>();
    return l;
}

int64_t WallMillis(Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string AccessLogDebugLine(const accessLogRequest& t, const traceFacts& f) {
    std::string prefix = f.hasResponse ? fmt::format("[kiv] requestId: {}", f.requestId) : "[kiv]";
    return prefix + Costs(t, f, " ");
}

std::string AccessLogInfoLine(const traceFacts& f) {
    // Without a response there is no request ID or status code to show, so the HTTP error takes
    // their place.
    if (!f.hasResponse) return fmt::format("[kiv]  http error:{}, Cost:{} ms.", f.httpError, f.costMs);
    return fmt::format("[kiv] requestId: {} Response StatusCode:{}, Cost:{} ms", f.requestId, f.statusCode, f.costMs);
}

std::string SlowLogFirstLine(const accessLogRequest& t, const traceFacts& f) {
    std::string prefix = f.hasResponse ? fmt::format("[kiv slow log] requestId: {}", f.requestId) : "[kiv slow]";
    return prefix + Costs(t, f, ", ");
}

std::string SlowLogSecondLine(const traceFacts& f) {
    std::string prefix = f.hasResponse ? fmt::format("[kiv slow log] requestId: {}", f.requestId) : "[kiv slow]";
    if (!f.hasResponse) return fmt::format("{} http error:{}, Cost:{} ms.", prefix, f.httpError, f.costMs);
    return fmt::format("{} Response StatusCode:{}, Cost:{} ms", prefix, f.statusCode, f.costMs);
}

void WriteAccessLog(Logger* logger, accessLogRequest& timing, const traceFacts& facts, int64_t nowMs) {
    if (!logger) return;
    timing.SetSendRequestCost(nowMs);
    logger->Debug(AccessLogDebugLine(timing, facts));
    logger->Info(AccessLogInfoLine(facts));
}

void WriteSlowLog(Logger* logger, accessLogRequest& timing, const traceFacts& facts, int64_t nowMs) {
    // The raw pointer stays valid because StandardLogger keeps its own static reference to the
    // logger.
    Logger* l = logger ? logger : StandardLogger().get();
    timing.SetSendRequestCost(nowMs);
    l->Warn(SlowLogFirstLine(timing, facts));
    // A GET gets only the line with the cost breakdown; other methods also get the outcome line.
    if (facts.method != "GET") l->Warn(SlowLogSecondLine(facts));
}

}  // namespace kiv
