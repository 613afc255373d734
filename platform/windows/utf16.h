#pragma once

// UTF-8 (the text of the rest of the program) to and from UTF-16 (the text of Windows calls).
// Only the Windows sources of this folder include it.

#include <string>
#include <string_view>

namespace platform::win {

// Invalid UTF-8 becomes U+FFFD, as Windows converts it.
std::wstring Widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::win
