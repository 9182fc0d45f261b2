// Number: a JSON number literal kept as text, and the locale-independent float parser that reading
// float members shares with it.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "jsonx/jsonx.h"
#include "jsonx/internal.h"

namespace orva::jsonx {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(_WIN32)
// The Windows programs never switch the C library's locale (the settings window there is plain
// Win32), so the point is always the decimal sign; MinGW's C99 parsers read hexadecimal, "inf"
// and "nan" as the GNU ones do.
double toDouble(const char* s, char** end) { return __mingw_strtod(s, end); }
float toFloat(const char* s, char** end) { return __mingw_strtof(s, end); }
#else
// The C locale, so that a process that switched locales (the settings window's toolkit does)
// still reads "1.5" with a point.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}
double toDouble(const char* s, char** end) { return strtod_l(s, end, cLocale()); }
float toFloat(const char* s, char** end) { return strtof_l(s, end, cLocale()); }
#endif

Error parseError(const std::string& text, const char* why) {
  return Error(fmt::format("parsing {}: {}", quote(text), why));
}

template <typename F, typename Parse>
Result<F> parseFloat(const std::string& text, Parse parseFn) {
  if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
    return fail(parseError(text, "invalid syntax"));
  }
  errno = 0;
  char* end = nullptr;
  F v = parseFn(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return fail(parseError(text, "invalid syntax"));
  // An underflow to zero or a denormal is a value; only an overflow is out of range.
  if (errno == ERANGE && std::isinf(v)) return fail(parseError(text, "value out of range"));
  return v;
}

}  // namespace

bool isNumberLiteral(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i >= n || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

Result<double> parseFloat64(const std::string& text) { return parseFloat<double>(text, toDouble); }
Result<float> parseFloat32(const std::string& text) { return parseFloat<float>(text, toFloat); }

Result<double> Number::float64() const { return parseFloat64(text_); }

Result<std::int64_t> Number::int64() const {
  if (auto v = parseInt64(text_)) return *v;
  // parseInt64 refuses bad syntax and overflow alike; the message tells them apart.
  std::string_view digits = text_;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && isDigit(c);
  return fail(parseError(text_, allDigits ? "value out of range" : "invalid syntax"));
}

}  // namespace orva::jsonx
