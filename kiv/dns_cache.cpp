/*
 * Caches host lookups for a set time and renews them from a background thread. A lookup result
 * goes into a map, which answers reads, and into a heap ordered by expiry, which drives eviction.
 * The two can differ, because replacing or removing a host leaves its old heap item behind until
 * that is popped. One shared mutex guards both, and it is not held while a lookup runs.
 */
#include "kiv/dns_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/consts.h"
#include "platform/net.h"

namespace kiv {

// cleanTime_ is declared before clock_, so the clock is read before the pointer is moved away.
cache::cache(Duration expiration, std::shared_ptr<Clock> clock)
    : cleanTime_(clock->SteadyNow()), expiration_(expiration), clock_(std::move(clock)) {}

std::optional<std::vector<std::string>> cache::Get(const std::string& host) const {
    std::shared_lock lk(lock_);
    auto it = data_.find(host);
    if (it == data_.end()) return std::nullopt;
    if (!it->second->keepAlive && it->second->expireAt < clock_->SteadyNow()) return std::nullopt;
    return it->second->ipList;
}

void cache::popAndDelete() {
    auto item = heap_.top();
    heap_.pop();
    item->heapIndex = -1;
    // The popped item may be stale, as a second Put for a host leaves the first item in the heap.
    // Comparing expiries keeps the host's newer entry in the map.
    auto it = data_.find(item->host);
    if (it != data_.end() && it->second->expireAt == item->expireAt) data_.erase(it);
}

void cache::Put(const std::string& host, std::vector<std::string> ips) {
    std::unique_lock lk(lock_);
    auto now = clock_->SteadyNow();
    auto item = std::make_shared<cacheItem>();
    item->host = host;
    item->ipList = std::move(ips);
    item->expireAt = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(expiration_);
    data_[host] = item;
    heap_.push(item);
    // Stale items count towards the cap too. The item with the earliest expiry goes, whichever
    // host was just added.
    if (heap_.size() > DefaultCacheCap) popAndDelete();
    if (now > cleanTime_) {
        cleanTime_ = now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(expiration_);
        // Removes at most five expired items per sweep, which bounds the work done under the write
        // lock; the rest wait for a later sweep.
        for (int i = 0; i < 5 && !heap_.empty(); ++i) {
            if (!(heap_.top()->expireAt < now)) break;
            popAndDelete();
        }
    }
}

void cache::Remove(const std::string& host, const std::string& ip) {
    std::unique_lock lk(lock_);
    auto it = data_.find(host);
    if (it == data_.end()) return;
    auto& list = it->second->ipList;
    list.erase(std::remove(list.begin(), list.end(), ip), list.end());
    // An empty list must not stay cached, or Get would report a hit without addresses. The heap
    // item remains, and popAndDelete copes with a host that is gone from the map.
    if (list.empty()) data_.erase(it);
}

void cache::SetKeepAlive(const std::string& host) {
    std::unique_lock lk(lock_);
    auto it = data_.find(host);
    // The flag lasts until the next Put for the host, which installs a new item with keepAlive
    // false.
    if (it != data_.end()) it->second->keepAlive = true;
}

std::vector<std::string> cache::Keys() const {
    std::shared_lock lk(lock_);
    std::vector<std::string> keys;
    keys.reserve(data_.size());
    for (const auto& [k, v] : data_) keys.push_back(k);
    return keys;
}

size_t cache::HeapSize() const {
    std::shared_lock lk(lock_);
    return heap_.size();
}

std::expected<std::vector<std::string>, Error> SystemLookup(const std::string& host) {
    auto ips = platform::ResolveHost(host);
    if (!ips) return std::unexpected(NewError(fmt::format("lookup {}: {}", host, ips.error())));
    if (ips->empty()) return std::unexpected(NewError(fmt::format("lookup {}: no such host", host)));
    return std::move(*ips);
}

resolver::resolver(Duration expiration, std::shared_ptr<Clock> clock, LookupFunc lookup, bool startRefresher)
    : cache_(expiration, std::move(clock)), lookup_(std::move(lookup)) {
    if (startRefresher) thread_ = std::thread([this] { refresher(); });
}

// Setting stop_ under the mutex keeps the refresher from missing the wake-up between its check and
// its wait. The join waits for a refresh round already in progress.
resolver::~resolver() {
    {
        std::lock_guard lk(stopMu_);
        stop_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::expected<std::vector<std::string>, Error> resolver::GetIpList(const std::string& host) {
    if (auto hit = cache_.Get(host)) return *hit;
    return GetIpListWithoutCache(host);
}

std::expected<std::vector<std::string>, Error> resolver::GetIpListWithoutCache(const std::string& host) {
    auto ips = lookup_(host);
    // A failed lookup is returned without being stored, so the next call tries again.
    if (!ips) return ips;
    cache_.Put(host, *ips);
    return ips;
}

void resolver::RefreshOnce() {
    for (const auto& host : cache_.Keys()) {
        // When a lookup fails, the old addresses stay usable past their expiry.
        if (!GetIpListWithoutCache(host)) cache_.SetKeepAlive(host);
    }
}

void resolver::refresher() {
    std::unique_lock lk(stopMu_);
    while (!stop_) {
        if (stopCv_.wait_for(lk, RefreshInterval, [this] { return stop_; })) break;
        // Released during the lookups so that the destructor can set stop_ without waiting for
        // them.
        lk.unlock();
        RefreshOnce();
        lk.lock();
    }
}

}  // namespace kiv
