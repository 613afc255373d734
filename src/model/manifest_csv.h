#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/backup_file.h"
#include "utils/error.h"

namespace orv {

// Name of the manifest file, in the local backup directory and in the bucket.
inline constexpr const char* kManifestFileName = "orv_backup_meta.csv";

inline constexpr const char* kMsgCSVRowTooShort = "csv row must has at least 5 columns";
inline constexpr const char* kMsgBackupSetIdNotInt = "backupSetId in manifest must be int,current is:{}";

using CSVRecord = std::vector<std::string>;

// --- writing ---

// Whether a field is written inside double quotes: it holds a comma, a double quote, a carriage
// return or a line feed, it begins with a white-space character, or it is exactly "\.".
bool CSVFieldNeedsQuotes(std::string_view field);
// Appends one record: the fields separated by "," (quoted where needed, inner quotes doubled),
// ended by a single line feed.
void AppendCSVRecord(std::string& out, const CSVRecord& fields);
// The whole text of the manifest file: one record of the 13 texts of ToCSVStringArray per file,
// in list order. No header, no byte-order mark; no files give the empty text.
std::string FormatManifestCSV(const std::vector<BackupFile>& files);

// Rows handed out one at a time, in order, none kept: a source calls the sink for each row until
// the sink returns false, and returns its own failure (a failed read of the local table).
using ManifestRowSink = std::function<bool(const BackupFile&)>;
using ManifestRowSource = std::function<Error(const ManifestRowSink&)>;
// A source over rows already in memory.
ManifestRowSource RowsOf(const std::vector<BackupFile>& files);

// Size and CRC-64 (as the storage service reports it) of a manifest text.
struct ManifestDigest {
    int64_t size = 0;
    uint64_t crc64 = 0;
    bool operator==(const ManifestDigest&) const = default;
};
// The text of FormatManifestCSV for the rows, given to `out` in pieces of about `pieceBytes`
// (never the whole at once), with its digest. `out` returns false to stop: the write failed,
// and so does this, with the error "manifest write stopped".
std::expected<ManifestDigest, Error> StreamManifestCSV(const ManifestRowSource& rows,
                                                       const std::function<bool(std::string_view)>& out,
                                                       size_t pieceBytes = 1 << 20);

// --- reading ---

// Parses the whole text. Fields are separated by ","; a quoted field may hold commas, line
// breaks and doubled quotes; a CR directly before a LF is dropped; empty lines are skipped;
// leading spaces stay. The text is unreadable (an error naming line and cause) when a bare
// field holds a double quote, a quoted field is not closed properly, or a record has a
// different number of fields from the first one.
std::expected<std::vector<CSVRecord>, Error> ParseCSV(std::string_view text);

// The last path element of a stored file path: trailing separators dropped, then what follows
// the last backslash or slash, and any drive prefix ("C:") removed.
std::string ManifestEntryFileName(std::string_view path);

// Turns one manifest record into a BackupFile. At least 5 fields are needed; field 1 loses every
// UTF-8 byte-order mark and its surrounding white space and must be a decimal integer; fields 2,
// 3 and 5 are taken unchanged, field 4 is reduced to its file name, fields 6 to 12 are taken
// when present. RecoveryModel stays empty. Failures are logged and returned.
std::expected<BackupFile, Error> BackupFileFromCSVRecord(const CSVRecord& record);

}  // namespace orv
