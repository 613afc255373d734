/*
 * Appends lines to a size-limited log file and moves the full one aside under a time-stamped name.
 * Write is the way in: it takes the lock, opens the file if needed, rotates when the line would
 * not fit, then writes. openLocked and rotateLocked count on that lock being held. Cleanup runs on
 * a detached thread and works from the file names on disk, not from the object's state, so it may
 * outlast the object.
 */
#include "utils/log_rotate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/time.h"
#include "utils/time_text.h"

namespace orv {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::string stemOf(const fs::path& p) { return platform::PathToUtf8(p.stem()); }
std::string extOf(const fs::path& p) { return platform::PathToUtf8(p.extension()); }

// Parses the time stamp of a rotated file name; nullopt when the name is not one.
std::optional<system_clock::time_point> rotatedTime(const std::string& name, const std::string& stem,
                                                    const std::string& ext) {
    const std::string prefix = stem + "-";
    // 2025-04-02T06-44-05.123
    constexpr size_t stampLen = 23;
    // The exact length is checked first, which keeps the positions used below within the name. For
    // an active file "agent.log" a rotated name has 6 + 23 + 4 = 33 characters, so "agent.log"
    // itself is turned down here.
    if (name.size() != prefix.size() + stampLen + ext.size()) return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
    return ReadRotationStamp(std::string_view(name).substr(prefix.size(), stampLen));
}

}  // namespace

std::string RotatedLogName(const fs::path& active, system_clock::time_point t) {
    return stemOf(active) + "-" + RotationStamp(t) + extOf(active);
}

int CleanupRotatedLogs(const fs::path& active, int maxBackups, std::chrono::hours maxAge,
                       system_clock::time_point now) {
    fs::path dir = active.parent_path();
    // A bare file name has an empty parent path; its rotated files lie in the working directory.
    if (dir.empty()) dir = ".";
    const std::string stem = stemOf(active), ext = extOf(active);
    std::vector<std::pair<system_clock::time_point, std::string>> rotated;
    const std::string dirText = platform::PathToUtf8(dir);
    auto entries = platform::ListDirectory(dirText);
    if (!entries) return 0;
    for (const platform::DirEntry& e : *entries) {
        if (e.isDirectory) continue;
        if (auto t = rotatedTime(e.name, stem, ext))
            rotated.emplace_back(*t, platform::PathToUtf8(dir / platform::PathFromUtf8(e.name)));
    }
    // Newest first, so the index below tells how many files are kept ahead of this one: with
    // maxBackups 30, index 30 and up are too many.
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int removed = 0;
    for (size_t i = 0; i < rotated.size(); ++i) {
        // A limit of zero or less switches its check off; with both off nothing is removed.
        const bool tooMany = maxBackups > 0 && i >= static_cast<size_t>(maxBackups);
        const bool tooOld = maxAge.count() > 0 && rotated[i].first < now - maxAge;
        // An empty result from RemoveFile means success. A file that could not be removed is not
        // counted and comes up again at the next cleanup.
        if ((tooMany || tooOld) && platform::RemoveFile(rotated[i].second).empty()) ++removed;
    }
    return removed;
}

RotatingFile::RotatingFile(RotationOptions options) : options_(std::move(options)) {}

std::string RotatingFile::pathText() const { return platform::PathToUtf8(options_.path); }

RotatingFile::~RotatingFile() {
    if (file_) std::fclose(file_);
}

std::optional<std::string> RotatingFile::openLocked(std::uint64_t nextLine) {
    std::error_code ec;
    const auto st = fs::status(options_.path, ec);
    if (fs::exists(st)) {
        const auto existing = fs::file_size(options_.path, ec);
        // A file left from an earlier run is continued only if the next line still fits. With
        // maxSize 100 and 90 bytes present, a line of 10 is appended and a line of 11 causes a
        // rotation. A size that cannot be read also leads to a rotation.
        if (!ec && existing + nextLine <= options_.maxSize) {
            file_ = platform::OpenStream(pathText(), "a");
            if (!file_) return fmt::format("open {}: {}", pathText(), std::strerror(errno));
            std::setvbuf(file_, nullptr, _IONBF, 0);
            size_ = existing;
            return std::nullopt;
        }
        if (auto err = rotateLocked()) return err;
        return std::nullopt;
    }
    file_ = platform::OpenStream(pathText(), "w");
    if (!file_) return fmt::format("open {}: {}", pathText(), std::strerror(errno));
    std::setvbuf(file_, nullptr, _IONBF, 0);
    size_ = 0;
    return std::nullopt;
}

std::optional<std::string> RotatingFile::rotateLocked() {
    // Closing and clearing the stream first means that when a later step fails, file_ stays null
    // and the next Write starts again through openLocked.
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    if (fs::exists(options_.path, ec)) {
        // Two rotations within one millisecond must not overwrite each other's file.
        auto t = system_clock::now();
        fs::path target = options_.path.parent_path() / platform::PathFromUtf8(RotatedLogName(options_.path, t));
        while (fs::exists(target, ec)) {
            // The name carries milliseconds, so a taken stamp ending in 05.123 moves on to 05.124
            // until a free one is found.
            t += std::chrono::milliseconds(1);
            target = options_.path.parent_path() / platform::PathFromUtf8(RotatedLogName(options_.path, t));
        }
        if (const std::string why = platform::RenameOver(pathText(), platform::PathToUtf8(target)); !why.empty())
            return fmt::format("rotate {}: {}", pathText(), why);
    }
    file_ = platform::OpenStream(pathText(), "w");
    if (!file_) return fmt::format("open {}: {}", pathText(), std::strerror(errno));
    std::setvbuf(file_, nullptr, _IONBF, 0);
    size_ = 0;
    startCleanup();
    return std::nullopt;
}

void RotatingFile::startCleanup() {
    // Set here rather than in Write, so that a rotation during the first write does not lead to a
    // second cleanup right after it.
    cleanedOnce_ = true;
    // The path and limits are captured by value; the thread must not refer to this object, which
    // may be gone before it finishes.
    std::thread([path = options_.path, n = options_.maxBackups, age = options_.maxAge] {
        CleanupRotatedLogs(path, n, age, system_clock::now());
    }).detach();
}

std::optional<std::string> RotatingFile::Write(std::string_view line) {
    std::lock_guard lock(mu_);
    // Such a line would not fit even in an empty file, so it is refused before any rotation is
    // spent on it.
    if (line.size() > options_.maxSize)
        return fmt::format("log line of {} bytes is larger than the maximum file size {}", line.size(),
                           options_.maxSize);
    if (!file_) {
        if (auto err = openLocked(line.size())) return err;
    } else if (size_ + line.size() > options_.maxSize) {
        if (auto err = rotateLocked()) return err;
    }
    const size_t n = std::fwrite(line.data(), 1, line.size(), file_);
    // After a short write the bytes that did go out still count, which keeps size_ in step with
    // the file.
    size_ += n;
    if (n != line.size()) {
        // errno is saved first, since the calls that follow may change it.
        const int e = errno;
        std::clearerr(file_);
        return fmt::format("write {}: {}", pathText(), std::strerror(e));
    }
    if (!cleanedOnce_) startCleanup();
    return std::nullopt;
}

}  // namespace orv
