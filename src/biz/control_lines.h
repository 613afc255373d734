// The lines the agent exchanges with the control service through two objects of the bucket: the
// command object, which the service writes and the agent reads, and the answer object, to which
// the agent appends and which it reads back for what it reported before.
//
// A line is a run of fields separated by white space; a field holding exactly one "=" is a
// name=value pair, every other field is ignored. A line is of a kind when the kind's action name
// appears anywhere in it. The lines have no escaping: a value that would add a field or a line is
// never written (the callers refuse such database names).
//
// Each kind is a small struct: Format gives the text the agent appends (a line feed, then the
// line), Parse reads the fields of a line the agent reads back. Numbers are read as signed decimal
// integers of 64 bits; a field that is not one keeps the reason, so that a caller can refuse the
// line with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orv {

// A number field as read: its value, or why it is not one (`parsing "x": invalid syntax`).
using LineNumber = std::expected<int64_t, Error>;

// The open command of the control service: the agent only recognises it.
struct OpenCommandLine {
    static constexpr std::string_view kAction = "send_online_db_cmd";

    static bool Matches(std::string_view line);
};

// The agent's acknowledgment of the open command, with the SQL Server time it was taken up.
struct ReceiveLine {
    static constexpr std::string_view kAction = "receive_online_cmd";

    int64_t time = 0;

    // "\naction=receive_online_cmd source=agent time=<time>"
    std::string Format() const;

    static bool Matches(std::string_view line);
    // Every time field of the line, in order (the agent writes one).
    struct Read {
        std::vector<LineNumber> times;
    };
    static Read Parse(const std::string& line);
};

// The databases of the task, sent once with the acknowledgment. The agent only writes it.
struct DBNameListLine {
    static constexpr std::string_view kAction = "send_db_name_list";

    std::vector<std::string> dbNames;
    int64_t time = 0;

    // "\naction=send_db_name_list source=agent dbNameList=<name>,<name> time=<time>"
    std::string Format() const;
};

// A database's last backup: the set whose start (SQL Server time) came after the open command.
struct LastBackupLine {
    static constexpr std::string_view kAction = "upload_last_log_bak";

    int64_t time = 0;
    std::string dbName;
    int64_t backupSetId = 0;

    // "\naction=upload_last_log_bak source=agent time=<time> dbName=<name> backupSetId=<id>"
    std::string Format() const;

    static bool Matches(std::string_view line);
    // The fields of the line, each from its last occurrence.
    struct Read {
        std::string dbName;                  // empty without a dbName field
        std::optional<LineNumber> time;      // none without a time field
        std::optional<int64_t> backupSetId;  // only when written as the agent writes it (plain decimal)
    };
    static Read Parse(const std::string& line);
};

// The lines of an object's text, split at every line feed (the last one may be empty).
std::vector<std::string> SplitObjectLines(const std::string& text);

}  // namespace orv
