#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace testsupport {

// The text with every occurrence of the given secrets replaced, for failure messages of tests that
// look for those secrets: a failing check must not print what it found.
inline std::string Redact(std::string text, std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10)) {
            text.replace(pos, secret.size(), "<redacted>");
        }
    }
    return text;
}

}  // namespace testsupport
