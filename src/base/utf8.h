// UTF-8 helpers. Invalid bytes count as one code point each, so counting
// never fails on arbitrary input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i]; sets len to the bytes it used (1 for an
// invalid byte, which decodes as kRuneError).
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len);
void appendRune(std::string& out, char32_t r);
std::size_t runeCount(std::string_view s);
bool validUTF8(std::string_view s);

// Unicode simple lower-casing of every code point (invalid bytes kept).
std::string toLower(std::string_view s);

// Do the texts match ignoring letter case (code point by code point, each
// folded to one case)?
bool equalFold(std::string_view a, std::string_view b);

// Does the code point have the Unicode White_Space property?
bool isSpace(char32_t r);
// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace base
