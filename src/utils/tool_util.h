#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/time_text.h"

namespace orv {

// Separator of the platform's paths. Path helpers take it as a parameter so that both forms
// can be exercised anywhere.
inline constexpr char kPathSeparator = platform::kPathSeparator;

inline constexpr const char* kFileStatusPass = "Pass";
inline constexpr const char* kFileStatusNotExist = "File Not Exist";
inline constexpr const char* kFileStatusIsDir = "File is dir";
inline constexpr const char* kFileStatusUnknown = "unknown reason";

struct FileCheck {
    std::string message;  // empty when the path is an existing file
    std::string status;   // one of the kFileStatus words
};

// Empty when the path is an existing directory, else the reason.
std::string CheckDirectoryValid(const std::string& path);
// Whether the path is an existing file, with the reason when it is not.
FileCheck CheckFileValid(const std::string& path);

// Where a backup file is read from: localPath in the backup directory first (operators copy files
// in), then recordedPath, the path the server recorded, when that is another absolute path and a
// regular file there. The check is that of the path returned; a file found nowhere gives
// localPath with its check.
struct LocatedFile {
    std::string path;
    FileCheck check;
};
LocatedFile LocateBackupFile(const std::string& localPath, const std::string& recordedPath);
// Whether the file's size changed within 2 seconds; an error when the size could not be read.
std::pair<bool, Error> CheckFileSizeChanged(const std::string& path, Clock& clock = RealClock::Instance());
// The last component of a path: the text after the last separator.
std::string GetFileName(std::string_view path, char sep = kPathSeparator);
// The file `name` inside `dir`: the directory, a separator and the name, nothing else changed.
std::string BuildFilePath(std::string_view dir, std::string_view name, char sep = kPathSeparator);
// The whole content of a file; the error carries the system's reason.
std::expected<std::string, Error> ReadFileBytes(const std::string& path);
// Writes what the stream buffers through to the storage device.
Error FlushToDisk(std::FILE* f);
// Deletes the file and logs the outcome.
void RemoveFile(const std::string& path);

// Whether the text is an optionally signed decimal integer that fits in 64 bits.
bool IsInteger(std::string_view text);

}  // namespace orv
