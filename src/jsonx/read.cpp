// Reading: the per-type rules that turn a Value into members of a record.
#include <charconv>

#include "jsonx/internal.h"
#include "jsonx/jsonx.h"

namespace orva::jsonx {

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  const Object& members = asObject();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (equalFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

namespace detail {
namespace {

std::string_view kindText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::number: return "number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
  }
  return "value";
}

std::string compact(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w.out);
}

bool isIntegerText(const std::string& text) { return text.find_first_of(".eE") == std::string::npos; }

}  // namespace

void Decoder::typeError(std::string_view what, std::string_view type) {
  if (err) return;
  std::string where = "value";
  if (!path.empty()) {
    where = "field ";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i > 0) where.push_back('.');
      where.append(path[i]);
    }
  }
  fail(Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, type)));
}

void Decoder::kindError(const Value& v, std::string_view type) { typeError(kindText(v), type); }

void readString(Decoder& d, const Value& v, std::string& out) {
  if (v.kind() == Value::Kind::string) {
    out = v.asString();
  } else if (!v.isNull()) {
    d.kindError(v, "string");
  }
}

void readBool(Decoder& d, const Value& v, bool& out) {
  if (v.kind() == Value::Kind::boolean) {
    out = v.asBool();
  } else if (!v.isNull()) {
    d.kindError(v, "bool");
  }
}

bool readInt(Decoder& d, const Value& v, std::int64_t lo, std::int64_t hi, std::string_view type, std::int64_t& out) {
  if (v.kind() != Value::Kind::number) {
    if (!v.isNull()) d.kindError(v, type);
    return false;
  }
  const std::string& text = v.asNumber().text();
  std::optional<std::int64_t> n;
  if (isIntegerText(text)) n = parseInt64(text);
  if (!n || *n < lo || *n > hi) {
    d.typeError("number " + text, type);
    return false;
  }
  out = *n;
  return true;
}

bool readUint(Decoder& d, const Value& v, std::uint64_t hi, std::string_view type, std::uint64_t& out) {
  if (v.kind() != Value::Kind::number) {
    if (!v.isNull()) d.kindError(v, type);
    return false;
  }
  const std::string& text = v.asNumber().text();
  std::uint64_t n = 0;
  bool ok = false;
  if (isIntegerText(text) && !text.empty() && text.front() != '-') {
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    ok = r.ec == std::errc() && r.ptr == text.data() + text.size() && n <= hi;
  }
  if (!ok) {
    d.typeError("number " + text, type);
    return false;
  }
  out = n;
  return true;
}

void readFloat64(Decoder& d, const Value& v, double& out) {
  if (v.kind() != Value::Kind::number) {
    if (!v.isNull()) d.kindError(v, "float64");
    return;
  }
  const std::string& text = v.asNumber().text();
  if (auto f = parseFloat64(text)) {
    out = *f;
  } else {
    d.typeError("number " + text, "float64");
  }
}

void readFloat32(Decoder& d, const Value& v, float& out) {
  if (v.kind() != Value::Kind::number) {
    if (!v.isNull()) d.kindError(v, "float32");
    return;
  }
  const std::string& text = v.asNumber().text();
  if (auto f = parseFloat32(text)) {
    out = *f;
  } else {
    d.typeError("number " + text, "float32");
  }
}

void readNumber(Decoder& d, const Value& v, Number& out) {
  switch (v.kind()) {
    case Value::Kind::null:
      return;
    case Value::Kind::number:
      out = v.asNumber();
      return;
    case Value::Kind::string:
      if (isNumberLiteral(v.asString())) {
        out = Number(v.asString());
      } else {
        d.fail(Error(fmt::format("jsonx: invalid number literal, trying to unmarshal {} into Number", compact(v))));
      }
      return;
    default:
      d.fail(Error(fmt::format("jsonx: cannot unmarshal {} into Number", compact(v))));
  }
}

void readRaw(Decoder&, const Value& v, Raw& out) { out.text = compact(v); }

}  // namespace detail
}  // namespace orva::jsonx
