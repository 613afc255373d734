/*
 * Decides whether a database name fits places that cannot escape it, and words the refusal. Both
 * checks walk the name through one UTF-8 decoder and return the reason for the first character
 * they refuse, or empty text. DBNameRefusal takes such a reason and walks the name again to make
 * it printable.
 */
#include "model/db_name.h"

#include <cstdint>

#include <fmt/format.h>

namespace orv {

namespace {

// One code point of UTF-8 text starting at `i`. A byte that does not start a valid sequence is
// taken alone and reads as U+FFFD, which no rule refuses.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The number of leading one bits gives the length; 0 marks a byte that cannot start a
    // sequence, such as a continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 1) {
        ++i;
        return b;
    }
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the first byte: for C3 A9 the mask is 0x1F, which leaves 3, and
    // the next byte makes it (3 << 6) | 0x29 = U+00E9.
    char32_t cp = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            // Only the first byte is consumed, so the byte that broke the sequence is still
            // examined by a later call.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<size_t>(len);
    return cp;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// White space beyond ASCII, as text tools that split at "white space" understand it.
bool isUnicodeSpace(char32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string codePointText(char32_t c) { return fmt::format("U+{:04X}", static_cast<uint32_t>(c)); }

}  // namespace

std::string DBNameUnfitForAnswerObject(std::string_view name) {
    constexpr const char* where = "which a line of the answer object agent_response.txt cannot carry";
    for (size_t i = 0; i < name.size();) {
        const char32_t c = nextCodePoint(name, i);
        if (c == ' ') return fmt::format("it holds a blank, {}", where);
        if (c == '\t') return fmt::format("it holds a tab, {}", where);
        // Tested before isControl and isUnicodeSpace, which between them match these characters
        // too but would give a less exact reason.
        if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029 || c == 0x85)
            return fmt::format("it holds a line break ({}), {}", codePointText(c), where);
        if (c == '=') return fmt::format("it holds \"=\", {}", where);
        if (isControl(c)) return fmt::format("it holds a control character ({}), {}", codePointText(c), where);
        if (isUnicodeSpace(c)) return fmt::format("it holds a white-space character ({}), {}", codePointText(c), where);
    }
    return {};
}

std::string DBNameUnfitForFileName(std::string_view name) {
    constexpr const char* where = "which a backup file name cannot carry";
    for (size_t i = 0; i < name.size();) {
        const char32_t c = nextCodePoint(name, i);
        // The ASCII test comes first because the cast to char would cut a larger code point:
        // U+012F would become 0x2F, a slash.
        if (c < 0x80 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            return fmt::format("it holds \"{}\", {}", static_cast<char>(c), where);
        if (isControl(c)) return fmt::format("it holds a control character ({}), {}", codePointText(c), where);
    }
    return {};
}

std::string DBNameRefusal(std::string_view name, const std::string& reason) {
    std::string shown;
    for (size_t i = 0; i < name.size();) {
        const size_t start = i;
        const char32_t c = nextCodePoint(name, i);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (isControl(c) || isUnicodeSpace(c) || c == 0x2028 || c == 0x2029) {
            shown += c < 0x80 ? fmt::format("\\x{:02X}", static_cast<uint32_t>(c))
                              : fmt::format("\\u{{{:04X}}}", static_cast<uint32_t>(c));
        } else {
            // Copies the source bytes, not the decoded value, so an invalid byte appears unchanged
            // instead of as U+FFFD.
            shown.append(name.substr(start, i - start));
        }
    }
    return fmt::format("db name not supported! dbName:\"{}\", {}", shown, reason);
}

}  // namespace orv
