#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under `base` (empty: the system's temporary directory), removed with its
// content.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orv-test", const std::filesystem::path& base = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, replacing the file.
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Reads the whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace testsupport
