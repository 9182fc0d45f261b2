// Template machinery behind jsonx/jsonx.h: how each member type is written and read. Not an
// interface of its own; include jsonx/jsonx.h instead. The per-type primitives live in the .cpp
// files so that each record adds only a thin layer of field loops.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/text.h"

namespace orva::jsonx::detail {

// ---- Primitives (jsonx.cpp, decode.cpp) ---------------------------------------------------------

// Appends compact JSON to out; keeps the first error.
class Writer {
 public:
  std::string out;
  std::optional<Error> err;

  void null() { out.append("null"); }
  void boolean(bool b) { out.append(b ? "true" : "false"); }
  void string(std::string_view s);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void float64(double v);
  void float32(float v);
  void number(const Number& n);
  void raw(const Raw& r);
  void value(const Value& v);
  void key(std::string_view k) {
    string(k);
    out.push_back(':');
  }
  void fail(Error e) {
    if (!err) err = std::move(e);
  }
};

// Lays out JSON text (assumed valid) with one member or element per line.
std::string indentText(std::string_view json, std::string_view prefix, std::string_view indent);

// Reading state: the first error and the field names leading to the value being read.
class Decoder {
 public:
  std::optional<Error> err;
  std::vector<std::string_view> path;

  void fail(Error e) {
    if (!err) err = std::move(e);
  }
  // "json: cannot unmarshal <what> into field <path> of type <type>".
  void typeError(std::string_view what, std::string_view type);
  // A member of the wrong JSON kind.
  void kindError(const Value& v, std::string_view type);
};

// Each leaves out unchanged on null and on error; readInt/readUint return true when out was set.
void readString(Decoder& d, const Value& v, std::string& out);
void readBool(Decoder& d, const Value& v, bool& out);
bool readInt(Decoder& d, const Value& v, std::int64_t lo, std::int64_t hi, std::string_view type, std::int64_t& out);
bool readUint(Decoder& d, const Value& v, std::uint64_t hi, std::string_view type, std::uint64_t& out);
void readFloat64(Decoder& d, const Value& v, double& out);
void readFloat32(Decoder& d, const Value& v, float& out);
void readNumber(Decoder& d, const Value& v, Number& out);
void readRaw(Decoder& d, const Value& v, Raw& out);

// ---- Type classification ------------------------------------------------------------------------

template <typename T>
inline constexpr bool dependentFalse = false;

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Only maps ordered by plain byte comparison of the key: that order is the written order.
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <typename T, typename A>
struct IsStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasTextCodec = requires(const T& v) { TextCodec<T>::encode(v); };

template <typename T>
concept SpecialisedRecord = requires { Record<T>::fields; };
template <typename T>
concept DeclaredRecord = requires { jsonFields(Tag<T>{}); };
template <typename T>
concept IsRecord = SpecialisedRecord<T> || DeclaredRecord<T>;

template <typename T>
constexpr auto recordFields() {
  static_assert(!(SpecialisedRecord<T> && DeclaredRecord<T>),
                "jsonx: declare a record's fields once: either jsonFields(Tag<T>) or Record<T>");
  if constexpr (SpecialisedRecord<T>) {
    return Record<T>::fields;
  } else {
    return jsonFields(Tag<T>{});
  }
}

template <typename Tuple>
constexpr bool keysValid(const Tuple& t) {
  return std::apply(
      [](const auto&... f) {
        constexpr std::size_t n = sizeof...(f);
        const std::string_view keys[n + 1] = {f.key..., {}};
        for (std::size_t i = 0; i < n; ++i) {
          if (keys[i].empty()) return false;
          for (std::size_t j = i + 1; j < n; ++j) {
            if (keys[i] == keys[j]) return false;
          }
        }
        return true;
      },
      t);
}

template <typename T>
inline constexpr auto kFields = recordFields<T>();

template <typename T>
void checkRecord() {
  static_assert(keysValid(kFields<T>), "jsonx: record keys must be non-empty and distinct");
}

template <typename T>
constexpr void checkInteger() {
  static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>,
                "jsonx: character types have no JSON form; use std::string or an integer type");
}

// The type as named in error messages: int, uint16, float64, []string, map[string]int, ...
template <typename T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, Number>) {
    return "Number";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

// ---- Writing ------------------------------------------------------------------------------------

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Number>) {
    return v.text().empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else if constexpr (HasTextCodec<T>) {
    return TextCodec<T>::empty(v);
  } else if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (!v) return true;
    if constexpr (IsVector<Inner>::value || IsStringMap<Inner>::value) return v->empty();
    return false;
  } else {
    return false;  // a record is never empty
  }
}

template <typename T>
void write(Writer& w, const T& v);

template <typename R, typename C, typename M>
void writeField(Writer& w, const Field<C, M>& f, const R& rec, bool& first) {
  static_assert(std::is_base_of_v<C, R>, "jsonx: a field of another struct is listed in this record");
  const M& m = rec.*(f.member);
  if (f.omitEmpty && isEmpty(m)) return;
  if (!first) w.out.push_back(',');
  first = false;
  w.key(f.key);
  write(w, m);
}

template <typename T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    checkInteger<T>();
    if constexpr (std::is_signed_v<T>) {
      w.int64(v);
    } else {
      w.uint64(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    w.float64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float32(v);
  } else if constexpr (std::is_same_v<T, Number>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.raw(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (HasTextCodec<T>) {
    w.string(TextCodec<T>::encode(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out.push_back(',');
      first = false;
      write(w, static_cast<const typename T::value_type&>(e));
    }
    w.out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.out.push_back(',');
      first = false;
      w.key(k);
      write(w, e);
    }
    w.out.push_back('}');
  } else if constexpr (IsRecord<T>) {
    checkRecord<T>();
    w.out.push_back('{');
    bool first = true;
    std::apply([&](const auto&... f) { (writeField(w, f, v, first), ...); }, kFields<T>);
    w.out.push_back('}');
  } else {
    static_assert(dependentFalse<T>,
                  "jsonx: this type has no JSON form; declare its fields with jsonFields(jsonx::Tag<T>)");
  }
}

// ---- Reading ------------------------------------------------------------------------------------

template <typename T>
void read(Decoder& d, const Value& v, T& out);

template <typename R, typename C, typename M>
bool readField(Decoder& d, const Field<C, M>& f, bool exact, std::string_view name, const Value& v, R& rec) {
  static_assert(std::is_base_of_v<C, R>, "jsonx: a field of another struct is listed in this record");
  if (exact ? f.key != name : !equalFold(f.key, name)) return false;
  d.path.push_back(f.key);
  read(d, v, rec.*(f.member));
  d.path.pop_back();
  return true;
}

template <typename T>
void read(Decoder& d, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    readString(d, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    readBool(d, v, out);
  } else if constexpr (std::is_integral_v<T>) {
    checkInteger<T>();
    using L = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x;
      if (readInt(d, v, L::min(), L::max(), typeName<T>(), x)) out = static_cast<T>(x);
    } else {
      std::uint64_t x;
      if (readUint(d, v, L::max(), typeName<T>(), x)) out = static_cast<T>(x);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    readFloat64(d, v, out);
  } else if constexpr (std::is_same_v<T, float>) {
    readFloat32(d, v, out);
  } else if constexpr (std::is_same_v<T, Number>) {
    readNumber(d, v, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    readRaw(d, v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (HasTextCodec<T>) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::string) return d.kindError(v, "string");
    if (auto st = TextCodec<T>::decode(v.asString(), out); !st) d.fail(st.error());
  } else if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    read(d, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (v.isNull()) {
      out.clear();
    } else if (v.kind() != Value::Kind::array) {
      d.kindError(v, typeName<T>());
    } else {
      out.clear();
      out.reserve(v.asArray().size());
      for (const Value& e : v.asArray()) {
        typename T::value_type x{};
        read(d, e, x);
        out.push_back(std::move(x));
      }
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (v.isNull()) {
      out.clear();
    } else if (v.kind() != Value::Kind::object) {
      d.kindError(v, typeName<T>());
    } else {
      for (const auto& [k, e] : v.asObject()) {
        typename T::mapped_type x{};
        read(d, e, x);
        out.insert_or_assign(k, std::move(x));
      }
    }
  } else if constexpr (IsRecord<T>) {
    checkRecord<T>();
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::object) {
      d.kindError(v, "object");
      return;
    }
    for (const auto& [name, member] : v.asObject()) {
      auto match = [&](bool exact) {
        return std::apply([&](const auto&... f) { return (readField(d, f, exact, name, member, out) || ...); },
                          kFields<T>);
      };
      if (!match(true)) match(false);
    }
  } else {
    static_assert(dependentFalse<T>,
                  "jsonx: this type has no JSON form; declare its fields with jsonFields(jsonx::Tag<T>)");
  }
}

}  // namespace orva::jsonx::detail

namespace orva::jsonx {

template <typename T>
Result<std::string> marshal(const T& value) {
  detail::Writer w;
  detail::write(w, value);
  if (w.err) return fail(std::move(*w.err));
  return std::move(w.out);
}

template <typename T>
Result<std::string> marshalIndent(const T& value, std::string_view prefix, std::string_view indent) {
  auto compact = marshal(value);
  if (!compact) return compact;
  return detail::indentText(*compact, prefix, indent);
}

template <typename T>
Status unmarshal(const Value& doc, T& out) {
  detail::Decoder d;
  detail::read(d, doc, out);
  if (d.err) return fail(std::move(*d.err));
  return {};
}

template <typename T>
Status unmarshal(std::string_view json, T& out) {
  auto doc = parse(json);
  if (!doc) return fail(std::move(doc.error()));
  return unmarshal(*doc, out);
}

}  // namespace orva::jsonx
