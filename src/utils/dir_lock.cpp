// The working-directory lock on top of the platform's file lock.
#include "utils/dir_lock.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace orv {

namespace {

// The largest lock file content that is read back: a process id and its line feed.
constexpr size_t kMaxPidText = 32;

// The process id a lock file holds: decimal digits ended by a line feed. Anything else (an
// empty file, or one whose holder is still writing it) names no one.
std::optional<int64_t> parsePidText(std::string_view text) {
    if (text.size() < 2 || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

std::expected<DirLock, Error> LockWorkingDirectory() {
    auto lock = DirLock::Acquire(kDirLockFile);
    if (lock) return std::move(*lock);
    const DirLock::Failure& f = lock.error();
    if (!f.held)
        return std::unexpected(
            Error(fmt::format("lock working directory failed, lock file:{}, err:{}", kDirLockFile, f.reason)));
    const std::string pidPart = f.holderPid ? fmt::format("pid:{}, ", *f.holderPid) : std::string();
    return std::unexpected(Error(
        fmt::format("another agent is running in this working directory, {}lock file:{}", pidPart, kDirLockFile)));
}

std::expected<std::optional<DirLock::Holding>, std::string> DirLock::Holder(const std::string& path) {
    auto held = platform::LockedFile::Holder(path, kMaxPidText);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::nullopt;
    return Holding{parsePidText(**held)};
}

std::expected<DirLock, DirLock::Failure> DirLock::Acquire(const std::string& path) {
    auto locked = platform::LockedFile::Acquire(path, kMaxPidText);
    // A holder that names no process may be a status look, which holds the lock for a moment
    // only: the lock is asked for again for a little while before it counts as held.
    for (int i = 0; i < 20 && !locked && locked.error().held && !parsePidText(locked.error().content); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        locked = platform::LockedFile::Acquire(path, kMaxPidText);
    }
    if (!locked) {
        const platform::LockedFile::Failure& f = locked.error();
        if (f.held) return std::unexpected(Failure{true, parsePidText(f.content), {}});
        return std::unexpected(Failure{false, std::nullopt, f.reason});
    }
    // The id is only for the message of a refused starter: the lock holds without it, so a
    // failed write is not a failure of the lock.
    (void)locked->Rewrite(fmt::format("{}\n", platform::ProcessId()));
    return DirLock(std::move(*locked));
}

}  // namespace orv
