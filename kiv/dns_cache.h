// Optional DNS cache of the transport: host -> IP list with expiry, a bounded heap of entries,
// and a background refresher that looks every cached host up again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/type.h"

namespace kiv {

struct cacheItem {
    std::string host;
    std::vector<std::string> ipList;
    Clock::SteadyPoint expireAt;
    int heapIndex = -1;
    bool keepAlive = false;
};

class cache {
public:
    cache(Duration expiration, std::shared_ptr<Clock> clock);
    // The stored list when the entry exists and is keep-alive or not yet expired.
    std::optional<std::vector<std::string>> Get(const std::string& host) const;
    void Put(const std::string& host, std::vector<std::string> ips);
    void Remove(const std::string& host, const std::string& ip);
    void SetKeepAlive(const std::string& host);
    std::vector<std::string> Keys() const;
    size_t HeapSize() const;

private:
    struct Later {
        bool operator()(const std::shared_ptr<cacheItem>& a, const std::shared_ptr<cacheItem>& b) const {
            return a->expireAt > b->expireAt;
        }
    };
    void popAndDelete();  // caller holds the write lock

    mutable std::shared_mutex lock_;
    std::priority_queue<std::shared_ptr<cacheItem>, std::vector<std::shared_ptr<cacheItem>>, Later> heap_;
    Clock::SteadyPoint cleanTime_;
    std::unordered_map<std::string, std::shared_ptr<cacheItem>> data_;
    Duration expiration_;
    std::shared_ptr<Clock> clock_;
};

using LookupFunc = std::function<std::expected<std::vector<std::string>, Error>(const std::string& host)>;

// Looks a host up with the system resolver: all IPv4 and IPv6 addresses as text.
std::expected<std::vector<std::string>, Error> SystemLookup(const std::string& host);

class resolver {
public:
    // Starts the refresher unless `startRefresher` is false (tests drive RefreshOnce themselves).
    resolver(Duration expiration, std::shared_ptr<Clock> clock = SystemClock(), LookupFunc lookup = SystemLookup,
             bool startRefresher = true);
    ~resolver();
    resolver(const resolver&) = delete;
    resolver& operator=(const resolver&) = delete;

    std::expected<std::vector<std::string>, Error> GetIpList(const std::string& host);
    std::expected<std::vector<std::string>, Error> GetIpListWithoutCache(const std::string& host);
    void RefreshOnce();
    kiv::cache& Cache() { return cache_; }

private:
    void refresher();

    kiv::cache cache_;
    LookupFunc lookup_;
    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kiv
