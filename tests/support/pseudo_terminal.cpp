/*
 * Replays the bytes on a one-row model of a terminal and collects each finished row as text.
 */
#include "pseudo_terminal.h"

namespace testsupport {

std::vector<std::string> ScreenRows(const std::string& bytes) {
    std::vector<std::string> rows;
    std::vector<std::string> row;  // one cell per character
    size_t col = 0;
    auto flush = [&] {
        std::string text;
        for (const auto& c : row) text += c;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        rows.push_back(text);
        row.clear();
        col = 0;
    };
    for (size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (c == '\r') {
            // Only the column moves, the cells stay: "abc\rX" ends as "Xbc".
            col = 0;
            ++i;
            continue;
        }
        if (c == '\n') {
            flush();
            ++i;
            continue;
        }
        // UTF-8 continuation bytes (10xxxxxx) join their lead byte, so the two bytes of "é" fill
        // one cell.
        size_t j = i + 1;
        while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80) ++j;
        if (col < row.size())
            row[col] = bytes.substr(i, j - i);
        else
            row.push_back(bytes.substr(i, j - i));
        ++col;
        i = j;
    }
    // After a final line feed the row is empty, so "a\n" gives one row, not two.
    if (!row.empty()) flush();
    return rows;
}

}  // namespace testsupport
