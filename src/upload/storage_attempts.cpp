/*
 * Takes the outcome of each storage attempt, writes failures as folded console lines and tracks
 * whether the storage answers. Failed derives a cause, passes the line through lineFolded and then
 * updates the health; Succeeded ends a run of failures and reports the recovery. The shared state
 * is guarded by mu_, which is released before the sink or the listener runs, so either may call
 * back into this object without deadlock.
 */
#include "upload/storage_attempts.h"

#include "upload/storage_error.h"
#include <fmt/format.h>

#include "kiv/error.h"
#include "upload/storage_error.h"
#include "utils/log_util.h"

namespace orv {

namespace {

constexpr auto kFoldPeriod = std::chrono::minutes(1);

std::string clockTime(Clock::time_point t) {
    const std::string text = customTimeEncoder(t);  // 2025-04-02 14:44:05
    // Skips the ten characters of the date and the space after it.
    return text.size() > 11 ? text.substr(11) : text;
}

// The transport's reason of a network failure: its text is `Method "url": reason`.
std::string networkReason(const std::string& text) {
    const size_t open = text.find('"');
    if (open == std::string::npos) return text;
    // Looks for the closing quote with its colon and space, three characters in all; text without
    // that pattern is returned whole.
    const size_t close = text.find("\": ", open + 1);
    return close == std::string::npos ? text : text.substr(close + 3);
}

}  // namespace

std::string WaitText(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    // Adding 0.5 before the cast rounds to the nearest whole: 150 s gives 3 min, while 119 s stays
    // in seconds.
    if (s >= 120) return fmt::format("{} min", static_cast<int64_t>(s / 60 + 0.5));
    if (s >= 10) return fmt::format("{} s", static_cast<int64_t>(s + 0.5));
    return fmt::format("{:.1f} s", s);
}

StorageAttempts::StorageAttempts(Clock& clock, LineSink sink)
    : clock_(clock), sink_(sink ? std::move(sink) : LineSink([](const std::string& line) { LogConsoleOnly(line); })) {}

// The result is part of the fold key, so text that differs from request to request would defeat
// the folding. The certificate test precedes the network one, so an error matching both gets the
// certificate wording.
std::string StorageAttempts::CauseOf(const kiv::Error& err) {
    if (const auto* se = err.As<kiv::KivServerError>()) {
        std::string out = std::to_string(se->StatusCode());
        if (!se->Code().empty()) out += " " + se->Code();
        if (!se->Message().empty()) out += ": " + se->Message();
        return out;
    }
    if (const auto* cert = kiv::AsCertificateError(err)) return "certificate refused: " + networkReason(cert->Text());
    if (const auto* ne = err.As<kiv::NetworkError>()) return networkReason(ne->Text());
    if (const auto* ce = err.As<kiv::KivClientError>()) {
        if (const auto* ne = ce->Cause().As<kiv::NetworkError>()) return networkReason(ne->Text());
        return ce->Message();
    }
    if (const auto* us = err.As<kiv::UnexpectedStatusCodeError>()) {
        std::string out = fmt::format("unexpected status {}", us->StatusCode());
        if (us->Decoded() && !us->Decoded()->Code.empty()) out += " " + us->Decoded()->Code;
        return out;
    }
    return err.Text();
}

void StorageAttempts::SetHealthListener(HealthListener listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
}

std::optional<StorageHealth> StorageAttempts::Health() const {
    std::lock_guard lock(mu_);
    return health_;
}

void StorageAttempts::lineFolded(const std::string& key, const std::string& line, Clock::time_point now) {
    std::string out;
    {
        std::lock_guard lock(mu_);
        // Causes that have not come back for a while are forgotten.
        std::erase_if(folds_, [&](const auto& entry) { return now - entry.second.printed > 10 * kFoldPeriod; });
        // Looked up after the erase, which could have invalidated the iterator. If a key was
        // printed at 0 s and failed again at 20 s and 40 s, a failure at 65 s prints with "2 more
        // like it".
        auto it = folds_.find(key);
        if (it != folds_.end() && now - it->second.printed < kFoldPeriod) {
            ++it->second.leftOut;
            return;
        }
        out = line;
        if (it != folds_.end() && it->second.leftOut > 0)
            out += fmt::format("; {} more like it since {}", it->second.leftOut, clockTime(it->second.printed));
        // The new line starts a fresh minute and a count of zero.
        folds_[key] = Fold{now, 0};
    }
    sink_(out);
}

void StorageAttempts::setHealth(bool reachable, const std::string& host, const std::string& cause,
                                Clock::time_point now) {
    HealthListener listener;
    StorageHealth changed;
    {
        std::lock_guard lock(mu_);
        // An unchanged state keeps its since time and host and does not call the listener; only
        // the cause is refreshed. The first report finds no health yet and so counts as a change.
        if (health_ && health_->reachable == reachable) {
            if (!reachable) health_->cause = cause;
            return;
        }
        health_ = StorageHealth{reachable, now, host, cause};
        changed = *health_;
        // Copied under the lock, so SetHealthListener can replace the original while this copy is
        // being called.
        listener = listener_;
    }
    if (listener) listener(changed);
}

void StorageAttempts::Failed(const kiv::AttemptFailure& f) {
    // An absent object is still an answer from the storage, so it ends a run of failures just as a
    // success does.
    if (IsObjectAbsent(f.Err)) {
        Succeeded(f.Host);
        return;
    }
    const Clock::time_point now = clock_.Now();
    const std::string cause = CauseOf(f.Err);
    {
        std::lock_guard lock(mu_);
        // Only the first failure of a run sets the time that the recovery line later names.
        if (failuresSinceAnswer_++ == 0) firstFailure_ = now;
        lastHost_ = f.Host;
        lastCause_ = cause;
    }
    const std::string target = f.Key.empty() ? f.Bucket : f.Bucket + "/" + f.Key;
    const std::string next = f.NextIn ? "next attempt in " + WaitText(*f.NextIn) : "no further attempt of this request";
    lineFolded(f.Host + "\n" + cause,
               fmt::format("storage request failed: {} {} at {}: {}; attempt {} of {}, {}", f.Method, target, f.Host,
                           cause, f.Attempt, f.MaxAttempts, next),
               now);
    setHealth(false, f.Host, cause, now);
}

void StorageAttempts::Succeeded(const std::string& host) {
    const Clock::time_point now = clock_.Now();
    int64_t failures = 0;
    Clock::time_point first;
    {
        std::lock_guard lock(mu_);
        // Read and reset under one lock, so of several successes arriving together only one
        // reports the recovery.
        failures = failuresSinceAnswer_;
        first = firstFailure_;
        failuresSinceAnswer_ = 0;
        // With the folds gone, the first failure of the next outage is printed at once.
        if (failures > 0) folds_.clear();
    }
    if (failures > 0)
        sink_(fmt::format("storage answers again at {}, after {} failed attempts since {}", host, failures,
                          clockTime(first)));
    setHealth(true, host, "", now);
}

void StorageAttempts::OperationRetry(const std::string& operation, int next, int max, std::chrono::nanoseconds wait) {
    std::string host, cause;
    {
        std::lock_guard lock(mu_);
        // The host and cause are those of the latest failed attempt of any request, as saved by
        // Failed.
        host = lastHost_;
        cause = lastCause_;
    }
    // Adding the operation to the key keeps these lines from being folded with those of single
    // attempts.
    lineFolded(host + "\n" + cause + "\n" + operation,
               fmt::format("storage operation failed: {} at {}: {}; the agent tries again in {}, try {} of {}",
                           operation, host, cause, WaitText(wait), next, max),
               clock_.Now());
}

StorageAttempts& ProcessStorageAttempts() {
    static StorageAttempts attempts(RealClock::Instance());
    return attempts;
}

}  // namespace orv
