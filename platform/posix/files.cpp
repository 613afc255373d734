/*
 * Does file work with plain POSIX calls and hands failures back as the system's error text. The
 * flush, write, rename and remove functions return an empty string on success; the lookups and the
 * opens of the two classes use std::expected. Functions that go to the system with a path first
 * turn away a NUL byte. SharedReadFile and LockedFile each own one descriptor in handle_, where -1
 * means closed, and a lock lasts as long as its descriptor stays open.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// A path holding a NUL byte cannot name a file: the system would see only the text before it.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string errnoText(int err) { return std::strerror(err); }

// Repeats the open while a signal interrupts it; on failure returns -1 with errno still set for
// the caller. O_CLOEXEC keeps the descriptor out of programs this process starts. The mode counts
// only with O_CREAT.
int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::expected<FileInfo, std::string> StatFile(std::string_view path) {
    if (hasNul(path)) return std::unexpected(errnoText(EINVAL));
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(errnoText(errno));
    return FileInfo{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec), S_ISDIR(st.st_mode)};
}

std::expected<PathKind, std::string> KindOfPath(std::string_view path) {
    if (hasNul(path)) return std::unexpected(errnoText(EINVAL));
    // As stat(2) answers: a missing name or a file where a folder should be on the way (ENOENT,
    // ENOTDIR) is missing, any other failure is the system's reason.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(std::filesystem::path(path), ec);
    // For a missing name ec can be set as well, so this test has to come before the one on ec.
    if (st.type() == std::filesystem::file_type::not_found) return PathKind::Missing;
    if (ec) return std::unexpected(ec.message());
    return std::filesystem::is_directory(st) ? PathKind::Directory : PathKind::File;
}

std::expected<std::vector<DirEntry>, std::string> ListDirectory(std::string_view dir) {
    if (hasNul(dir)) return std::unexpected(errnoText(EINVAL));
    std::error_code ec;
    std::vector<DirEntry> out;
    // Opening and stepping report through the same ec, which ends the loop; entries gathered
    // before a failure are dropped, so a caller never gets a partial list.
    for (std::filesystem::directory_iterator it(std::filesystem::path(dir), ec), end; !ec && it != end;
         it.increment(ec)) {
        // An error of its own for the type: an entry whose type cannot be read, such as a dangling
        // link, is listed as no directory and does not end the listing.
        std::error_code typeEc;
        out.push_back({it->path().filename().native(), it->is_directory(typeEc)});
    }
    if (ec) return std::unexpected(ec.message());
    return out;
}

std::FILE* OpenStream(std::string_view path, const char* mode) {
    if (hasNul(path)) {
        errno = EINVAL;
        return nullptr;
    }
    // "e": the descriptor is closed in programs this process starts.
    return std::fopen(std::string(path).c_str(), (std::string(mode) + "e").c_str());
}

// fflush hands the stream's buffer to the kernel, and only then can fsync push those bytes on to
// the device; the other way round the buffered tail would be missed.
std::string FlushToDisk(std::FILE* f) {
    if (std::fflush(f) != 0) return errnoText(errno);
    if (::fsync(::fileno(f)) != 0) return errnoText(errno);
    return {};
}

std::string WriteWholeFile(std::string_view path, std::string_view data) {
    if (hasNul(path)) return errnoText(EINVAL);
    const int fd = openRetrying(std::string(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errnoText(errno);
    // write may take fewer bytes than offered: if it takes 4 of 10, the next pass offers the 6
    // that are left. Empty data skips the loop and leaves an empty file.
    while (!data.empty()) {
        const ssize_t k = ::write(fd, data.data(), data.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return errnoText(err);
        }
        data.remove_prefix(static_cast<size_t>(k));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return errnoText(errno);
    return {};
}

std::string RenameOver(std::string_view from, std::string_view to) {
    if (hasNul(from) || hasNul(to)) return errnoText(EINVAL);
    if (std::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return errnoText(errno);
    return {};
}

std::string RemoveFile(std::string_view path) {
    if (hasNul(path)) return errnoText(EINVAL);
    if (::unlink(std::string(path).c_str()) != 0) return errnoText(errno);
    return {};
}

// ---- SharedReadFile ----------------------------------------------------------------------------
// POSIX opens never lock other openers out: a plain read-only descriptor is all it takes.

std::expected<SharedReadFile, std::string> SharedReadFile::Open(std::string_view path) {
    if (hasNul(path)) return std::unexpected(errnoText(EINVAL));
    const int fd = openRetrying(std::string(path), O_RDONLY);
    if (fd < 0) return std::unexpected(errnoText(errno));
    return SharedReadFile(fd);
}

// pread takes the offset as an argument and leaves the descriptor's position alone, so calls do
// not disturb each other. The count may be below n; for a nonzero n, 0 means the offset is at or
// past the end.
std::expected<size_t, std::string> SharedReadFile::ReadAt(char* buf, size_t n, int64_t offset) const {
    while (true) {
        const ssize_t k = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
        if (k >= 0) return static_cast<size_t>(k);
        if (errno != EINTR) return std::unexpected(errnoText(errno));
    }
}

std::expected<int64_t, std::string> SharedReadFile::Size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errnoText(errno));
    return static_cast<int64_t>(st.st_size);
}

void SharedReadFile::Close() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

// ---- LockedFile --------------------------------------------------------------------------------
// flock() belongs to the open file description, so no other open or close of the same file in
// this process can drop it (unlike fcntl() record locks).

std::expected<LockedFile, LockedFile::Failure> LockedFile::Acquire(std::string_view path, size_t maxContent) {
    if (hasNul(path)) return std::unexpected(Failure{false, {}, errnoText(EINVAL)});
    const int fd = openRetrying(std::string(path), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return std::unexpected(Failure{false, {}, errnoText(errno)});
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return LockedFile(fd);

    const int err = errno;
    Failure f;
    if (err == EWOULDBLOCK) {
        f.held = true;
        // flock is advisory, so the holder's text can be read without the lock. The string is
        // sized to the limit, then cut to what was read; a failed read gives an empty text.
        f.content.resize(maxContent);
        ssize_t n;
        do {
            n = ::pread(fd, f.content.data(), maxContent, 0);
        } while (n < 0 && errno == EINTR);
        f.content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        f.reason = errnoText(err);
    }
    ::close(fd);
    return std::unexpected(std::move(f));
}

// Probes with a shared lock: if it is granted, nobody holds the exclusive one and the answer is
// nullopt, as for a missing file; if it is refused, the answer is the holder's text. Being shared,
// two probes at once do not take each other for a holder.
std::expected<std::optional<std::string>, std::string> LockedFile::Holder(std::string_view path, size_t maxContent) {
    if (hasNul(path)) return std::unexpected(errnoText(EINVAL));
    const int fd = openRetrying(std::string(path), O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errnoText(errno));
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    std::expected<std::optional<std::string>, std::string> out = std::nullopt;
    if (rc != 0 && errno == EWOULDBLOCK) {
        std::string content(maxContent, '\0');
        ssize_t n;
        do {
            n = ::pread(fd, content.data(), maxContent, 0);
        } while (n < 0 && errno == EINTR);
        content.resize(n > 0 ? static_cast<size_t>(n) : 0);
        out = std::optional<std::string>(std::move(content));
    } else if (rc != 0) {
        out = std::unexpected(errnoText(errno));
    }
    ::close(fd);  // drops the shared lock when it was taken
    return out;
}

// Cutting to zero first keeps the tail of a longer old text from staying behind. A short write
// counts as failure.
bool LockedFile::Rewrite(std::string_view text) {
    const int fd = static_cast<int>(handle_);
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void LockedFile::Release() {
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));  // closing the last descriptor drops the lock
    handle_ = -1;
}

}  // namespace platform
