// Settings files and cloud answers are JSON from outside: reading any bytes must never crash, and
// whatever reads must write JSON that reads back to a record writing the same text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jsonx/jsonx.h"

namespace {

struct Inner {
  std::string text;
  long long count = 0;
  std::optional<std::vector<std::string>> tags;
};
constexpr auto jsonFields(orva::jsonx::Tag<Inner>) {
  using orva::jsonx::field;
  return orva::jsonx::fields(field("text", &Inner::text), field("count", &Inner::count),
                             field("tags", &Inner::tags, orva::jsonx::omitEmpty));
}

struct Outer {
  bool on = false;
  int port = 0;
  double ratio = 0;
  orva::jsonx::Number n;
  std::vector<Inner> items;
  std::map<std::string, std::map<std::string, std::string>> codes;
  orva::jsonx::Value extra;
};
constexpr auto jsonFields(orva::jsonx::Tag<Outer>) {
  using orva::jsonx::field;
  return orva::jsonx::fields(field("on", &Outer::on), field("port", &Outer::port), field("ratio", &Outer::ratio),
                             field("n", &Outer::n), field("items", &Outer::items), field("codes", &Outer::codes),
                             field("extra", &Outer::extra));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outer first;
  if (!orva::jsonx::unmarshal(text, first)) return 0;
  auto written = orva::jsonx::marshal(first);
  if (!written) return 0;  // e.g. a Number that is not a literal is refused on writing
  // What was written reads back to a record that writes the very same text.
  Outer second;
  if (!orva::jsonx::unmarshal(*written, second)) std::abort();
  auto rewritten = orva::jsonx::marshal(second);
  if (!rewritten || *rewritten != *written) std::abort();
  auto indented = orva::jsonx::marshalIndent(first, "", "  ");
  if (!indented || !orva::jsonx::parse(*indented)) std::abort();
  return 0;
}
