// The operator's verify: the bucket checked against the local database, read only (the storage is
// written to only when asked to abort stale multipart uploads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/start_param.h"
#include "storage/meta_db_reader.h"

namespace orv {

// Exit statuses of the verify mode.
inline constexpr int kVerifyWhole = 0;
inline constexpr int kVerifyFailed = 1;   // the local database or the bucket could not be read
inline constexpr int kVerifyDiffers = 3;  // at least one difference

// One line of the table of differences.
struct VerifyDifference {
    std::string set;     // set ID, or "-" for what belongs to no one set
    std::string name;    // object key
    std::string what;    // "object missing", "size differs", "crc differs", "manifest differs", "stale upload", ...
    std::string local;   // what the local side says
    std::string bucket;  // what the bucket says
};

// An open multipart upload that a checkpoint in the backup directory records.
struct OpenUpload {
    std::string key;
    std::string file;  // the local file the checkpoint names
    std::string uploadId;
    int64_t ageSeconds = 0;  // since the checkpoint was last written
    std::string state;       // "in progress", "file uploaded", "file gone"
    std::string action;      // "aborted", "abort failed: ...", or empty
};

struct VerifyReport {
    int64_t objectsChecked = 0;
    int64_t crcChecked = 0;
    std::vector<VerifyDifference> differences;
    std::vector<OpenUpload> openUploads;

    int ExitCode() const { return differences.empty() ? kVerifyWhole : kVerifyDiffers; }
};

// The report for a person: the table of differences, the open uploads and a summary line.
std::string FormatVerifyText(const VerifyReport& report);

// Runs the verify mode in the working directory; prints and returns the exit status.
int RunVerify(const StartParam& param);

}  // namespace orv
