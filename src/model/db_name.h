#pragma once

#include <string>
#include <string_view>

namespace orv {

// Database names travel into two places that have no escaping: the fields of the answer object's
// lines (fields are separated by white space, a pair is name=value, a line ends at a line feed)
// and the names of backup files. A name that one of them cannot carry is refused up front.

// Why the name cannot stand as a field value of an answer-object line; empty when it can.
// Refused: white space (ASCII and Unicode), line breaks, "=", control characters.
std::string DBNameUnfitForAnswerObject(std::string_view name);

// Why the name cannot be part of a backup file name; empty when it can. Refused on every platform
// alike, since backup files may move between systems: \ / : * ? " < > | and control characters.
std::string DBNameUnfitForFileName(std::string_view name);

// The message of a refused name: the name shown with its control and white-space characters
// escaped, and the reason.
std::string DBNameRefusal(std::string_view name, const std::string& reason);

}  // namespace orv
