/*
 * Turns the records of the control exchange into text and back. Each Format starts with a line
 * feed, so an append begins a fresh line even when the object's text does not end in one. For
 * reading, SplitObjectLines cuts the text, Matches tells the kind by substring, and Parse takes
 * the fields through linePairs and the number readers. No state is kept between calls, and a bad
 * number is handed back as a value, not thrown.
 */
#include "biz/control_lines.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "utils/tool_util.h"

namespace orv {

namespace {

struct Pair {
    std::string name, value;
};

// The name=value fields of a line: fields are separated by runs of white space, and only a field
// holding exactly one "=" is a pair.
std::vector<Pair> linePairs(const std::string& line) {
    std::vector<Pair> pairs;
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (start == i) break;
        const std::string field = line.substr(start, i - start);
        const size_t eq = field.find('=');
        // From "a b=c d=e=f" only b=c is taken; "b=" counts too, with an empty value.
        if (eq == std::string::npos || field.find('=', eq + 1) != std::string::npos) continue;
        pairs.push_back({field.substr(0, eq), field.substr(eq + 1)});
    }
    return pairs;
}

// Reads a decimal integer with an optional sign within 64 bits.
LineNumber readNumber(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (IsInteger(text)) {
        // from_chars accepts a minus sign but no plus, so "+5" is handed over as "5".
        std::string_view signedText = text.front() == '+' ? digits : std::string_view(text);
        int64_t value = 0;
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
        return value;
    }
    // IsInteger has already refused the text here; the digits only choose the message:
    // "99999999999999999999" is out of range, "12x" is invalid syntax.
    const bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    return std::unexpected(
        Error(fmt::format("parsing \"{}\": {}", text, allDigits ? "value out of range" : "invalid syntax")));
}

// The number only when the text is exactly how the agent writes it.
std::optional<int64_t> readPlainNumber(const std::string& text) {
    auto n = readNumber(text);
    // Comparing with the printed value refuses other spellings: "007" is not "7".
    if (!n || std::to_string(*n) != text) return std::nullopt;
    return *n;
}

}  // namespace

bool OpenCommandLine::Matches(std::string_view line) { return line.find(kAction) != std::string_view::npos; }

std::string ReceiveLine::Format() const { return fmt::format("\naction={} source=agent time={}", kAction, time); }

bool ReceiveLine::Matches(std::string_view line) { return line.find(kAction) != std::string_view::npos; }

ReceiveLine::Read ReceiveLine::Parse(const std::string& line) {
    Read read;
    // A time that is no number stays in the list as its error, which sets it apart from a line
    // without a time field.
    for (const Pair& p : linePairs(line))
        if (p.name == "time") read.times.push_back(readNumber(p.value));
    return read;
}

std::string DBNameListLine::Format() const {
    std::string names;
    for (size_t i = 0; i < dbNames.size(); ++i) names += (i ? "," : "") + dbNames[i];
    return fmt::format("\naction={} source=agent dbNameList={} time={}", kAction, names, time);
}

std::string LastBackupLine::Format() const {
    return fmt::format("\naction={} source=agent time={} dbName={} backupSetId={}", kAction, time, dbName, backupSetId);
}

bool LastBackupLine::Matches(std::string_view line) { return line.find(kAction) != std::string_view::npos; }

LastBackupLine::Read LastBackupLine::Parse(const std::string& line) {
    Read read;
    // Held as text until the loop ends, so only the last occurrence is judged: "time=x time=5"
    // gives 5, "time=5 time=x" an error.
    std::optional<std::string> timeText, setIdText;
    for (const Pair& p : linePairs(line)) {
        if (p.name == "dbName") read.dbName = p.value;
        if (p.name == "time") timeText = p.value;
        if (p.name == "backupSetId") setIdText = p.value;
    }
    if (timeText) read.time = readNumber(*timeText);
    if (setIdText) read.backupSetId = readPlainNumber(*setIdText);
    return read;
}

std::vector<std::string> SplitObjectLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Empty pieces are kept: "\na\nb" gives "", "a" and "b", and an empty text gives one empty
    // line.
    for (;;) {
        const size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

}  // namespace orv
