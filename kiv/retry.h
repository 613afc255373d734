// What a client's user sees of its retries: the retry settings a client holds and the observer
// of every attempt of every request. The retry loop itself is internal (request.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/type.h"

namespace kiv {

enum urlMode { urlModeDefault = 0, urlModePath = 1 };

struct retryer {
    std::vector<Duration> backoff;
    void SetBackoff(std::vector<Duration> b) { backoff = std::move(b); }
};

// One failed attempt of a request, as the retry loop sees it.
struct AttemptFailure {
    std::string Method;
    std::string Bucket;
    std::string Key;
    std::string Host;     // the endpoint's host (and port)
    int Attempt = 0;      // 1 for the first
    int MaxAttempts = 0;  // the first and every retry the client allows
    Error Err;
    std::optional<Duration> NextIn;  // the wait before the next attempt; none: the request ends here
};

// Told of every attempt of every request of a client, from the thread that made it: a failure
// before its wait, a success (any expected answer) at once.
class AttemptObserver {
public:
    virtual ~AttemptObserver() = default;
    virtual void Failed(const AttemptFailure& f) = 0;
    virtual void Succeeded(const std::string& host) = 0;
};

}  // namespace kiv
