// The spawn broker's wire format (spawn_broker.cpp serves it, the Windows side of
// child_process.cpp asks it). Every message is a frame: one type byte, the payload's length as
// eight hexadecimal digits, the payload.
//
//   to the broker:   'R' the request, JSON {"argv": [...], "cwd": "", "env": {...}, "stdin": ""}
//                    'S' a signal number in decimal, to be sent to the child
//   from the broker: 'P' the child's process id in decimal, once it runs
//                    'O' / 'E' bytes the child wrote to standard output / standard error
//                    'X' "<exit code> <signal>" when it has ended (exit code -1 when a signal ended it)
// The broker kills the child when the connection ends before the child has.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace testsupport::spawn {

inline std::string Frame(char type, std::string_view payload) {
    char head[16];
    std::snprintf(head, sizeof head, "%c%08zx", type, payload.size());
    std::string f(head, 9);
    f.append(payload);
    return f;
}

// Removes the first complete frame from `buf` and returns it; nullopt while it is incomplete.
// A malformed header yields type '?'.
inline std::optional<std::pair<char, std::string>> TakeFrame(std::string& buf) {
    if (buf.size() < 9) return std::nullopt;
    size_t len = 0;
    for (size_t i = 1; i < 9; ++i) {
        const char c = buf[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::make_pair('?', std::string());
        len = len * 16 + static_cast<size_t>(digit);
    }
    if (buf.size() < 9 + len) return std::nullopt;
    std::pair<char, std::string> f{buf[0], buf.substr(9, len)};
    buf.erase(0, 9 + len);
    return f;
}

}  // namespace testsupport::spawn
