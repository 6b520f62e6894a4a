// Go-style double-quoted strings: the %q of every message.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "..." with backslash escapes for quotes, backslashes, control characters,
// non-printable code points and invalid UTF-8 bytes.
std::string quote(std::string_view s);

// Is the code point printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space)?
bool isPrint(char32_t r);

}  // namespace base
