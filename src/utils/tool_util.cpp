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
    clock.Sleep(std::chrono::seconds(2));
    const auto after = platform::StatFile(path);
    if (!after) return {false, Error(fmt::format("stat {}: {}", path, after.error()))};
    return {before->size != after->size, Error()};
}

std::string GetFileName(std::string_view path, char sep) {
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
    if (const std::string why = platform::RemoveFile(path); !why.empty()) {
        LogError(fmt::format("remove backup file failed, msg:{}, file:{}", why, path));
        return;
    }
    LogInfo("remove backup file success, file:" + path);
}

DateTime ZeroDateTime() {
    using namespace std::chrono;
    return DateTime(duration_cast<microseconds>(sys_days(year(1) / January / 1).time_since_epoch()));
}

namespace {

// Reads exactly `n` digits (or between minN and maxN when they differ) starting at pos.
bool readDigits(std::string_view s, size_t& pos, size_t minN, size_t maxN, int& value) {
    size_t n = 0;
    value = 0;
    while (pos + n < s.size() && n < maxN && s[pos + n] >= '0' && s[pos + n] <= '9') {
        value = value * 10 + (s[pos + n] - '0');
        ++n;
    }
    if (n < minN) return false;
    pos += n;
    return true;
}

bool expectChar(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

}  // namespace

std::expected<DateTime, Error> ParseDateTime(std::string_view text) {
    if (text.empty()) return ZeroDateTime();
    int y, mo, d, h, mi, se;
    long long micros = 0;
    size_t pos = 0;
    bool ok = readDigits(text, pos, 4, 4, y) && expectChar(text, pos, '-') && readDigits(text, pos, 2, 2, mo) &&
              expectChar(text, pos, '-') && readDigits(text, pos, 2, 2, d) && expectChar(text, pos, ' ') &&
              readDigits(text, pos, 1, 2, h) && expectChar(text, pos, ':') && readDigits(text, pos, 2, 2, mi) &&
              expectChar(text, pos, ':') && readDigits(text, pos, 2, 2, se);
    if (ok && pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        size_t n = 0;
        long long scale = 100000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale > 0) {
                micros += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
            ++n;
        }
        ok = n > 0;
    }
    ok = ok && pos == text.size() && mo >= 1 && mo <= 12 && d >= 1 && d <= daysIn(y, mo) && h <= 23 && mi <= 59 &&
         se <= 59;
    if (ok) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
        tm.tm_isdst = -1;
        errno = 0;
        const time_t secs = mktime(&tm);
        if (!(secs == static_cast<time_t>(-1) && errno != 0))
            return DateTime(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
    }
    std::string msg =
        fmt::format("Error parsing time, time format not right:{}, right format:2006-01-02 15:04:05", text);
    LogError(msg);
    return std::unexpected(Error(msg));
}

bool IsInteger(std::string_view text) {
    if (text.empty()) return false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Range check on the signed text ("+" is not accepted by from_chars).
    std::string signedText = text.front() == '+' ? std::string(digits) : std::string(text);
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
    return ec == std::errc() && p == signedText.data() + signedText.size();
}

}  // namespace orv
