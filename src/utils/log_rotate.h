#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct RotationOptions {
    std::filesystem::path path = "orvBackupAgent.log";
    std::uint64_t maxSize = 20ull * 1024 * 1024;
    int maxBackups = 30;
    std::chrono::hours maxAge = std::chrono::hours(24 * 30);
};

// A log file that is moved aside to a UTC-stamped name ("<base>-2025-04-02T06-44-05.123<ext>")
// once the next line would make it larger than maxSize. The file is opened on the first
// write; after each rotation, and once after the first write, old rotated files are
// removed in the background. Writes are unbuffered: a line is in the file when Write returns.
class RotatingFile {
public:
    explicit RotatingFile(RotationOptions options);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes the whole line; returns the reason when it could not be written.
    std::optional<std::string> Write(std::string_view line);

private:
    std::optional<std::string> openLocked(std::uint64_t nextLine);
    std::optional<std::string> rotateLocked();
    void startCleanup();
    std::string pathText() const;

    RotationOptions options_;
    std::mutex mu_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    bool cleanedOnce_ = false;
};

// Name of a rotated file for the given rotation time.
std::string RotatedLogName(const std::filesystem::path& active, std::chrono::system_clock::time_point t);

// Removes rotated files of `active` beyond the newest maxBackups and those whose name time is
// older than maxAge before `now`. The active file is never touched. Returns how many were removed.
int CleanupRotatedLogs(const std::filesystem::path& active, int maxBackups, std::chrono::hours maxAge,
                       std::chrono::system_clock::time_point now);

}  // namespace orv
