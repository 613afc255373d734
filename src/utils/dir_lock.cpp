// The working-directory lock. The operating-system calls sit in the two platform sections below;
// the rest is shared.
#include "utils/dir_lock.h"

#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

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

DirLock::DirLock(DirLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

DirLock::~DirLock() { release(); }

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

#ifndef _WIN32
// ---- POSIX: flock() on a descriptor of our own --------------------------------------------------
// flock() belongs to the open file description, so no other open or close of the same file in
// this process can drop it (unlike fcntl() record locks); O_CLOEXEC keeps it out of programs
// this process might start.

namespace {

std::optional<int64_t> readHolderPid(int fd) {
    char buf[kMaxPidText];
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return parsePidText(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::expected<DirLock, DirLock::Failure> DirLock::Acquire(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Failure{false, std::nullopt, std::strerror(errno)});

    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        Failure f = err == EWOULDBLOCK ? Failure{true, readHolderPid(fd), {}}
                                       : Failure{false, std::nullopt, std::strerror(err)};
        ::close(fd);
        return std::unexpected(std::move(f));
    }

    // The id is only for the message of a refused starter: the lock holds without it, so a
    // failed write is not a failure of the lock.
    const std::string text = fmt::format("{}\n", platform::ProcessId());
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
    return DirLock(static_cast<intptr_t>(fd));
}

void DirLock::release() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // closing the last descriptor drops the lock
    handle_ = -1;
}

#else
// ---- Windows: LockFileEx() on a handle of our own -----------------------------------------------
// The handle is not inheritable (no security attributes). A byte-range lock on Windows also keeps
// other processes from reading the locked bytes, so the lock covers one byte far past the
// process id text, which stays readable.

namespace {

constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB into the file: never part of its content

std::wstring widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string systemReason(DWORD code) { return fmt::format("system error {}", static_cast<unsigned long>(code)); }

std::optional<int64_t> readHolderPid(HANDLE h) {
    char buf[kMaxPidText];
    DWORD n = 0;
    OVERLAPPED at{};  // from offset 0
    if (!ReadFile(h, buf, sizeof buf, &n, &at) || n == 0) return std::nullopt;
    return parsePidText(std::string_view(buf, n));
}

}  // namespace

std::expected<DirLock, DirLock::Failure> DirLock::Acquire(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(Failure{false, std::nullopt, systemReason(GetLastError())});

    OVERLAPPED range{};
    range.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        const DWORD err = GetLastError();
        Failure f = err == ERROR_LOCK_VIOLATION ? Failure{true, readHolderPid(h), {}}
                                                : Failure{false, std::nullopt, systemReason(err)};
        CloseHandle(h);
        return std::unexpected(std::move(f));
    }

    // As on POSIX, the id only serves the message of a refused starter.
    const std::string text = fmt::format("{}\n", platform::ProcessId());
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h))
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return DirLock(reinterpret_cast<intptr_t>(h));
}

void DirLock::release() {
    if (handle_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing the handle drops its locks
    handle_ = -1;
}

#endif

}  // namespace orv
