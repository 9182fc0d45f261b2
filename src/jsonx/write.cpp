// Writing: string escaping, numbers, and the indented layout.
#include <array>
#include <charconv>
#include <cmath>

#include "jsonx/jsonx.h"

namespace orva::jsonx {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ASCII bytes that are copied as they are inside a string.
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default:
      // Other control characters, and <, > and & so that the text is safe inside HTML.
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

template <typename F>
void appendFloat(Writer& w, F v) {
  if (!std::isfinite(v)) {
    w.fail(Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    w.null();
    return;
  }
  // Plain decimals for everyday magnitudes, exponent form for very small and very large ones;
  // always the shortest digits that read back to the same value.
  F abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // "1e-07" -> "1e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  w.out.append(buf, n);
}

template <typename I>
void appendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void Writer::string(std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](std::size_t i) { out.append(s.data() + run, i - run); };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainASCII[b]) {
        ++i;
        continue;
      }
      flush(i);
      appendEscapedASCII(out, b);
      run = ++i;
      continue;
    }
    std::size_t width;
    auto c = decodeUTF8(s, i, &width);
    if (!c) {
      flush(i);
      out.append(kReplacement);
      run = ++i;
      continue;
    }
    if (*c == 0x2028 || *c == 0x2029) {
      // Line and paragraph separators end a line inside JavaScript strings.
      flush(i);
      out.append(*c == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += width;
      continue;
    }
    i += width;
  }
  flush(s.size());
  out.push_back('"');
}

void Writer::int64(std::int64_t v) { appendInteger(out, v); }
void Writer::uint64(std::uint64_t v) { appendInteger(out, v); }
void Writer::float64(double v) { appendFloat(*this, v); }
void Writer::float32(float v) { appendFloat(*this, v); }

void Writer::number(const Number& n) {
  const std::string& text = n.text();
  if (text.empty()) {
    out.push_back('0');
  } else if (isNumberLiteral(text)) {
    out.append(text);
  } else {
    fail(Error("jsonx: invalid number literal " + quote(text)));
    out.push_back('0');
  }
}

void Writer::raw(const Raw& r) {
  if (r.text.empty()) {
    null();
    return;
  }
  // Parsing and writing again both checks the text and gives it this writer's escaping.
  auto v = parse(r.text);
  if (!v) {
    fail(Error::wrap("jsonx: invalid raw JSON", v.error()));
    null();
    return;
  }
  value(*v);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: null(); return;
    case Value::Kind::boolean: boolean(v.asBool()); return;
    case Value::Kind::number: number(v.asNumber()); return;
    case Value::Kind::string: string(v.asString()); return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        value(e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        key(k);
        value(e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string indentText(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  std::size_t depth = 0;
  bool opened = false;  // just after { or [: the next token decides between {} and a new line
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (std::size_t i = 0; i < depth; ++i) out.append(indent);
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // Copy the string as written, escapes and all.
        std::size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        j = std::min(j, src.size() - 1);
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        opened = true;
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;
        } else {
          if (depth > 0) --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

Result<std::string> indentJSON(std::string_view json, std::string_view prefix, std::string_view indent) {
  if (auto v = parse(json); !v) return fail(v.error());
  return detail::indentText(json, prefix, indent);
}

}  // namespace orva::jsonx
