#pragma once

// Files and paths. Every name is UTF-8 text on every platform; the Windows side hands the system
// UTF-16 and opens every file in binary mode.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// ---- Paths ---------------------------------------------------------------------------------

// The separator of the platform's paths: a backslash on Windows, a slash elsewhere.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The path that UTF-8 text names. On Windows an absolute path too long for the classic limit
// (260 characters) gets the extended-length form, so that every call taking the path reaches it;
// a relative one that long is made absolute first.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// The UTF-8 text of a path (without the extended-length prefix PathFromUtf8 may have added).
std::string PathToUtf8(const std::filesystem::path& path);

// ---- Names ---------------------------------------------------------------------------------

struct FileInfo {
    int64_t size = 0;
    int64_t mtimeSeconds = 0;  // last modification, seconds since 1970-01-01 UTC
    bool isDirectory = false;
};
// Size and modification time of what the path names; the error is the system's reason.
std::expected<FileInfo, std::string> StatFile(std::string_view path);

// What a path names. Missing only when the system answers that no such name exists; a name it
// cannot look up at all (too long, not a valid name) is an error with the system's reason.
enum class PathKind { Missing, File, Directory };
std::expected<PathKind, std::string> KindOfPath(std::string_view path);

// The names in a folder (without "." and ".."), in no particular order, with whether each is a
// folder itself. (The C runtime's directory reader behind std::filesystem on Windows does not
// take the extended-length form of a long path.)
struct DirEntry {
    std::string name;
    bool isDirectory = false;
};
std::expected<std::vector<DirEntry>, std::string> ListDirectory(std::string_view dir);

// Opens a C stream on the file, always in binary mode: `mode` is one of "r", "w", "a", "r+",
// "w+", "a+". nullptr with errno set when the system refuses.
std::FILE* OpenStream(std::string_view path, const char* mode);
// Writes what the stream buffers through to the storage device; empty, or the system's reason.
std::string FlushToDisk(std::FILE* f);
// Writes `data` as the whole content of the file (created or truncated); empty, or the reason.
std::string WriteWholeFile(std::string_view path, std::string_view data);
// Renames `from` to `to` in one step, replacing a file that `to` already names; empty, or the
// reason.
std::string RenameOver(std::string_view from, std::string_view to);
// Deletes the file; empty, or the reason (a missing file is a failure).
std::string RemoveFile(std::string_view path);

// ---- A file another process may still write ------------------------------------------------

// A read handle that leaves every other opener alone: writers keep writing, and the file can be
// renamed or deleted while it is open (on Windows its name stays until the last handle closes).
// Reads are positional, so several threads may read one handle at once.
class SharedReadFile {
public:
    static std::expected<SharedReadFile, std::string> Open(std::string_view path);

    SharedReadFile() = default;
    SharedReadFile(SharedReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    SharedReadFile& operator=(SharedReadFile&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;
    ~SharedReadFile() { Close(); }

    // Up to n bytes from `offset`; 0 at or past the end.
    std::expected<size_t, std::string> ReadAt(char* buf, size_t n, int64_t offset) const;
    // The current size: what writers have written so far.
    std::expected<int64_t, std::string> Size() const;
    bool IsOpen() const { return handle_ != -1; }
    void Close();

private:
    explicit SharedReadFile(intptr_t handle) : handle_(handle) {}
    intptr_t handle_ = -1;  // the descriptor or handle
};

// ---- An exclusive lock -----------------------------------------------------------------------

// An exclusive lock on a file (created when missing), taken without waiting and held until the
// object goes; the system drops it when the process ends in any way. The lock does not keep other
// processes from reading the file's content.
class LockedFile {
public:
    struct Failure {
        bool held = false;    // another holder has the lock
        std::string content;  // when held: the start of the file (at most maxContent bytes)
        std::string reason;   // when not held: the system's reason
    };
    static std::expected<LockedFile, Failure> Acquire(std::string_view path, size_t maxContent);
    // Whether another process holds the lock, looked at without creating the file: none when no
    // one does (or the file is not there); the start of the file (at most maxContent bytes) when
    // someone does; the system's reason when it cannot tell. The look takes a shared lock for
    // its own moment, which an Acquire at that very moment finds held.
    static std::expected<std::optional<std::string>, std::string> Holder(std::string_view path, size_t maxContent);

    LockedFile() = default;
    LockedFile(LockedFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    LockedFile& operator=(LockedFile&& other) noexcept {
        if (this != &other) {
            Release();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { Release(); }

    // Replaces the file's content; the lock stays. False when the system refuses.
    bool Rewrite(std::string_view text);
    void Release();

private:
    explicit LockedFile(intptr_t handle) : handle_(handle) {}
    intptr_t handle_ = -1;
};

}  // namespace platform
