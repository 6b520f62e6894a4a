// Go-style double-quoted strings: the %q of every message.
#pragma once

#include <string>
#include <string_view>

namespace base {

// "..." with backslash escapes for quotes, backslashes, control characters,
// non-printable code points and invalid UTF-8 bytes.
std::string quote(std::string_view s);

// s with its control characters (C0, DEL, C1) and invalid UTF-8 bytes
// written as quote writes them (\x1b, \a, \u009b, \xff) and nothing else
// changed, so that text from outside cannot drive the terminal it is printed
// on. keepLayout keeps line feeds and tabs as they are, for whole messages.
std::string escapeControls(std::string_view s, bool keepLayout = false);

// s as one word of a POSIX shell command line: unchanged when it holds only
// characters no shell treats specially, else in single quotes (a single
// quote inside written '\''). Command lines shown to a person to run go
// through it, so that a name cannot add a command of its own. plain holds
// the punctuation left unquoted beside letters and digits.
std::string shellQuote(std::string_view s, std::string_view plain = "_-./:@%+=,");

// Is the code point printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space)?
bool isPrint(char32_t r);

}  // namespace base
