/*
 * Tells which files have stopped changing in size: Watch measures each one twice, kPeriod apart,
 * and Settled compares the remembered size with a fresh one, so it answers false for a path not
 * yet watched.
 */
#include "utils/size_watch.h"

#include "platform/files.h"

namespace orv {

namespace {

int64_t sizeOrUnreadable(const std::string& path, int64_t unreadable) {
    const auto info = platform::StatFile(path);
    return info ? static_cast<int64_t>(info->size) : unreadable;
}

}  // namespace

void SizeWatch::Watch(const std::vector<std::string>& paths, Clock& clock) {
    std::map<std::string, int64_t> before;
    for (const std::string& p : paths) before[p] = sizeOrUnreadable(p, kUnreadable);
    clock.Sleep(kPeriod);
    // Results of the previous Watch are dropped; a path whose size changed gets no entry.
    settled_.clear();
    for (const auto& [path, size] : before) {
        const int64_t now = sizeOrUnreadable(path, kUnreadable);
        if (size == kUnreadable || now == kUnreadable) {
            settled_[path] = kUnreadable;
        } else if (now == size) {
            settled_[path] = size;
        }
    }
}

bool SizeWatch::Settled(const std::string& path) const {
    const auto it = settled_.find(path);
    if (it == settled_.end()) return false;
    // A file unreadable at either measurement counts as settled without another look.
    if (it->second == kUnreadable) return true;
    return sizeOrUnreadable(path, kUnreadable) == it->second;
}

}  // namespace orv
