/*
 * Does the file work through Win32 calls on UTF-16 paths, while callers pass and receive UTF-8.
 * Paths go in through PathFromUtf8, which gives long ones the extended-length form, and PathToUtf8
 * removes that form again. Where a handle has to be closed after a failure, the error code is
 * saved first, as closing may change it. SharedReadFile and LockedFile each own one handle, stored
 * as an integer in handle_ with -1 for closed; the lock lives as long as the handle and covers a
 * byte outside the content.
 */
#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/windows/utf16.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Paths at least this long get the extended-length form: 260 characters is the classic limit of
// a path, and 248 that of a directory a file is created in.
constexpr size_t kClassicPathLimit = 248;

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
// For shares: \\srv\data\f becomes \\?\UNC\srv\data\f.
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The system's text for an error code, as UTF-8, without the line break it ends with.
std::string systemText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as there are no arguments to fill them.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = win::Narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(static_cast<unsigned long>(code));
    return text;
}

std::string lastErrorText() { return systemText(GetLastError()); }

// Builds the form that is exempt from the classic limit: C:\a\..\b becomes \\?\C:\b. A path that
// cannot be expanded comes back as it was, and the call that uses it decides.
std::wstring extendedForm(std::wstring wide) {
    if (wide.starts_with(kExtendedPrefix)) return wide;
    // The full path: drive or share, backslashes only, no "." or ".." left (the extended form
    // takes every character literally).
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return wide;
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    // need counts the ending NUL and got does not: C:\b gives 5 and then 4. A got of need or more
    // means the full path grew between the calls, and the buffer does not hold it.
    if (got == 0 || got >= need) return wide;
    full.resize(got);
    if (full.starts_with(L"\\\\")) return std::wstring(kExtendedUncPrefix) + full.substr(2);
    return std::wstring(kExtendedPrefix) + full;
}

std::wstring widePath(std::string_view utf8) { return PathFromUtf8(utf8).native(); }

int64_t fileTimeSeconds(const FILETIME& ft) {
    // 100-nanosecond steps since 1601-01-01 UTC.
    constexpr int64_t kEpochDifference = 11644473600LL;
    // The halves join into one 64-bit count: 116444736000000000 ticks are 11644473600 seconds,
    // which gives 0, the start of 1970.
    const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return ticks / 10000000 - kEpochDifference;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One ReadFile at an offset: a synchronous handle reads from the position the OVERLAPPED names.
std::expected<size_t, std::string> readAt(HANDLE h, char* buf, size_t n, int64_t offset) {
    OVERLAPPED at{};
    // The offset is split into two 32-bit halves: 5 GiB is 0x140000000, so Offset is 0x40000000
    // and OffsetHigh is 1.
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and may return less than
    // n.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (ReadFile(h, buf, want, &got, &at)) return got;
    const DWORD err = GetLastError();
    // A read that starts at or past the end fails with this code; it becomes 0 bytes, as pread
    // answers there.
    if (err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(systemText(err));
}

}  // namespace

fs::path PathFromUtf8(std::string_view utf8) {
    std::wstring wide = win::Widen(utf8);
    if (wide.size() >= kClassicPathLimit) wide = extendedForm(std::move(wide));
    return fs::path(std::move(wide));
}

std::string PathToUtf8(const fs::path& path) {
    std::wstring_view wide = path.native();
    // Tested first, because this prefix begins with the shorter one. \\?\UNC\srv\data comes back
    // as \\srv\data: the two backslashes in front of the server are not in the stripped text, so
    // they are put back.
    if (wide.starts_with(kExtendedUncPrefix)) return "\\\\" + win::Narrow(wide.substr(kExtendedUncPrefix.size()));
    if (wide.starts_with(kExtendedPrefix)) wide.remove_prefix(kExtendedPrefix.size());
    return win::Narrow(wide);
}

// The size comes from the file itself, not from its directory entry (what the C runtime's stat
// and a directory listing report): the entry of a file another process still writes lags behind.
std::expected<FileInfo, std::string> StatFile(std::string_view path) {
    if (hasNul(path)) return std::unexpected(std::string(std::strerror(EINVAL)));
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking for attributes
    // only works even while another process has the file open without sharing.
    HANDLE h = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorText());
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return std::unexpected(systemText(err));
    FileInfo out;
    out.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.mtimeSeconds = fileTimeSeconds(info.ftLastWriteTime);
    out.isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return out;
}

std::expected<PathKind, std::string> KindOfPath(std::string_view path) {
    if (hasNul(path)) return std::unexpected(std::string(std::strerror(EINVAL)));
    const DWORD attrs = GetFileAttributesW(widePath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES)
        return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File;
    const DWORD err = GetLastError();
    // A missing folder on the way means the name does not exist either, as on POSIX systems.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return std::unexpected(systemText(err));
}

std::expected<std::vector<DirEntry>, std::string> ListDirectory(std::string_view dir) {
    if (hasNul(dir)) return std::unexpected(std::string(std::strerror(EINVAL)));
    std::wstring pattern = widePath(dir);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorText());
    std::vector<DirEntry> out;
    // The first entry is already in found, so the body runs before the first FindNextFileW. A
    // continue goes on to the loop condition, so skipping . or .. still moves to the next entry.
    do {
        const std::wstring_view name(found.cFileName);
        if (name == L"." || name == L"..") continue;
        out.push_back({win::Narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &found));
    const DWORD err = GetLastError();
    FindClose(h);
    // The loop ends alike at the last entry and on a failure; this code alone marks a complete
    // list.
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(systemText(err));
    return out;
}

std::FILE* OpenStream(std::string_view path, const char* mode) {
    if (hasNul(path)) {
        errno = EINVAL;
        return nullptr;
    }
    // "b": no line-end translation; "N": not inherited by programs this process starts.
    const std::wstring wmode = win::Widen(std::string(mode) + "bN");
    return _wfopen(widePath(path).c_str(), wmode.c_str());
}

// The C runtime's buffer has to reach the system before FlushFileBuffers can push it to disk. The
// first step reports through errno, the second through GetLastError.
std::string FlushToDisk(std::FILE* f) {
    if (std::fflush(f) != 0) return std::strerror(errno);
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))))) return lastErrorText();
    return {};
}

std::string WriteWholeFile(std::string_view path, std::string_view data) {
    if (hasNul(path)) return std::strerror(EINVAL);
    // CREATE_ALWAYS empties an existing file. Write sharing is left out, so no other process can
    // open the file for writing meanwhile.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastErrorText();
    while (!data.empty()) {
        DWORD put = 0;
        // WriteFile takes a 32-bit count: 2.5 GiB go out as 1, 1 and 0.5 GiB if each call writes
        // all it is given.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!WriteFile(h, data.data(), want, &put, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return systemText(err);
        }
        data.remove_prefix(put);
    }
    if (!CloseHandle(h)) return lastErrorText();
    return {};
}

std::string RenameOver(std::string_view from, std::string_view to) {
    if (hasNul(from) || hasNul(to)) return std::strerror(EINVAL);
    // Without MOVEFILE_REPLACE_EXISTING an existing target would make the call fail;
    // MOVEFILE_WRITE_THROUGH makes it return only once the move is on disk.
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastErrorText();
    return {};
}

std::string RemoveFile(std::string_view path) {
    if (hasNul(path)) return std::strerror(EINVAL);
    if (!DeleteFileW(widePath(path).c_str())) return lastErrorText();
    return {};
}

// ---- SharedReadFile ----------------------------------------------------------------------------
// Sharing read, write and delete: the writer (a server writing a backup, a copy tool) keeps its
// rights, and the file may be renamed or deleted while this handle is open.

std::expected<SharedReadFile, std::string> SharedReadFile::Open(std::string_view path) {
    if (hasNul(path)) return std::unexpected(std::string(std::strerror(EINVAL)));
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorText());
    return SharedReadFile(reinterpret_cast<intptr_t>(h));
}

std::expected<size_t, std::string> SharedReadFile::ReadAt(char* buf, size_t n, int64_t offset) const {
    return readAt(asHandle(handle_), buf, n, offset);
}

std::expected<int64_t, std::string> SharedReadFile::Size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(asHandle(handle_), &size)) return std::unexpected(lastErrorText());
    return static_cast<int64_t>(size.QuadPart);
}

void SharedReadFile::Close() {
    if (handle_ == -1) return;
    CloseHandle(asHandle(handle_));
    handle_ = -1;
}

// ---- LockedFile --------------------------------------------------------------------------------
// LockFileEx on a handle of our own (not inheritable: no security attributes). A byte-range lock
// on Windows also keeps other processes from reading the locked bytes, so the lock covers one
// byte far past any content, which stays readable.

namespace {
constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB into the file
}  // namespace

std::expected<LockedFile, LockedFile::Failure> LockedFile::Acquire(std::string_view path, size_t maxContent) {
    if (hasNul(path)) return std::unexpected(Failure{false, {}, std::strerror(EINVAL)});
    // Sharing all rights lets a second process open the file too, so the lock, not the open,
    // decides who holds it and the loser can still read the content.
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(Failure{false, {}, lastErrorText()});

    OVERLAPPED range{};
    range.OffsetHigh = kLockOffsetHigh;
    // One byte at 4 GiB is locked; a range past the end is allowed and does not grow the file. If
    // the byte is taken the call fails at once, and on success the returned object owns the
    // handle.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
        return LockedFile(reinterpret_cast<intptr_t>(h));

    const DWORD err = GetLastError();
    Failure f;
    if (err == ERROR_LOCK_VIOLATION) {
        f.held = true;
        f.content.resize(maxContent);
        auto n = readAt(h, f.content.data(), maxContent, 0);
        f.content.resize(n ? *n : 0);
    } else {
        f.reason = systemText(err);
    }
    CloseHandle(h);
    return std::unexpected(std::move(f));
}

// Asks for the lock without the exclusive flag, which makes it shared: it is granted only while
// nobody holds the exclusive one, and two probes do not block each other. A missing file counts as
// not held and is not created.
std::expected<std::optional<std::string>, std::string> LockedFile::Holder(std::string_view path, size_t maxContent) {
    if (hasNul(path)) return std::unexpected(std::string(std::strerror(EINVAL)));
    HANDLE h = CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return std::unexpected(systemText(err));
    }
    OVERLAPPED range{};
    range.OffsetHigh = kLockOffsetHigh;
    std::expected<std::optional<std::string>, std::string> out = std::nullopt;
    if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        // Unlocking has to name the same range as the lock did. It is done before the close, since
        // the system may release the locks of a closed handle with a delay.
        OVERLAPPED again{};
        again.OffsetHigh = kLockOffsetHigh;
        UnlockFileEx(h, 0, 1, 0, &again);
    } else if (const DWORD err = GetLastError(); err == ERROR_LOCK_VIOLATION) {
        std::string content(maxContent, '\0');
        auto n = readAt(h, content.data(), maxContent, 0);
        content.resize(n ? *n : 0);
        out = std::optional<std::string>(std::move(content));
    } else {
        out = std::unexpected(systemText(err));
    }
    CloseHandle(h);
    return out;
}

bool LockedFile::Rewrite(std::string_view text) {
    HANDLE h = asHandle(handle_);
    LARGE_INTEGER start{};
    // SetEndOfFile cuts at the current position, so the pointer goes to 0 first; WriteFile then
    // starts there as well.
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
    DWORD put = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) && put == text.size();
}

void LockedFile::Release() {
    if (handle_ == -1) return;
    CloseHandle(asHandle(handle_));  // closing the handle drops its locks
    handle_ = -1;
}

}  // namespace platform
