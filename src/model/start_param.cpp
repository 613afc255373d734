#include "model/start_param.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"

#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

using TextField = std::string StartParam::*;
using IntField = int64_t StartParam::*;
using BoolField = bool StartParam::*;

// Where a setting may be given.
enum Sources : unsigned { kInFile = 1, kOnCommandLine = 2, kInBoth = kInFile | kOnCommandLine };

// One setting of the agent, declared once for both of its sources: the parameter file's key and
// the option's name are the same text. An integer's default here is the command line's; in the
// file a missing member keeps the field's own default.
struct SettingSpec {
    const char* name;
    std::variant<TextField, IntField, BoolField> field;
    unsigned sources;
    int64_t intDefault;
    const char* placeholder;  // what the value is, in the usage text; none for a switch
    const char* meaning;
    // The default in the usage text: an integer option shows its own default unless `noDefault`;
    // another option shows `textDefault` when it has one.
    const char* textDefault = nullptr;
    bool noDefault = false;
    std::optional<IntRange> range = std::nullopt;  // the values an integer setting may take
    bool inFile() const { return (sources & kInFile) != 0; }
    bool onCommandLine() const { return (sources & kOnCommandLine) != 0; }
};

const SettingSpec& setting(std::string_view name);

// Every setting, in the order the usage text lists the options; the file's keys are matched and
// suggested in this order too.
const SettingSpec kSettings[] = {
    {"biz", &StartParam::Biz, kInBoth, 0, "MODE", "run mode, one of those above"},
    {"taskId", &StartParam::TaskId, kInBoth, 0, "ID", "ORV task ID; the bucket is orv-mssql-backup-ID"},
    {"bucket", &StartParam::Bucket, kInFile, 0, nullptr, nullptr},
    {"kivEndpoint", &StartParam::Endpoint, kInBoth, 0, "URL", "KIV endpoint (HTTPS when it names no scheme)"},
    {"region", &StartParam::Region, kInBoth, 0, "REGION", "KIV region"},
    {"ak", &StartParam::AK, kInBoth, 0, "KEY_ID", "your access key ID"},
    {"sk", &StartParam::SK, kInBoth, 0, "SECRET", "your secret access key"},
    {"kivCaFile", &StartParam::KivCaFile, kInBoth, 0, "FILE", "PEM file of the CAs trusted for the KIV endpoint",
     "the system's store"},
    {"localBackupFileDir", &StartParam::LocalBackupFileDir, kInBoth, 0, "DIR", "directory of the backup files"},
    {"uploadRateMBLimit", &StartParam::UploadRateMBLimit, kInBoth, 50, "MIB_PER_S",
     "upload rate limit in MiB/s, 0 or less for none"},
    {"uploadPartConcurrency", &StartParam::UploadPartConcurrency, kInBoth, kDefaultUploadPartConcurrency, "N",
     "parts of one file uploaded at once", nullptr, false,
     IntRange{kMinUploadPartConcurrency, kMaxUploadPartConcurrency}},
    {"isRemoveBackupFileAfterUpload", &StartParam::IsRemoveBackupFileAfterUpload, kInBoth, 0, "0|1",
     "1: delete a backup file once it is uploaded"},
    {"host", &StartParam::Host, kInBoth, 0, "HOST", "SQL Server host"},
    {"port", &StartParam::Port, kInBoth, 0, "PORT", "SQL Server port", nullptr, true},
    {"username", &StartParam::Username, kInBoth, 0, "NAME", "SQL Server login"},
    {"password", &StartParam::Password, kInBoth, 0, "PASSWORD", "SQL Server password"},
    {"odbcDriver", &StartParam::OdbcDriver, kInBoth, 0, "NAME", "ODBC driver for SQL Server",
     "the newest SQL Server driver installed"},
    {"backupStartDate", &StartParam::BackupStartDate, kInBoth, 0, "TIME",
     "local time \"YYYY-MM-DD hh:mm:ss\" to start at, e.g. \"2025-02-13 15:34:51\""},
    {"backupDBList", &StartParam::BackupDBList, kInBoth, 0, "DB1,DB2",
     "databases to back up, e.g. \"testdb1, testdb2\""},
    {"logBackupInterval", &StartParam::LogBackupInterval, kInBoth, 20, "MINUTES",
     "minutes from one log backup to the next"},
    {"key", &StartParam::Key, kInBoth, 0, "KEY", "SetInfo: the setting, logBackupInterval or pauseBackup"},
    {"value", &StartParam::Value, kInBoth, 0, "VALUE", "SetInfo: its value, minutes or y|n"},
    {"json", &StartParam::Json, kOnCommandLine, 0, nullptr, "Status: print the report as one JSON object"},
    {"waitLimitMinutes", &StartParam::WaitLimitMinutes, kOnCommandLine, kDefaultWaitLimitMinutes, "MINUTES",
     "Status: minutes a set may wait for upload before it needs a person"},
    {"abortStaleUploads", &StartParam::AbortStaleUploads, kOnCommandLine, 0, nullptr,
     "Verify: abort open multipart uploads whose file is already uploaded or gone"},
};

const SettingSpec& setting(std::string_view name) {
    for (const auto& f : kSettings)
        if (name == f.name) return f;
    std::abort();  // only names of the table are asked for
}

// The check of an integer setting's range, with the message of the parameter checks.
std::string rangeProblem(std::string_view name, int64_t value) {
    const SettingSpec& spec = setting(name);
    if (!spec.range || spec.range->Contains(value)) return {};
    return fmt::format("{} value can only be {} to {}", spec.name, spec.range->min, spec.range->max);
}

struct ModeSpec {
    const char* name;
    const char* meaning;
};

// The run modes, in the order the usage text lists them.
const ModeSpec kModes[] = {
    {kBizFullAndRecurringLogBackup,
     "a full backup of each of backupDBList, then log backups every logBackupInterval minutes; uploads all"},
    {kBizOnlyRecurringLogBackup, "log backups of backupDBList every logBackupInterval minutes; uploads them"},
    {kBizOnlyUpload, "takes no backup: uploads those of the server's history (without -host: of orv_backup_meta.csv)"},
    {kBizGetInfo, "shows the run-time settings of the working directory, then stays idle until interrupted"},
    {kBizSetInfo, "stores one run-time setting (-key, -value), then stays idle until interrupted"},
    {kBizStatus, "what is still to upload and why; beside a running agent or without one"},
    {kBizVerify, "checks the bucket against the local database; beside a running agent or without one"},
};

enum class Source { File, CommandLine };

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Levenshtein distance of two texts, ASCII letters compared without case; any value above `limit`
// stands for "more than limit" (the work stops once that is certain).
size_t editDistanceIgnoringCase(std::string_view a, std::string_view b, size_t limit) {
    const size_t over = limit + 1;
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return over;
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // One row of the distance table at a time: row[j] is the distance of a[0, i) and b[0, j).
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        size_t rowMin = row[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = up;
            rowMin = std::min(rowMin, row[j]);
        }
        if (rowMin > limit) return over;
    }
    return std::min(row[b.size()], over);
}

// The setting a member name of the file names: the exact name first, then one that differs only in case.
const SettingSpec* findJsonField(std::string_view key) {
    for (const auto& f : kSettings)
        if (f.inFile() && key == f.name) return &f;
    for (const auto& f : kSettings)
        if (f.inFile() && equalIgnoringCase(key, f.name)) return &f;
    return nullptr;
}

// Removes every occurrence of `what`, left to right, in one pass over the text.
std::string removeAll(std::string text, std::string_view what) {
    size_t pos = text.find(what);
    if (pos == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (; pos != std::string::npos; pos = text.find(what, from)) {
        out.append(text, from, pos - from);
        from = pos + what.size();
    }
    out.append(text, from);
    return out;
}

std::string trimSpace(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

const char* jsonTypeName(const nlohmann::json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

constexpr int kMaxJsonDepth = 64;

// The decoder's message without the "last read" excerpt of the input: that excerpt can hold part
// of a secret (a key or password whose string failed to decode). Line and column stay.
std::string withoutLastRead(std::string_view msg) {
    constexpr std::string_view kLastRead = "; last read: '";
    constexpr std::string_view kExpected = "'; expected ";
    const size_t begin = msg.find(kLastRead);
    if (begin == std::string_view::npos) return std::string(msg);
    std::string out(msg.substr(0, begin));
    // The decoder appends what it expected after the excerpt; the last such tail is its own.
    const size_t tail = msg.rfind(kExpected);
    if (tail != std::string_view::npos && tail >= begin + kLastRead.size()) out += msg.substr(tail + 1);
    return out;
}

// Reads the parameter file's text as a stream of events and keeps only what decoding needs: the
// root's type and, for each distinct member name of the root object that names a field, its last
// value, in the order the names first appear (a repeated name keeps its first place and takes its
// last value). Nothing else is built, so the work grows linearly with the text, however many
// members or nested values it holds.
class ParamReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    struct Member {
        const SettingSpec* spec;
        nlohmann::json value;  // scalars as read; an array or object as an empty one
    };

    std::vector<Member> members;
    UnknownKeys unknown;  // root members whose names name no field
    nlohmann::json root;  // the root value's type (containers empty)
    std::string error;    // why reading stopped, if it did
    bool tooDeep = false;

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t&) override { return value(v); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t&) override { return value(nullptr); }  // not produced by JSON text

    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        target_ = kNone;
        const SettingSpec* spec = findJsonField(k);
        if (!spec) {
            noteUnknown(std::move(k));
            return true;
        }
        auto [it, added] = index_.try_emplace(std::move(k), members.size());
        if (added) members.push_back(Member{spec, nullptr});
        target_ = it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = withoutLastRead(e.what());
        return false;
    }

private:
    void noteUnknown(std::string name) {
        if (std::find(unknown.names.begin(), unknown.names.end(), name) != unknown.names.end()) return;
        if (unknown.names.size() < kMaxNamedUnknownKeys)
            unknown.names.push_back(std::move(name));
        else
            ++unknown.more;
    }

    // A value at the root or as a member of the root object is kept (if its name names a field).
    template <class V>
    bool value(V&& v) {
        if (depth_ == 0)
            root = nlohmann::json(std::forward<V>(v));
        else if (depth_ == 1 && target_ != kNone)
            members[target_].value = nlohmann::json(std::forward<V>(v));
        return true;
    }

    // The file is one flat object: nesting deeper than that only costs time, so it is refused early.
    bool open(nlohmann::json empty) {
        if (depth_ >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        value(std::move(empty));
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    static constexpr size_t kNone = SIZE_MAX;
    int depth_ = 0;          // containers open around the next value
    size_t target_ = kNone;  // place in `members` of the current root member's value, if it has one
    std::unordered_map<std::string, size_t> index_;  // member name -> place in `members`
};

// The checks that both sources share, in order; messages differ by source where noted.
Error validate(const StartParam& p, Source src) {
    const bool file = src == Source::File;
    auto fail = [](const std::string& msg) {
        LogConsoleError(msg);
        return Error(msg);
    };
    if (p.Biz != kBizOnlyUpload && p.Biz != kBizFullAndRecurringLogBackup && p.Biz != kBizOnlyRecurringLogBackup)
        return fail("biz value not valid, can only be OnlyUpload/FullAndRecurringLogBackup/OnlyRecurringLogBackup");
    if (p.AK.empty()) return fail(file ? "ak can not be null" : "Your Access Key ID can not be null");
    if (p.SK.empty()) return fail(file ? "sk can not be null" : "Your Secret Access Key can not be null");
    if (p.TaskId.empty()) return fail(file ? "taskId can not be null" : "ORV Task ID can not be null");
    if (p.Endpoint.empty()) return fail(file ? "kivEndpoint can not be null" : "KIV Endpoint can not be null");
    if (p.Region.empty()) return fail(file ? "region can not be null" : "Region can not be null");
    if (std::string msg = CheckCaFile(p.KivCaFile); !msg.empty()) return fail(msg);
    if (p.LocalBackupFileDir.empty()) return fail("localBackupFileDir can not be null");
    if (std::string msg = CheckDirectoryValid(p.LocalBackupFileDir); !msg.empty()) return Error(msg);
    if (std::string msg = rangeProblem("uploadPartConcurrency", p.UploadPartConcurrency); !msg.empty())
        return fail(msg);
    if (p.Biz == kBizOnlyUpload) return Error();
    if (p.Host.empty()) return fail("host can not be null");
    if (p.Port == 0) return fail("port can not be 0");
    if (p.Username.empty()) return fail("username can not be null");
    if (p.Password.empty()) return fail("password can not be null");
    if (p.BackupStartDate.empty()) return fail("backupStartDate can not be null");
    if (auto t = ParseDateTime(p.BackupStartDate); !t) return fail(t.error().Message());
    if (p.BackupDBList.empty()) return fail("backupDBList can not be null");
    if (p.LogBackupInterval == 0)
        return fail(file ? "logBackupInterval can not be 0" : "LogBackupInterval can not be 0");
    if (!file && p.IsRemoveBackupFileAfterUpload != 0 && p.IsRemoveBackupFileAfterUpload != 1)
        return fail("IsRemoveBackupFileAfterUpload value can only be 0 or 1");
    return Error();
}

std::optional<int64_t> parseInt64(std::string_view text) {
    if (!IsInteger(text)) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

}  // namespace

const char* OsType() { return platform::OsName(); }

std::optional<IntRange> SettingRange(std::string_view name) {
    for (const auto& f : kSettings)
        if (name == f.name) return f.range;
    return std::nullopt;
}

std::string NearestStartParamKey(std::string_view key) {
    std::string_view best;
    size_t bestDistance = SIZE_MAX;
    for (const auto& f : kSettings) {
        if (!f.inFile()) continue;
        const std::string_view known = f.name;
        // Half of a short key may differ at most, so that something of it is recognisable.
        const size_t limit = std::min(std::max<size_t>(2, known.size() / 3), known.size() / 2);
        const size_t d = editDistanceIgnoringCase(key, known, limit);
        if (d <= limit && d < bestDistance) {
            best = known;
            bestDistance = d;
        }
    }
    return std::string(best);
}

std::vector<std::string> UnknownKeyWarnings(const UnknownKeys& unknown) {
    std::vector<std::string> lines;
    for (const std::string& name : unknown.names) {
        // The name as JSON writes it: a quote or a control character in it cannot break the line.
        std::string line = fmt::format("unknown key {} in startParam.json, ignored", nlohmann::json(name).dump());
        if (std::string near = NearestStartParamKey(name); !near.empty())
            line += fmt::format("; did you mean \"{}\"?", near);
        lines.push_back(std::move(line));
    }
    if (unknown.more > 0)
        lines.push_back(fmt::format("{} more members with unknown keys in startParam.json, ignored", unknown.more));
    return lines;
}

std::string CheckCaFile(const std::string& path) {
    if (path.empty()) return {};
    std::FILE* f = platform::OpenStream(path, "rb");
    if (!f) return fmt::format("kivCaFile {} cannot be read", path);
    // A CA bundle is small; its first MiB holds its first certificate.
    std::string head(1 << 20, '\0');
    const size_t n = std::fread(head.data(), 1, head.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return fmt::format("kivCaFile {} cannot be read", path);
    head.resize(n);
    if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fmt::format("kivCaFile {} holds no PEM certificate", path);
    return {};
}

std::expected<StartParam, Error> DecodeStartParamJSON(std::string text, UnknownKeys* unknown) {
    text = trimSpace(removeAll(std::move(text), "\xEF\xBB\xBF"));
    // JSON has no place for a raw NUL byte; the decoder would take one as the end of the input
    // and accept whatever follows it.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        return std::unexpected(Error(fmt::format("invalid character NUL at offset {}", nul)));
    ParamReader reader;
    if (!nlohmann::json::sax_parse(text, &reader)) {
        if (reader.tooDeep)
            return std::unexpected(Error(fmt::format("values nested deeper than {} levels", kMaxJsonDepth)));
        return std::unexpected(Error(reader.error));
    }
    if (!reader.root.is_object())
        return std::unexpected(Error(fmt::format("expected a JSON object, found {}", jsonTypeName(reader.root))));
    if (unknown) *unknown = std::move(reader.unknown);
    StartParam p;
    for (const auto& [spec, value] : reader.members) {
        if (value.is_null()) continue;
        if (const auto* text = std::get_if<TextField>(&spec->field)) {
            if (!value.is_string())
                return std::unexpected(Error(
                    fmt::format("cannot read {} into field \"{}\" of type string", jsonTypeName(value), spec->name)));
            p.*(*text) = value.get<std::string>();
            continue;
        }
        const IntField field = std::get<IntField>(spec->field);
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            p.*field = value.get<int64_t>();
        } else if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            p.*field = static_cast<int64_t>(value.get<uint64_t>());
        } else {
            const std::string shown = value.is_number() ? value.dump() : jsonTypeName(value);
            return std::unexpected(
                Error(fmt::format("cannot read {} into field \"{}\" of type 64-bit integer", shown, spec->name)));
        }
    }
    return p;
}

std::expected<StartParam, Error> CheckJSONParam() {
    std::error_code ec;
    if (!std::filesystem::exists(platform::PathFromUtf8(kStartParamFile), ec) && !ec) {
        LogError("startParam.json not exist");
        return std::unexpected(Error("startParam.json not exist"));
    }
    auto content = ReadFileBytes(kStartParamFile);
    if (!content) {
        std::string msg = "read startParam.json failed,err:" + content.error().Message();
        LogError(msg);
        return std::unexpected(Error(msg));
    }
    UnknownKeys unknown;
    auto decoded = DecodeStartParamJSON(std::move(*content), &unknown);
    // The control service may add keys: an unknown one is named and the agent goes on.
    for (const std::string& warning : UnknownKeyWarnings(unknown)) LogConsoleInfo(warning);
    if (!decoded) {
        std::string msg = "parse startParam.json failed,err:" + decoded.error().Message();
        LogError(msg);
        return std::unexpected(Error(msg));
    }
    StartParam p = std::move(*decoded);
    if (Error err = validate(p, Source::File)) return std::unexpected(err);
    p.Bucket = kBucketPrefix + p.TaskId;
    LogInfo(std::string("os type:") + OsType());
    return p;
}

std::string OptionUsage() {
    std::string out = fmt::format(
        "usage: orv-mssql-tool [-option value ...]   (a {} in the working directory wins over the options)\n"
        "Start it in its working directory. With {} there the agent takes its settings from that file\n"
        "and ignores the command line (except -biz {} and -biz {}); without the file the options give them.\n"
        "An option is written -name value, -name=value or --name value; a switch alone is on.\n"
        "orv-mssql-tool -version prints the release and the build's commit (as the first argument only).\n",
        kStartParamFile, kStartParamFile, kBizStatus, kBizVerify);

    size_t width = 0;
    for (const ModeSpec& m : kModes) width = std::max(width, std::string_view(m.name).size());
    out += "\nRun modes (-biz MODE):\n";
    for (const ModeSpec& m : kModes) out += fmt::format("  {:<{}}  {}\n", m.name, width, m.meaning);

    auto synopsis = [](const SettingSpec& o) {
        return o.placeholder ? fmt::format("-{} {}", o.name, o.placeholder) : fmt::format("-{}", o.name);
    };
    width = 0;
    for (const SettingSpec& o : kSettings)
        if (o.onCommandLine()) width = std::max(width, synopsis(o).size());
    out += fmt::format(
        "\nOptions (a default shown is the command line's; in {} a missing uploadRateMBLimit means\n"
        "no limit and a missing logBackupInterval is refused):\n",
        kStartParamFile);
    for (const SettingSpec& o : kSettings) {
        if (!o.onCommandLine()) continue;
        std::string line = fmt::format("  {:<{}}  {}", synopsis(o), width, o.meaning);
        if (o.range) line += fmt::format(", {} to {}", o.range->min, o.range->max);
        if (std::holds_alternative<IntField>(o.field) && !o.noDefault)
            line += fmt::format(" (default {})", o.intDefault);
        else if (o.textDefault)
            line += fmt::format(" (default {})", o.textDefault);
        out += line + "\n";
    }

    out += fmt::format(
        "\nExit status:\n"
        "  0  this text was asked for (-h, -help); {0}: all is moving; {1}: nothing differs\n"
        "  1  bad settings, a failed start-up or pre-check, a storage that refuses the agent, a worker's\n"
        "     failure or a caught fault;\n"
        "     {0} or {1}: what it reads could not be read\n"
        "  2  a bad command line: an unknown option or a missing or bad value (the problem, then this\n"
        "     text, on standard error)\n"
        "  3  {0}: something needs a person; {1}: at least one difference\n"
        "{2} and {3} stay idle until interrupted; the agent runs until a worker fails or it is stopped.\n",
        kBizStatus, kBizVerify, kBizGetInfo, kBizSetInfo);
    return out;
}

std::expected<StartParam, OptionExit> ParseOptions(const std::vector<std::string>& args) {
    StartParam p;
    for (const auto& o : kSettings)
        if (const auto* f = std::get_if<IntField>(&o.field); f && o.onCommandLine()) p.*(*f) = o.intDefault;
    auto usageError = [](const std::string& problem) {
        return std::unexpected(OptionExit{2, problem + "\n" + OptionUsage()});
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
        std::string body = arg.substr(1);
        if (body[0] == '-') {
            if (body.size() == 1) break;  // "--" ends the options
            body.erase(0, 1);
        }
        if (body.empty() || body[0] == '-' || body[0] == '=') return usageError("bad flag syntax: " + arg);
        std::string name = body, value;
        bool hasValue = false;
        if (const size_t eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }
        const SettingSpec* spec = nullptr;
        for (const auto& o : kSettings)
            if (o.onCommandLine() && name == o.name) spec = &o;
        if (!spec) {
            if (name == "h" || name == "help") return std::unexpected(OptionExit{0, OptionUsage()});
            return usageError("flag provided but not defined: -" + name);
        }
        if (const auto* flag = std::get_if<BoolField>(&spec->field)) {
            // A switch: present means on; "=true"/"=false" (or 1/0) may say so explicitly.
            if (hasValue && value != "true" && value != "false" && value != "1" && value != "0")
                return usageError(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
            p.*(*flag) = !hasValue || value == "true" || value == "1";
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
            value = args[++i];
        }
        if (const auto* text = std::get_if<TextField>(&spec->field)) {
            p.*(*text) = value;
        } else {
            auto v = parseInt64(value);
            if (!v) return usageError(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
            p.*std::get<IntField>(spec->field) = *v;
        }
    }
    return p;
}

bool IsOperatorMode(const std::string& biz) { return biz == kBizStatus || biz == kBizVerify; }

std::expected<StartParam, Error> CheckOperatorParam(const StartParam& options,
                                                    const std::optional<std::string>& paramFileText) {
    StartParam p = options;
    if (paramFileText) {
        auto decoded = DecodeStartParamJSON(*paramFileText);
        if (!decoded) return std::unexpected(Error("parse startParam.json failed,err:" + decoded.error().Message()));
        // The settings that name the bucket and reach it come from the file, as the agent reads them.
        p.AK = decoded->AK;
        p.SK = decoded->SK;
        p.TaskId = decoded->TaskId;
        p.Endpoint = decoded->Endpoint;
        p.Region = decoded->Region;
        p.KivCaFile = decoded->KivCaFile;
        p.LocalBackupFileDir = decoded->LocalBackupFileDir;
        p.UploadRateMBLimit = decoded->UploadRateMBLimit;
    }
    const char* source = paramFileText ? "startParam.json" : "the command line";
    if (p.TaskId.empty()) return std::unexpected(Error(fmt::format("taskId is not given in {}", source)));
    if (p.LocalBackupFileDir.empty())
        return std::unexpected(Error(fmt::format("localBackupFileDir is not given in {}", source)));
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::PathFromUtf8(p.LocalBackupFileDir), ec))
        return std::unexpected(
            Error(fmt::format("localBackupFileDir {} is not a readable directory", p.LocalBackupFileDir)));
    if (p.WaitLimitMinutes < 0) return std::unexpected(Error("waitLimitMinutes can not be negative"));
    if (std::string msg = CheckCaFile(p.KivCaFile); !msg.empty()) return std::unexpected(Error(msg));
    if (p.Biz == kBizVerify) {
        if (p.AK.empty() || p.SK.empty() || p.Endpoint.empty() || p.Region.empty())
            return std::unexpected(Error(fmt::format("ak, sk, kivEndpoint and region must be given in {}", source)));
    }
    p.Bucket = kBucketPrefix + p.TaskId;
    return p;
}

StartParam checkGetInfo(const std::string& biz, const std::string& key) {
    StartParam p;
    p.Biz = biz;
    p.Key = key;
    return p;
}

std::expected<StartParam, Error> checkSetInfo(const std::string& biz, const std::string& key,
                                              const std::string& value) {
    if (key != "logBackupInterval" && key != "pauseBackup")
        return std::unexpected(Error("key only support logBackupInterval/pauseBackup"));
    if (value.empty()) return std::unexpected(Error("value cannot be null"));
    if (key == "logBackupInterval" && !IsInteger(value)) return std::unexpected(Error("value must be integer"));
    if (key == "pauseBackup" && value != "y" && value != "n") return std::unexpected(Error("value must be y or n"));
    StartParam p;
    p.Biz = biz;
    p.Key = key;
    p.Value = value;
    return p;
}

std::expected<StartParam, Error> CheckParsedOptions(const StartParam& options) {
    if (options.Biz == kBizGetInfo) return checkGetInfo(options.Biz, options.Key);
    if (options.Biz == kBizSetInfo) return checkSetInfo(options.Biz, options.Key, options.Value);
    if (Error err = validate(options, Source::CommandLine)) return std::unexpected(err);
    StartParam p = options;
    p.Key.clear();
    p.Value.clear();
    p.Bucket = kBucketPrefix + p.TaskId;
    LogInfo(std::string("os type:") + OsType());
    return p;
}

std::expected<StartParam, Error> CheckParam(const std::vector<std::string>& args) {
    auto parsed = ParseOptions(args);
    if (!parsed) {
        // The usage asked for is the answer; a usage error is a complaint.
        std::FILE* to = parsed.error().status == 0 ? stdout : stderr;
        std::fwrite(parsed.error().text.data(), 1, parsed.error().text.size(), to);
        std::fflush(to);
        std::exit(parsed.error().status);
    }
    return CheckParsedOptions(*parsed);
}

}  // namespace orv
