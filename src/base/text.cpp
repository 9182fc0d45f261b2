/*
 * Works on text as bytes and as UTF-8 characters. decodeUTF8() is the base: validation,
 * white-space trimming and splitting, quoting and Unicode lower-casing step through their input by
 * the width it reports, and an invalid byte has width 1, so such loops always advance. The ASCII
 * case helpers and the integer parser look at single bytes and need no decoding. Functions that
 * return string_view hand out parts of the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <limits>

#ifdef _WIN32
#include <windows.h>
#else
#include <clocale>
#include <cwctype>
#include <locale.h>
#endif

namespace orva {

// The lead byte fixes the length and supplies the top bits, and each following byte adds six more:
// E0 B8 81 gives 0, then 0x38, then U+0E01. The caller must pass pos < s.size(), since the first
// byte is read unchecked.
std::optional<char32_t> decodeUTF8(std::string_view s, size_t pos, size_t* width) {
  *width = 1;
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t c, min;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Leads above
  // F4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last byte needed sits at pos + need; a character cut off by the end of the text counts as
  // invalid.
  if (pos + need >= s.size()) return std::nullopt;
  for (size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 80 80 decodes to 0, below the minimum
  // 0x800. Surrogates are not characters in UTF-8 either. *width is still 1 here, so the caller
  // skips just the lead byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  *width = need + 1;
  return c;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    if (!decodeUTF8(s, i, &w)) return false;
    i += w;
  }
  return true;
}

std::string_view cutUTF8(std::string_view s, size_t n) {
  // Besides the quick answer, this makes s[n] below a valid index. That byte is the first one
  // dropped; while it is a continuation byte the cut would split a character and moves left.
  // Cutting the three bytes E0 B8 81 at 2 therefore gives an empty text.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Width of the white-space character starting at pos, or 0.
size_t spaceAt(std::string_view s, size_t pos) {
  size_t w;
  auto c = decodeUTF8(s, pos, &w);
  return c && isUnicodeSpace(*c) ? w : 0;
}

// Width of the white-space character ending just before end, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, as a UTF-8 character has no
  // more than four bytes.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t w = spaceAt(s, start);
  // The character found must end exactly at end. For a space followed by a stray 0x80, start falls
  // on the space, whose width 1 does not reach end, so nothing is trimmed.
  return start + w == end ? w : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t w;
  while (!s.empty() && (w = spaceAt(s, 0)) > 0) s.remove_prefix(w);
  while (!s.empty() && (w = spaceBefore(s, s.size())) > 0) s.remove_suffix(w);
  return s;
}

std::string_view trimBytes(std::string_view s, std::string_view bytes) {
  size_t b = s.find_first_not_of(bytes);
  // Without this test a text made up wholly of the given bytes would reach substr with npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(bytes);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is the beginning of the current field, or npos between fields; a run of spaces thus
  // yields no empty piece.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = spaceAt(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      size_t cw;
      // Only the width matters here. Invalid bytes are not white space and stay in the field.
      decodeUTF8(s, i, &cw);
      i += cw;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {

// Width of the character at pos for stepping through text; an invalid byte counts as one.
size_t charWidth(std::string_view s, size_t pos) {
  size_t w;
  decodeUTF8(s, pos, &w);
  return w;
}

}  // namespace

std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // No separator to find: one piece per UTF-8 character (instead of looping for ever).
    for (size_t i = 0, w; i < s.size(); i += w) out.push_back(s.substr(i, w = charWidth(s, i)));
    return out;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    out.push_back(s.substr(start, pos - start));
  }
  // The rest after the last separator is added even when empty: "a,b," split on "," gives "a", "b"
  // and "", and an empty text gives one empty piece.
  out.push_back(s.substr(start));
  return out;
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // The empty text occurs at every character boundary, the two ends included.
    out.append(to);
    for (size_t i = 0, w; i < s.size(); i += w) out.append(s.substr(i, w = charWidth(s, i))).append(to);
    return out;
  }
  size_t start = 0;
  // The search resumes behind each match in s, so inserted text is never searched again and
  // matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start)).append(to);
  }
  out.append(s.substr(start));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different size cannot match. Bytes outside A-Z and
  // a-z must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Printable as in %q: letters, marks, numbers, punctuation, symbols and the ASCII space. Control,
// format, private-use and noncharacter code points and the other spaces are not; so are the
// unassigned code points of the Thai block. Other unassigned code points count as printable.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (isUnicodeSpace(c) && c != ' ') return false;
  switch (c) {  // format characters outside the ranges below
    case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x180E: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  static constexpr struct {
    char32_t lo, hi;
  } ranges[] = {
      {0x0600, 0x0605},   {0x0890, 0x0891},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
      {0xFFF9, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0020, 0xE007F},
      {0xE000, 0xF8FF},   {0xF0000, 0x10FFFF},  // private use (the planes 15-16 ones end in noncharacters)
      {0xFDD0, 0xFDEF},                         // noncharacters
      {0x0E00, 0x0E00},   {0x0E3B, 0x0E3E},   {0x0E5C, 0x0E7F},  // unassigned in the Thai block
  };
  for (const auto& r : ranges) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  // The mask clears the lowest bit and the plane number, so one comparison covers both: 0x1FFFE
  // and 0x1FFFF each give 0xFFFE.
  return (c & 0xFFFE) != 0xFFFE;  // U+xxFFFE and U+xxFFFF of every plane are noncharacters
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w;
    auto c = decodeUTF8(s, i, &w);
    if (!c) {
      // Escaping the raw byte keeps it distinct from a genuine U+FFFD in the text, which is
      // printed as itself. The cast stops a negative char from being formatted with a sign.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += w;
    switch (*c) {
      // Each continue here goes on with the next character of the loop, past the printable test
      // below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(*c)) {
      appendUTF8(out, *c);
    } else if (*c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(*c));
    } else if (*c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(*c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(*c));
    }
  }
  out += '"';
  return out;
}

std::string hexSpaced(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as an empty text.
  if (s.empty()) return std::nullopt;
  // Accumulate as negative so the minimum value fits.
  std::int64_t v = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    int d = ch - '0';
    // Tests v * 10 - d against the minimum before computing it, as signed overflow is undefined.
    // Division rounds toward zero, which makes the limit exact: with v at -922337203685477580, d =
    // 8 passes and reaches the minimum, while d = 9 has the limit -922337203685477579 and is
    // refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is an overflow without a
    // minus sign.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

char32_t toLowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
#ifdef _WIN32
  // The C library's towlower knows ASCII only in its default locale; the system's own case table
  // (invariant, so the same on every PC) knows Unicode. A rune beyond U+FFFF is a surrogate pair.
  wchar_t in[2], out[2];
  int n = 1;
  if (c > 0xFFFF) {
    // U+10400 leaves 0x400 after the subtraction: the upper ten bits give D801, the lower ten
    // DC00. The return at the end reverses this, so D801 DC28 becomes U+10428.
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, n, nullptr, nullptr, 0) != n) return c;
  if (n == 1) return out[0];
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
#else
  // The process locale may be "C", whose tables know ASCII only; C.UTF-8 always knows Unicode.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // Without the locale, characters beyond ASCII come back unchanged instead of failing the call.
  if (utf8 == locale_t{}) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
#endif
}

std::string toLowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    auto c = decodeUTF8(s, i, &w);
    i += w;
    // Each invalid byte becomes a replacement character of three bytes, so the result can outgrow
    // the space reserved above.
    appendUTF8(out, c ? toLowerRune(*c) : kReplacementChar);
  }
  return out;
}

}  // namespace orva
