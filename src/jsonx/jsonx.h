// jsonx: the one JSON codec of the system. A record declares its fields once (key, omit-when-empty)
// and that table drives both writing (field order, escaping, null versus []) and reading (exact then
// case-insensitive member names, type checks). Also owns Number (a number literal kept exactly),
// Value (an untyped document), Raw (already-encoded JSON passed through) and marshalIndent.
// The parser (nlohmann/json) stays inside the .cpp files; the writer is our own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orva::jsonx {

// One JSON number exactly as written ("1.50", "1e3" and "007" stay as they are). An empty Number is
// written as 0; any other text that is not one JSON number literal makes writing fail.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // The text as a 64-bit float / base-10 64-bit integer; the parse error is returned unchanged.
  Result<double> float64() const;
  Result<std::int64_t> int64() const;

  bool operator==(const Number&) const = default;

 private:
  std::string text_;
};

// True when text is exactly one JSON number literal, without white space around it.
bool isNumberLiteral(std::string_view text);

// Already-encoded JSON, written (compacted) in place of a value; an empty Raw is written as null.
// Decoding a value into a Raw keeps that value's compact text for decoding later.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// An untyped JSON document. Numbers keep their literal text as Number (never a float), so nothing
// is lost when a document is read without a record for it. Object members keep document order,
// duplicates included.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value boolean(bool b) { return Value(std::in_place, b); }
  static Value number(Number n) { return Value(std::in_place, std::move(n)); }
  static Value string(std::string s) { return Value(std::in_place, std::move(s)); }
  static Value array(Array a = {}) { return Value(std::in_place, std::move(a)); }
  static Value object(Object o = {}) { return Value(std::in_place, std::move(o)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  // Each accessor requires the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // The member a record field named key would receive: the last one whose name equals key
  // ignoring ASCII case. Null when this is not an object or no member matches.
  const Value* find(std::string_view key) const;

 private:
  template <typename T>
  Value(std::in_place_t, T v) : v_(std::move(v)) {}
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// ---- Declaring a record -------------------------------------------------------------------------
//
// Beside the struct, in its own namespace:
//
//   struct CardData { std::string cid; std::vector<std::string> tags; };
//   constexpr auto jsonFields(jsonx::Tag<CardData>) {
//     return jsonx::fields(jsonx::field("citizen_code", &CardData::cid),
//                          jsonx::field("tags", &CardData::tags, jsonx::omitEmpty));
//   }
//
// or, equivalently, by specialising jsonx::Record<CardData> with
// `static constexpr auto fields = jsonx::fields(...);`.
//
// Member types: std::string, bool, integers (range-checked when read), float/double, Number, Raw,
// Value, other records, std::vector<T>, std::map<std::string, T> (written sorted by key) and
// std::optional<T>. A plain vector or map is always written ([] or {} when empty); wrap it in
// std::optional when "never created" must be written as null. Reading null clears a vector or map,
// resets an optional, and leaves every other member as it was.

template <typename T>
struct Tag {};

struct OmitEmpty {};
// Leave the member out when it is "", 0, false, an empty list/map, an empty Number/Raw, a null
// Value or an empty optional.
inline constexpr OmitEmpty omitEmpty{};

template <typename C, typename M>
struct Field {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member, OmitEmpty) {
  return {key, member, true};
}
template <typename... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>(f...);
}

template <typename T>
struct Record;  // specialise, or declare jsonFields(Tag<T>) beside T

// A type written as one JSON string (a time, say): specialise with
//   static std::string encode(const T&);
//   static Status decode(std::string_view text, T& out);  // the error names what is wrong
//   static bool empty(const T&);                           // for omitEmpty
template <typename T>
struct TextCodec;

// ---- Writing ------------------------------------------------------------------------------------

// Compact JSON: no white space, no trailing line break. Fails only for an invalid Number or Raw,
// or a float that is NaN or infinite.
template <typename T>
Result<std::string> marshal(const T& value);

// marshal, then laid out with every member and element on its own line; each line after the
// first starts with prefix and one indent per level, "key": value with one space, empty {} and []
// kept on one line, string contents copied as written. No trailing line break.
template <typename T>
Result<std::string> marshalIndent(const T& value, std::string_view prefix, std::string_view indent);

// The same layout for JSON text that already exists (white space outside strings is dropped);
// fails when the text is not one JSON value.
Result<std::string> indentJSON(std::string_view json, std::string_view prefix, std::string_view indent);

// ---- Reading ------------------------------------------------------------------------------------

// One JSON document. Invalid UTF-8 inside strings becomes U+FFFD; nesting deeper than 1000 levels
// is refused.
Result<Value> parse(std::string_view json);

// Reads a document into out: members matched to fields by exact name, else ignoring ASCII case;
// unknown members ignored; a later duplicate wins; a member of the wrong JSON type (a string or a
// fraction for an integer, a number out of range, ...) is an error. On a type error the other
// members are still read and the first error is returned. A syntax error leaves out untouched.
template <typename T>
Status unmarshal(std::string_view json, T& out);
// The same for a document that has already been parsed (for example one member of an envelope).
template <typename T>
Status unmarshal(const Value& doc, T& out);

}  // namespace orva::jsonx

#include "jsonx/jsonx_impl.h"
