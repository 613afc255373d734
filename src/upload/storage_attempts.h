// Failed storage attempts on the console, with repeats folded, and whether the storage answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/retry.h"
#include "utils/clock.h"

namespace orv {

// Whether the storage service answers, and since when.
struct StorageHealth {
    bool reachable = false;
    Clock::time_point since;
    std::string host;
    std::string cause;  // when not reachable: the last failed attempt's cause
};

// Watches every attempt of every storage request of the process. Each failed attempt gives one
// console line naming the request, the endpoint's host, the cause, the attempt number and when
// the next attempt comes; lines with the same host and cause come at most once a minute, the
// attempts left out counted in the next one. An answer after failures is one line more. A change
// between answering and failing is handed to the health listener.
class StorageAttempts final : public kiv::AttemptObserver {
public:
    using HealthListener = std::function<void(const StorageHealth&)>;
    // Writes one console line.
    using LineSink = std::function<void(const std::string&)>;

    explicit StorageAttempts(Clock& clock, LineSink sink = {});

    void Failed(const kiv::AttemptFailure& f) override;
    void Succeeded(const std::string& host) override;
    // An operation of the agent failed after all the attempts of its requests and is tried again
    // after `wait`, as try `next` of `max`.
    void OperationRetry(const std::string& operation, int next, int max, std::chrono::nanoseconds wait);

    void SetHealthListener(HealthListener listener);
    std::optional<StorageHealth> Health() const;

    // The short cause of a failed attempt: the service's status, code and message, or the
    // transport's reason, without the request's URL or ID.
    static std::string CauseOf(const kiv::Error& err);

private:
    // Writes the line unless one of the same fold key went out less than a minute ago.
    void lineFolded(const std::string& key, const std::string& line, Clock::time_point now);
    void setHealth(bool reachable, const std::string& host, const std::string& cause, Clock::time_point now);

    struct Fold {
        Clock::time_point printed;
        int64_t leftOut = 0;
    };

    Clock& clock_;
    LineSink sink_;
    mutable std::mutex mu_;
    std::map<std::string, Fold> folds_;
    std::optional<StorageHealth> health_;
    int64_t failuresSinceAnswer_ = 0;
    Clock::time_point firstFailure_;
    std::string lastHost_, lastCause_;
    HealthListener listener_;
};

// The process's watcher, shared by every storage client of the agent.
StorageAttempts& ProcessStorageAttempts();

// A duration for a console line: "0.1 s", "6.4 s", "2 min".
std::string WaitText(std::chrono::nanoseconds d);

}  // namespace orv
