#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "model/backup_file.h"
#include "utils/error.h"

namespace orv {

// What the local database holds, read once: every manifest row (lowest set ID first) with the
// path the server recorded for its file, and every setting.
struct MetaSnapshot {
    struct Row {
        BackupFile file;         // IsUpload as stored ("Y" uploaded)
        std::string sourcePath;  // empty when not recorded
        std::string skipReason;  // non-empty: passed over for good, never to be uploaded
    };
    std::vector<Row> rows;
    std::map<std::string, std::string> kv;
    // What the agent recorded of itself (empty for a database of an agent that kept none).
    struct State {
        std::string value;
        int64_t at = 0;  // seconds since 1970
    };
    std::map<std::string, State> state;
};

// Reads the local database without changing it and without holding it: the file is opened read
// only (a missing file is an error, never created), each statement reads and lets go at once,
// and a file that a writer holds is tried again after short pauses for up to `patience` before
// the read gives up. An agent writing the same file is never made to wait longer than one read.
std::expected<MetaSnapshot, Error> ReadMetaSnapshot(const std::string& path,
                                                    std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace orv
