// Text helpers with one meaning each across the system: UTF-8 decoding and safe cuts, Unicode
// white-space trimming and splitting, ASCII case folding, %q quoting, "% x" hex, integer parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 character at s[pos]; on an invalid byte returns none and *width = 1.
std::optional<char32_t> decodeUTF8(std::string_view s, size_t pos, size_t* width);
void appendUTF8(std::string& out, char32_t c);
bool isValidUTF8(std::string_view s);

// At most n bytes of s without splitting a UTF-8 character.
std::string_view cutUTF8(std::string_view s, size_t n);

bool isUnicodeSpace(char32_t c);
// Unicode white space removed at both ends.
std::string_view trimSpace(std::string_view s);
// The given bytes removed at both ends.
std::string_view trimBytes(std::string_view s, std::string_view bytes);
// Pieces between runs of Unicode white space; never empty pieces.
std::vector<std::string_view> splitFields(std::string_view s);
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep);
std::string joinWith(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

bool equalFold(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);
// Unicode simple lower-casing of one character (the C library's UTF-8 tables); Thai and other
// caseless characters come back unchanged.
char32_t toLowerRune(char32_t c);
// Unicode simple lower-casing of a text; invalid UTF-8 bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// Go-style %q: double-quoted with backslash escapes; printable Unicode such as Thai kept as is.
std::string quote(std::string_view s);
// "% x": lower-case hex bytes separated by single spaces.
std::string hexSpaced(std::string_view bytes);

// Optional sign then ASCII digits only; none on anything else or on overflow.
std::optional<std::int64_t> parseInt64(std::string_view s);

}  // namespace orva
