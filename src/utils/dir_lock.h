#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/files.h"
#include "utils/error.h"

namespace orv {

// The file in the working directory whose lock an agent holds for its whole life.
inline constexpr const char* kDirLockFile = "orvBackupAgent.lock";

// An exclusive lock on a file, held until the object goes or the process ends. The
// operating system drops it when the process dies in any way, so a killed agent leaves no stale
// lock behind. The file itself stays (removing it would race a starting agent); it holds the
// holder's process id as text, so that a refused starter can name it.
class DirLock {
public:
    // Why a lock was not taken: another process holds it (with its id when the file names one),
    // or the system refused an operation (with its reason).
    struct Failure {
        bool held = false;
        std::optional<int64_t> holderPid;
        std::string reason;
    };

    // Takes the lock on `path` (created when missing) without waiting, then writes this
    // process's id into the file.
    static std::expected<DirLock, Failure> Acquire(const std::string& path);

    // Who holds the lock on `path` now, looked at without taking it: none when no one does; the
    // holder's process id when the file names one. The error is the system's reason.
    struct Holding {
        std::optional<int64_t> pid;
    };
    static std::expected<std::optional<Holding>, std::string> Holder(const std::string& path);

private:
    explicit DirLock(platform::LockedFile file) : file_(std::move(file)) {}

    platform::LockedFile file_;
};

// Locks the agent's working directory through kDirLockFile. The error's message is the one-line
// text for the operator.
std::expected<DirLock, Error> LockWorkingDirectory();

}  // namespace orv
