/*
 * Checks, reads and deletes files through the platform layer and turns its answers into the
 * messages and errors the callers report. The path checks sort a path into missing, unreadable or
 * of the wrong kind, and LocateBackupFile applies the file check to up to two places. No state is
 * kept between calls, so they need no particular order.
 */
#include "utils/tool_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "utils/log_util.h"

namespace orv {

std::string CheckDirectoryValid(const std::string& path) {
    const auto kind = platform::KindOfPath(path);
    // A missing path is a normal answer and is returned without a log entry; a failed lookup or a
    // wrong kind is logged as well.
    if (kind && *kind == platform::PathKind::Missing) return "目录(" + path + ")不存在";
    if (!kind) {
        std::string msg = "获取目录信息失败：" + kind.error();
        LogError(msg);
        return msg;
    }
    if (*kind != platform::PathKind::Directory) {
        std::string msg = "路径（" + path + ") 不是目录";
        LogError(msg);
        return msg;
    }
    return {};
}

FileCheck CheckFileValid(const std::string& path) {
    const auto kind = platform::KindOfPath(path);
    if (kind && *kind == platform::PathKind::Missing) return {"文件不存在, filePath:" + path, kFileStatusNotExist};
    if (!kind) {
        std::string msg = "获取文件信息失败：" + kind.error();
        LogError(msg);
        return {msg, kFileStatusUnknown};
    }
    if (*kind == platform::PathKind::Directory) {
        std::string msg = "路径（" + path + ") 不是文件，是一个目录";
        LogError(msg);
        return {msg, kFileStatusIsDir};
    }
    return {"", kFileStatusPass};
}

LocatedFile LocateBackupFile(const std::string& localPath, const std::string& recordedPath) {
    LocatedFile local{localPath, CheckFileValid(localPath)};
    // Only a missing local file leads to the recorded path; a directory or an unreadable entry
    // keeps its own message. A relative recorded path would be resolved against this process's
    // working directory, so it is not tried.
    if (local.check.status != kFileStatusNotExist || recordedPath.empty() || recordedPath == localPath ||
        !platform::PathFromUtf8(recordedPath).is_absolute())
        return local;
    LocatedFile there{recordedPath, CheckFileValid(recordedPath)};
    return there.check.message.empty() ? there : local;
}

std::pair<bool, Error> CheckFileSizeChanged(const std::string& path, Clock& clock) {
    // The size comes from the file itself: what its writer has written so far.
    const auto before = platform::StatFile(path);
    if (!before) return {false, Error(fmt::format("stat {}: {}", path, before.error()))};
    // Blocks the caller for two seconds of the given clock.
    clock.Sleep(std::chrono::seconds(2));
    const auto after = platform::StatFile(path);
    // A failure also returns false as the first value, so the error has to be looked at before
    // that value means "unchanged".
    if (!after) return {false, Error(fmt::format("stat {}: {}", path, after.error()))};
    return {before->size != after->size, Error()};
}

std::string GetFileName(std::string_view path, char sep) {
    // Without a separator the whole text is the name; a text ending in one gives an empty name.
    const size_t pos = path.rfind(sep);
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string BuildFilePath(std::string_view dir, std::string_view name, char sep) {
    std::string out(dir);
    out += sep;
    out += name;
    return out;
}

std::expected<std::string, Error> ReadFileBytes(const std::string& path) {
    // Shared with any writer (the agent's log, a manifest being replaced): reading never stops
    // another process from writing, renaming or deleting the file.
    auto file = platform::SharedReadFile::Open(path);
    if (!file) return std::unexpected(Error(fmt::format("open {}: {}", path, file.error())));
    std::string out;
    char buf[65536];
    while (true) {
        // The bytes gathered so far are the next offset, so a short read simply continues from
        // there. Only a read of zero bytes ends the loop, and what is appended meanwhile is read
        // too.
        auto n = file->ReadAt(buf, sizeof buf, static_cast<int64_t>(out.size()));
        if (!n) return std::unexpected(Error(fmt::format("read {}: {}", path, n.error())));
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Error FlushToDisk(std::FILE* f) {
    const std::string why = platform::FlushToDisk(f);
    return why.empty() ? Error() : Error(why);
}

void RemoveFile(const std::string& path) {
    // The caller gets no result; a failure shows only in the log.
    if (const std::string why = platform::RemoveFile(path); !why.empty()) {
        LogError(fmt::format("remove backup file failed, msg:{}, file:{}", why, path));
        return;
    }
    LogInfo("remove backup file success, file:" + path);
}

bool IsInteger(std::string_view text) {
    if (text.empty()) return false;
    std::string_view digits = text;
    // Just one sign is removed, so "+-5" fails the digit loop and a sign alone is refused as
    // empty.
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Range check on the signed text ("+" is not accepted by from_chars).
    std::string signedText = text.front() == '+' ? std::string(digits) : std::string(text);
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
    // Digits alone are not enough: "9223372036854775807" passes, while one more is out of range
    // and gives an error code.
    return ec == std::errc() && p == signedText.data() + signedText.size();
}

}  // namespace orv
