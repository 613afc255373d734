#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orv {

inline constexpr const char* kBizOnlyUpload = "OnlyUpload";
inline constexpr const char* kBizFullAndRecurringLogBackup = "FullAndRecurringLogBackup";
inline constexpr const char* kBizOnlyRecurringLogBackup = "OnlyRecurringLogBackup";
inline constexpr const char* kBizGetInfo = "GetInfo";
inline constexpr const char* kBizSetInfo = "SetInfo";
// The operator's modes: chosen on the command line even when startParam.json exists.
inline constexpr const char* kBizStatus = "Status";
inline constexpr const char* kBizVerify = "Verify";

// Minutes a set may wait for its upload before the status asks for a person.
inline constexpr int64_t kDefaultWaitLimitMinutes = 60;

inline constexpr const char* kStartParamFile = "startParam.json";
inline constexpr const char* kBucketPrefix = "orv-mssql-backup-";

// Parts of one file sent at once: the default keeps one part in flight at a time.
inline constexpr int64_t kDefaultUploadPartConcurrency = 1;
inline constexpr int64_t kMinUploadPartConcurrency = 1;
inline constexpr int64_t kMaxUploadPartConcurrency = 16;

// The values an integer setting may take, both ends included.
struct IntRange {
    int64_t min = 0;
    int64_t max = 0;
    bool Contains(int64_t v) const { return v >= min && v <= max; }
};

// The start parameters of one run; built once and only read afterwards.
struct StartParam {
    std::string AK;
    std::string SK;
    std::string TaskId;
    std::string Bucket;
    std::string Endpoint;
    std::string Region;
    // A PEM file of CA certificates trusted for the storage endpoint instead of the system's
    // store; empty: the system's store.
    std::string KivCaFile;
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    // The ODBC driver to reach SQL Server with; empty: the newest SQL Server driver installed.
    std::string OdbcDriver;
    std::string Biz;
    int64_t LogBackupInterval = 0;
    std::string BackupStartDate;
    std::string LocalBackupFileDir;
    int64_t UploadRateMBLimit = 0;
    // Parts of one file sent at once (kMinUploadPartConcurrency to kMaxUploadPartConcurrency).
    int64_t UploadPartConcurrency = kDefaultUploadPartConcurrency;
    int64_t IsRemoveBackupFileAfterUpload = 0;
    std::string BackupDBList;
    std::string Key;
    std::string Value;
    // Operator's modes only (command line): JSON output, and the wait beyond which a set needs a person.
    bool Json = false;
    int64_t WaitLimitMinutes = kDefaultWaitLimitMinutes;
    // Verify only: abort the open multipart uploads whose file is already uploaded or gone.
    bool AbortStaleUploads = false;
};

// Unknown keys of a parameter file named in warnings, at most: a file written for something
// else would otherwise flood the console.
inline constexpr size_t kMaxNamedUnknownKeys = 20;

// The members of a parameter file's object whose names name no field (they are ignored).
struct UnknownKeys {
    std::vector<std::string> names;  // distinct names in the order they first appear, at most kMaxNamedUnknownKeys
    int64_t more = 0;                // members beyond those whose names are not among them
};

// Reads and validates startParam.json in the working directory. Each unknown key is a warning
// line (console and log) before any error.
std::expected<StartParam, Error> CheckJSONParam();
// Decodes the text of a parameter file (byte-order marks removed, trimmed, one JSON object).
// When `unknown` is given and the text is one JSON object, it receives the object's unknown keys,
// also when a value then fails to decode.
std::expected<StartParam, Error> DecodeStartParamJSON(std::string text, UnknownKeys* unknown = nullptr);

// The key of a parameter file nearest to `key`, or empty when none is near: the smallest edit
// distance ignoring case, at most max(2, a third of the known key's length) and at most half its
// length; on a tie the one the parser lists first.
std::string NearestStartParamKey(std::string_view key);
// The warning lines for the unknown keys of a parameter file, one per key, e.g.
// unknown key "logBackupIntervall" in startParam.json, ignored; did you mean "logBackupInterval"?
std::vector<std::string> UnknownKeyWarnings(const UnknownKeys& unknown);

// Outcome of reading the command line when the option parser itself ends the run:
// the usage listing was asked for (status 0) or the options were wrong (status 2).
struct OptionExit {
    int status = 0;
    std::string text;  // printed on standard output for status 0, else on standard error
};

// Reads the command-line options (the arguments after the program name) without validating them.
std::expected<StartParam, OptionExit> ParseOptions(const std::vector<std::string>& args);
// The usage text: how the program is started, its run modes, its options with their defaults,
// and its exit statuses.
std::string OptionUsage();

// Reads the command line and validates it; prints and exits when the option parser says so.
std::expected<StartParam, Error> CheckParam(const std::vector<std::string>& args);
// Validates options that the parser has read (the part of CheckParam after parsing).
std::expected<StartParam, Error> CheckParsedOptions(const StartParam& options);

StartParam checkGetInfo(const std::string& biz, const std::string& key);
std::expected<StartParam, Error> checkSetInfo(const std::string& biz, const std::string& key, const std::string& value);

// Whether the text names one of the operator's modes (Status, Verify).
bool IsOperatorMode(const std::string& biz);
// The settings of an operator's mode: the mode and its own options from the command line; the
// bucket, keys, endpoint, region, backup directory and rate limit from the parameter file text
// when one is given, else from the command line. Nothing is logged; the error is one line for
// the operator.
std::expected<StartParam, Error> CheckOperatorParam(const StartParam& options,
                                                    const std::optional<std::string>& paramFileText);

// The operating system's name as the start parameters log it.
const char* OsType();

// The range of an integer setting (by its key or option name) that has one; none otherwise.
std::optional<IntRange> SettingRange(std::string_view name);

// Empty when `path` is empty or a readable file holding a PEM certificate, else why not.
std::string CheckCaFile(const std::string& path);

}  // namespace orv
