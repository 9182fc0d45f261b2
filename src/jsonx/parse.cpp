// Parsing: nlohmann/json's SAX reader checks the grammar and builds our Value. Number literals are
// taken from the input text itself, so "1.50", "1e3" and "-0" survive exactly.

// g++ 12 at -O2 reports the inactive alternatives of std::variant as "maybe uninitialized" when a
// Value is moved here: a false positive of that compiler, not a read of unset memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <iterator>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "jsonx/jsonx.h"

namespace orva::jsonx {
namespace {

// Deep enough for every document of the system; shallow enough that reading, writing and freeing
// a Value (all recursive) stay far from the stack limit of any thread, sanitizers included.
constexpr std::size_t kMaxDepth = 1000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A character iterator that records how far the reader has consumed the input, which is how the
// SAX handler finds the text of each number.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (mark_ != nullptr) *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** mark_;
};

class DomBuilder {
 public:
  using json = nlohmann::json;

  DomBuilder(const char* begin, const char* const* consumed) : begin_(begin), consumed_(consumed) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& s) { return add(Value::string(std::move(s))); }
  bool binary(json::binary_t&) { return false; }  // never produced by the JSON text reader
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(json::string_t& k) {
    stack_.back().asObject().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = readerError(e.what());
    return false;
  }

  Value takeRoot() { return std::move(root_); }
  Error error() const { return error_.value_or(Error("json: invalid JSON")); }

  // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ...".
  static Error readerError(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The reader quotes the token it stopped in, which for an unterminated string is the rest of the
    // document: keep the message readable whatever the input size.
    constexpr std::string_view kLastRead = "last read: '";
    constexpr size_t kQuoteLimit = 64;
    if (auto at = what.find(kLastRead); at != std::string_view::npos) {
      std::string_view token = what.substr(at + kLastRead.size());
      if (token.ends_with("'")) token.remove_suffix(1);
      if (token.size() > kQuoteLimit) {
        return Error(fmt::format("json: {}{}…'", what.substr(0, at + kLastRead.size()), cutUTF8(token, kQuoteLimit)));
      }
    }
    return Error(fmt::format("json: {}", what));
  }

 private:
  // The reader has consumed the number and, unless the input ended, the one byte after it;
  // a number literal always ends with a digit and is preceded by a byte that cannot be in one.
  bool number() {
    const char* end = *consumed_;
    if (end > begin_ && !isDigit(end[-1])) --end;
    const char* start = end;
    while (start > begin_ && isNumberByte(start[-1])) --start;
    return add(Value::number(Number(std::string(start, end))));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Value& top = stack_.back(); top.kind() == Value::Kind::array) {
      top.asArray().push_back(std::move(v));
    } else {
      top.asObject().back().second = std::move(v);
    }
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Error("json: exceeded max depth");
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  const char* begin_;
  const char* const* consumed_;
  std::vector<Value> stack_;  // containers still open, innermost last
  Value root_;
  std::optional<Error> error_;
};

// Invalid UTF-8 bytes replaced by U+FFFD, one per byte (the reader refuses them inside strings).
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width;
    if (decodeUTF8(s, i, &width)) {
      out.append(s.substr(i, width));
    } else {
      appendUTF8(out, kReplacementChar);
    }
    i += width;
  }
  return out;
}

}  // namespace

Result<Value> parse(std::string_view json) {
  std::string cleaned;
  if (!isValidUTF8(json)) {
    cleaned = replaceInvalidUTF8(json);
    json = cleaned;
  }
  const char* begin = json.data();
  const char* consumed = begin;
  DomBuilder builder(begin, &consumed);
  bool ok;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(begin, &consumed), TrackingIterator(begin + json.size(), nullptr),
                                   &builder);
  } catch (const std::exception& e) {
    return fail(DomBuilder::readerError(e.what()));
  }
  if (!ok) return fail(builder.error());
  return builder.takeRoot();
}

}  // namespace orva::jsonx
