/*
 * Pins down the JSON library's behaviour to the exact text: what it writes, what it accepts and
 * the wording of its errors. Small records declare their members through jsonFields, through a
 * Record specialisation, or as a single string through TextCodec, and the tests marshal them,
 * unmarshal into them, or do both. The write tests compare whole output strings, so member order,
 * escaping and number layout are all fixed. The read tests often fill the target beforehand, which
 * shows what null, a missing member or an error leaves unchanged. Tests share no state and can run
 * in any order.
 */
#include "jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orva::jsonx {
namespace {

// ---- Records used by the tests ------------------------------------------------------------------

struct Address {
  std::string no;
  int moo = 0;
};
// Each field pairs a JSON key with a member pointer. The order given here is the order in which
// members are written.
constexpr auto jsonFields(Tag<Address>) { return fields(field("no", &Address::no), field("moo", &Address::moo)); }

// Holds one member for each container rule: tags is a plain list and can never be null, history
// tells "never created" from "empty", and counts is a map. photo and active are the two that
// disappear from the output when empty or false.
struct Card {
  std::string cid;
  std::string nameTH;
  Address address;
  std::vector<std::string> tags;
  std::optional<std::vector<Address>> history;
  std::map<std::string, int> counts;
  std::string photo;
  bool active = false;
};
constexpr auto jsonFields(Tag<Card>) {
  return fields(field("citizen_code", &Card::cid), field("name_th", &Card::nameTH), field("address", &Card::address),
                field("tags", &Card::tags), field("history", &Card::history), field("counts", &Card::counts),
                field("photo", &Card::photo, omitEmpty), field("active", &Card::active, omitEmpty));
}

// One member per supported width, for the range checks and for the type names in error messages: i
// is reported as int, f as float64 and f32 as float32.
struct Ints {
  int i = 0;
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  float f32 = 0;
};
constexpr auto jsonFields(Tag<Ints>) {
  return fields(field("i", &Ints::i), field("i8", &Ints::i8), field("u8", &Ints::u8), field("u16", &Ints::u16),
                field("i64", &Ints::i64), field("u64", &Ints::u64), field("f", &Ints::f), field("f32", &Ints::f32));
}

// n is written even when empty, as 0, while skip is left out when empty.
struct WithNumber {
  Number n;
  Number skip;
};
constexpr auto jsonFields(Tag<WithNumber>) {
  return fields(field("n", &WithNumber::n), field("skip", &WithNumber::skip, omitEmpty));
}

// data is kept as JSON text, so it can be decoded later into a type chosen by the caller. Empty
// text is written as null.
struct Envelope {
  std::string status;
  Raw data;
};
constexpr auto jsonFields(Tag<Envelope>) { return fields(field("status", &Envelope::status), field("data", &Envelope::data)); }

// Two fields whose keys differ only in case: the exact name decides, case-insensitive matching
// falls to the first declared.
struct TwoCases {
  int lower = 0;
  int upper = 0;
};
constexpr auto jsonFields(Tag<TwoCases>) { return fields(field("id", &TwoCases::lower), field("ID", &TwoCases::upper)); }

struct Listing {
  std::vector<int> items;
  std::string name;
};
constexpr auto jsonFields(Tag<Listing>) { return fields(field("items", &Listing::items), field("name", &Listing::name)); }

// For content of unknown shape. Number literals survive in both members, but extra is a std::map,
// so its keys come out sorted rather than in input order.
struct Loose {
  Value any;
  std::map<std::string, Value> extra;
};
constexpr auto jsonFields(Tag<Loose>) { return fields(field("any", &Loose::any), field("extra", &Loose::extra)); }

}  // namespace

// The other declaration form: specialising Record.
struct Specialised {
  std::string a;
  std::optional<int> b;
};
// C++ does not allow specialising Record from inside the unnamed namespace, which is why that
// namespace is closed above and opened again below.
template <>
struct Record<Specialised> {
  static constexpr auto fields = jsonx::fields(field("a", &Specialised::a), field("b", &Specialised::b, omitEmpty));
};

namespace {

::testing::AssertionResult ok(const Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().message();
}

// For values that must be writable. An error is reported as a non-fatal failure and an empty
// string is returned, so the comparison that follows fails as well instead of crashing the test.
std::string mustMarshal(const auto& v) {
  auto r = marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// ---- Writing ------------------------------------------------------------------------------------

TEST(JsonxWrite, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Angle brackets, the ampersand and U+2028/U+2029 are escaped although JSON does not require it;
  // the slash, 0x7f and valid non-ASCII text are not. The explicit length 4 keeps the NUL byte in
  // the input. Literals such as "a\xff" "b" are split because a hex escape would otherwise take in
  // the following b as another digit.
  const Case cases[] = {
      {"plain ASCII 123", R"("plain ASCII 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"นายสมชาย ใจดี", "\"นายสมชาย ใจดี\""},
      {"\u00e9\U0001F600", "\"\u00e9\U0001F600\""},
      // Invalid UTF-8: one U+FFFD per bad byte.
      {"a\xff" "b", "\"a\uFFFD" "b\""},
      {"\xe0\xb8", "\"\uFFFD\uFFFD\""},                  // Thai letter cut short
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},        // encoded surrogate
      {"\xc0\xaf", "\"\uFFFD\uFFFD\""},                  // over-long '/'
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustMarshal(c.in), c.want) << "input " << quote(c.in);
  }
}

TEST(JsonxWrite, RecordFieldOrderNullAndEmptyContainers) {
  Card card;
  card.cid = "1100400000001";
  card.nameTH = "นาย ก";
  card.address = {"12/3", 4};
  // Keys are written in byte order, whatever the order here: B (0x42), a (0x61), b (0x62), then
  // the Thai letter, whose first byte is 0xe0.
  card.counts = {{"b", 2}, {"B", 1}, {"a", 3}, {"\xe0\xb8\x81", 4}};
  // Plain vector empty -> []; optional never created -> null; empty omitEmpty members left out.
  EXPECT_EQ(mustMarshal(card),
            R"({"citizen_code":"1100400000001","name_th":"นาย ก","address":{"no":"12/3","moo":4},)"
            R"("tags":[],"history":null,"counts":{"B":1,"a":3,"b":2,"ก":4}})");

  // emplace() creates the list without filling it, which turns the member from null into []. The
  // emptied counts still appears as {}, since it is not marked omitEmpty.
  card.history.emplace();
  card.tags = {"x"};
  card.photo = "AAA=";
  card.active = true;
  card.counts.clear();
  EXPECT_EQ(mustMarshal(card),
            R"({"citizen_code":"1100400000001","name_th":"นาย ก","address":{"no":"12/3","moo":4},)"
            R"("tags":["x"],"history":[],"counts":{},"photo":"AAA=","active":true})");
}

TEST(JsonxWrite, Numbers) {
  Ints v;
  v.i = -7;
  v.i8 = -128;
  v.u8 = 255;
  v.u16 = 65535;
  // The two 64-bit limits cannot be held exactly in a double, so they show that integers are not
  // written by way of one.
  v.i64 = std::numeric_limits<std::int64_t>::min();
  v.u64 = std::numeric_limits<std::uint64_t>::max();
  v.f = 0.1;
  // A float is written with the shortest digits that identify it as a float: 0.1, not the longer
  // decimal that 0.1f has once widened to double.
  v.f32 = 0.1f;
  EXPECT_EQ(mustMarshal(v), R"({"i":-7,"i8":-128,"u8":255,"u16":65535,"i64":-9223372036854775808,)"
                            R"("u64":18446744073709551615,"f":0.1,"f32":0.1})");

  struct Case {
    double in;
    const char* want;
  };
  // Exponent form starts at 1e21 for large numbers and below 0.000001 for small ones: 1e20 is
  // written out in full and 1e-7 is not. Whole numbers get no decimal point, and negative zero
  // keeps its sign.
  const Case floats[] = {
      {1.0, "1"},        {-0.0, "-0"},         {1.5, "1.5"},
      {123456789.0, "123456789"},              {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e300, "1.5e+300"}, {0.000001, "0.000001"},
      {1e-7, "1e-7"},    {1.25e-10, "1.25e-10"}, {5e-324, "5e-324"},
  };
  for (const auto& c : floats) EXPECT_EQ(mustMarshal(c.in), c.want) << c.in;

  // NaN and both infinities have no JSON form. They sit inside a list here, so the test also shows
  // that one bad element fails the whole call.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = marshal(std::vector<double>{1, bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("json: unsupported value: ")) << r.error().message();
  }
}

TEST(JsonxWrite, RawAndValuePassThrough) {
  Envelope e{"ok", Raw{" { \"b\" : [ 1.50 , \"x<y\" ] , \"a\" : null } "}};
  // Compacted, member order kept, number literals kept, strings escaped by our rules.
  EXPECT_EQ(mustMarshal(e), R"({"status":"ok","data":{"b":[1.50,"x\u003cy"],"a":null}})");
  // Raw text that was never set is written as null, which keeps the surrounding document valid.
  EXPECT_EQ(mustMarshal(Envelope{"ok", Raw{}}), R"({"status":"ok","data":null})");

  // Raw text is checked while writing, so a fragment cut short gives an error rather than broken
  // output. The message carries the parser's own error after its prefix.
  auto bad = marshal(Envelope{"ok", Raw{"{\"a\":"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("jsonx: invalid raw JSON: json: ")) << bad.error().message();

  Loose loose;
  // The number stays 1e3 as typed and does not become 1000.
  loose.any = Value::array({Value::number(Number("1e3")), Value::boolean(false), Value()});
  EXPECT_EQ(mustMarshal(loose), R"({"any":[1e3,false,null],"extra":{}})");
}

TEST(JsonxWrite, MarshalIndentLayout) {
  // A record holding an empty list and a string with a less-than sign.
  auto r = marshalIndent(Listing{{}, "a<b"}, "", "  ");
  ASSERT_TRUE(r.has_value());
  // Even in the indented layout an empty list stays on one line, and strings are escaped as in the
  // compact form.
  EXPECT_EQ(*r, "{\n  \"items\": [],\n  \"name\": \"a\\u003cb\"\n}");
  r = marshalIndent(Specialised{"x", 5}, "", "  ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\n  \"a\": \"x\",\n  \"b\": 5\n}");

  // photo and active are left at their defaults, so omitEmpty drops them here too, and counts
  // becomes the last member with no comma after it.
  Card card;
  card.cid = "1";
  card.tags = {"x", "y"};
  card.history.emplace();
  r = marshalIndent(card, "", "  ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "{\n"
            "  \"citizen_code\": \"1\",\n"
            "  \"name_th\": \"\",\n"
            "  \"address\": {\n"
            "    \"no\": \"\",\n"
            "    \"moo\": 0\n"
            "  },\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"history\": [],\n"
            "  \"counts\": {}\n"
            "}");

  // Prefix after every line break, indent taken as given.
  r = marshalIndent(std::vector<std::vector<int>>{{1}, {}}, "//", "\t");
  ASSERT_TRUE(r.has_value());
  // Each line break is followed by the prefix and then one indent per level, so the inner 1 at
  // depth two gets // and two tabs. The first line gets no prefix, because no line break comes
  // before it.
  EXPECT_EQ(*r, "[\n//\t[\n//\t\t1\n//\t],\n//\t[]\n//]");

  // Scalars stay on one line; no trailing line break.
  EXPECT_EQ(marshalIndent(std::string("x"), "> ", "  ").value_or("?"), "\"x\"");

  // Errors of the compact writer come through.
  EXPECT_FALSE(marshalIndent(WithNumber{Number("007"), {}}, "", "  ").has_value());
}

TEST(JsonxWrite, IndentExistingText) {
  // White space outside strings dropped; string contents, escapes, duplicate names and invalid
  // UTF-8 copied as they are.
  auto r = indentJSON(" {\"a\" :\t[ ], \"s\":\"x \\u0041\\\" y\", \"a\":{ }, \"b\":[true,\n null],\"t\":\"\xff\"} ", "",
                      "  ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": [],\n"
            "  \"s\": \"x \\u0041\\\" y\",\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"t\": \"\xff\"\n"
            "}");
  // The text must be exactly one complete value: an unclosed object fails, and so does a second
  // value after the first.
  EXPECT_FALSE(indentJSON("{\"a\":1", "", "  ").has_value());
  EXPECT_FALSE(indentJSON("[1] [2]", "", "  ").has_value());
}

// ---- Number -------------------------------------------------------------------------------------

TEST(JsonxNumber, Encoding) {
  struct Case {
    const char* text;
    const char* want;  // null: fails
  };
  // Valid literals are written back character for character, so 1.50 keeps its zero and 30 digits
  // lose nothing. Everything else must follow JSON's number grammar: no leading zero or plus sign,
  // no surrounding blanks, and digits on both sides of the point and after the exponent sign.
  const Case cases[] = {
      {"", "0"},        {"0", "0"},       {"-0", "-0"},       {"1.50", "1.50"},   {"1e3", "1e3"},
      {"-1.5E+10", "-1.5E+10"},           {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"007", nullptr}, {" 1", nullptr},  {"1 ", nullptr},    {"+1", nullptr},    {".5", nullptr},
      {"1.", nullptr},  {"1e", nullptr},  {"0x10", nullptr},  {"NaN", nullptr},   {"-", nullptr},
      {"1_000", nullptr},
  };
  for (const auto& c : cases) {
    // The constructor takes any text; it is writing the number that checks it.
    auto r = marshal(Number(c.text));
    if (c.want != nullptr) {
      EXPECT_EQ(r.value_or("<error>"), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "jsonx: invalid number literal " + quote(c.text));
    }
  }
  // An empty Number is written as 0, or left out with omitEmpty like an empty string.
  EXPECT_EQ(mustMarshal(WithNumber{}), R"({"n":0})");
}

TEST(JsonxNumber, DecodingKeepsLiteralText) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Literals at the end of the input, before each kind of delimiter, and inside strings.
  const Case cases[] = {
      {R"({"n":1.50})", "1.50"},   {R"({"n":1e3})", "1e3"},       {R"({"n":-0})", "-0"},
      {R"({"n": -0.0E-0 })", "-0.0E-0"}, {R"({"n":12345678901234567890123})", "12345678901234567890123"},
      {R"({"n":18446744073709551615})", "18446744073709551615"}, {R"({"n":"1e3"})", "1e3"},
      {R"({"n":"-2.50"})", "-2.50"}, {R"({"n":7,"skip":1})", "7"}, {"{\"n\"\n:\n10\n}", "10"},
  };
  // A quoted number is accepted as well and stored without its quotes, so "1e3" in the input gives
  // the text 1e3.
  for (const auto& c : cases) {
    WithNumber w;
    auto st = unmarshal(c.json, w);
    ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().message();
    EXPECT_EQ(w.n.text(), c.want) << c.json;
  }

  // Top level and array positions.
  Number top;
  // Blanks around a literal are not part of it, at the top level as in members.
  ASSERT_TRUE(ok(unmarshal("  -12.5e-3", top)));
  EXPECT_EQ(top.text(), "-12.5e-3");
  std::vector<Number> list;
  ASSERT_TRUE(ok(unmarshal("[0,-0,1.0,2E2,3e-1]", list)));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].text(), "-0");
  EXPECT_EQ(list[4].text(), "3e-1");
}

TEST(JsonxNumber, DecodingErrorsAndNull) {
  struct Case {
    const char* json;
    const char* error;
  };
  // A quoted number must still be a valid literal. The empty string is refused as well, even
  // though an empty Number can be written. Objects and lists are quoted in compact form in the
  // message: [1, 2] is shown as [1,2].
  const Case cases[] = {
      {R"({"n":"abc"})", R"(jsonx: invalid number literal, trying to unmarshal "abc" into Number)"},
      {R"({"n":" 1"})", R"(jsonx: invalid number literal, trying to unmarshal " 1" into Number)"},
      {R"({"n":"007"})", R"(jsonx: invalid number literal, trying to unmarshal "007" into Number)"},
      {R"({"n":""})", R"(jsonx: invalid number literal, trying to unmarshal "" into Number)"},
      {R"({"n":true})", "jsonx: cannot unmarshal true into Number"},
      {R"({"n":[1, 2]})", "jsonx: cannot unmarshal [1,2] into Number"},
      {R"({"n":{"a":1}})", R"(jsonx: cannot unmarshal {"a":1} into Number)"},
  };
  for (const auto& c : cases) {
    // The starting value 5 proves that a refused input does not touch the target.
    WithNumber w{Number("5"), {}};
    auto st = unmarshal(c.json, w);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(w.n.text(), "5");
  }
  WithNumber w{Number("5"), {}};
  // null counts as "no value given": it is no error, and the old number stays.
  ASSERT_TRUE(ok(unmarshal(R"({"n":null})", w)));
  EXPECT_EQ(w.n.text(), "5");
}

TEST(JsonxNumber, Float64AndInt64) {
  EXPECT_EQ(Number("1.50").float64().value_or(0), 1.5);
  EXPECT_EQ(Number("1e3").float64().value_or(0), 1000);
  // The fallback 1 differs from the expected 0, so the check passes only if the conversion itself
  // succeeded. Overflow, in contrast, is an error.
  EXPECT_EQ(Number("1e-400").float64().value_or(1), 0);  // underflow is a value
  EXPECT_EQ(Number("1e400").float64().error().message(), R"(parsing "1e400": value out of range)");
  EXPECT_EQ(Number("abc").float64().error().message(), R"(parsing "abc": invalid syntax)");
  EXPECT_EQ(Number(" 1").float64().error().message(), R"(parsing " 1": invalid syntax)");
  EXPECT_EQ(Number("").float64().error().message(), R"(parsing "": invalid syntax)");

  EXPECT_EQ(Number("-9223372036854775808").int64().value_or(0), std::numeric_limits<std::int64_t>::min());
  // int64() is looser than the writer here: the leading zeros that marshal refuses are accepted
  // when converting.
  EXPECT_EQ(Number("007").int64().value_or(0), 7);
  EXPECT_EQ(Number("1.5").int64().error().message(), R"(parsing "1.5": invalid syntax)");
  // A fraction or exponent is a syntax error for int64(), even where the value would be whole, as
  // 1e3 is.
  EXPECT_EQ(Number("1e3").int64().error().message(), R"(parsing "1e3": invalid syntax)");
  // One more than the largest 64-bit value. It is reported as out of range, not as bad syntax.
  EXPECT_EQ(Number("9223372036854775808").int64().error().message(),
            R"(parsing "9223372036854775808": value out of range)");
}

// ---- Reading ------------------------------------------------------------------------------------

TEST(JsonxRead, NamesExactThenIgnoringCaseUnknownIgnoredLaterWins) {
  Card c;
  // None of these names matches exactly, so each is found by ignoring case, nested ones included.
  // The unknown member is skipped along with everything inside it.
  ASSERT_TRUE(ok(unmarshal(R"({"CITIZEN_CODE":"1","Name_TH":"ก","unknown":{"deep":[1]},"address":{"NO":"9"}})", c)));
  EXPECT_EQ(c.cid, "1");
  EXPECT_EQ(c.nameTH, "ก");
  EXPECT_EQ(c.address.no, "9");

  ASSERT_TRUE(ok(unmarshal(R"({"citizen_code":"1","citizen_code":"2"})", c)));
  EXPECT_EQ(c.cid, "2");
  // The later member wins even when only its case-insensitive name matches.
  ASSERT_TRUE(ok(unmarshal(R"({"citizen_code":"3","Citizen_Code":"4"})", c)));
  EXPECT_EQ(c.cid, "4");

  TwoCases t;
  // With both spellings present each goes to its exact match, so the 1 under ID does not land in
  // lower, although lower is declared first.
  ASSERT_TRUE(ok(unmarshal(R"({"ID":1,"id":2})", t)));
  EXPECT_EQ(t.upper, 1);
  EXPECT_EQ(t.lower, 2);
  // "Id" matches neither name exactly, so the first declared field takes it. upper still holds 1
  // from the read before, since members missing from the input are not reset.
  ASSERT_TRUE(ok(unmarshal(R"({"Id":3})", t)));
  EXPECT_EQ(t.lower, 3);
  EXPECT_EQ(t.upper, 1);
}

TEST(JsonxRead, NullHandling) {
  Card c;
  // Every member starts with a value, so the checks below can tell "left alone" from "cleared".
  // null leaves strings, booleans and nested records as they are, empties plain lists and maps,
  // and resets an optional.
  c.cid = "keep";
  c.active = true;
  c.address.moo = 4;
  c.tags = {"a"};
  c.history = std::vector<Address>{{"x", 1}};
  c.counts = {{"k", 1}};
  ASSERT_TRUE(ok(unmarshal(R"({"citizen_code":null,"active":null,"address":null,"tags":null,"history":null,"counts":null})",
                        c)));
  EXPECT_EQ(c.cid, "keep");
  EXPECT_TRUE(c.active);
  EXPECT_EQ(c.address.moo, 4);
  EXPECT_TRUE(c.tags.empty());
  EXPECT_FALSE(c.history.has_value());
  EXPECT_TRUE(c.counts.empty());
  // Written back, the list that was never created is null and the emptied one is [].
  EXPECT_NE(mustMarshal(c).find(R"("tags":[],"history":null)"), std::string::npos);

  // An empty list creates the optional, which null does not. This difference survives a round
  // trip.
  ASSERT_TRUE(ok(unmarshal(R"({"history":[]})", c)));
  ASSERT_TRUE(c.history.has_value());
  EXPECT_TRUE(c.history->empty());

  Specialised s{"a", 5};
  ASSERT_TRUE(ok(unmarshal(R"({"b":null})", s)));
  EXPECT_FALSE(s.b.has_value());
}

TEST(JsonxRead, NestedRecordsListsAndMaps) {
  Card c;
  // Lists are replaced and maps are merged: the three old tags give way to one, while "kept" stays
  // in counts. Key b goes from 0 to 2 and then to 3, because the last duplicate wins.
  c.tags = {"old1", "old2", "old3"};
  c.counts = {{"kept", 1}, {"b", 0}};
  ASSERT_TRUE(ok(unmarshal(R"({"address":{"no":"1","moo":2},"tags":["t"],"history":[{"no":"h1"},{"moo":5}],)"
                        R"("counts":{"b":2,"a":1,"b":3}})",
                        c)));
  EXPECT_EQ(c.address.no, "1");
  EXPECT_EQ(c.address.moo, 2);
  EXPECT_EQ(c.tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(c.history.has_value());
  ASSERT_EQ(c.history->size(), 2u);
  EXPECT_EQ((*c.history)[0].no, "h1");
  EXPECT_EQ((*c.history)[1].moo, 5);
  // An element that lacks a member gets that member's default and nothing from the element before
  // it.
  EXPECT_EQ((*c.history)[1].no, "");
  EXPECT_EQ(c.counts, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"kept", 1}}));
}

TEST(JsonxRead, TypeErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Integers take only plain integer literals, so 1.0 and 1e3 are refused although they are whole,
  // and so are quoted numbers, which Number would accept. The range cases lie just outside each
  // type: 2147483648 is one past the largest int and 256 one past the largest uint8. When the
  // top-level value has the wrong kind, the message names no field.
  const Case cases[] = {
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into field i of type int"},
      {R"({"i":1.0})", "json: cannot unmarshal number 1.0 into field i of type int"},
      {R"({"i":1e3})", "json: cannot unmarshal number 1e3 into field i of type int"},
      {R"({"i":"9000"})", "json: cannot unmarshal string into field i of type int"},
      {R"({"i":true})", "json: cannot unmarshal bool into field i of type int"},
      {R"({"i":2147483648})", "json: cannot unmarshal number 2147483648 into field i of type int"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into field i8 of type int8"},
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field u8 of type uint8"},
      {R"({"u16":-1})", "json: cannot unmarshal number -1 into field u16 of type uint16"},
      {R"({"u64":18446744073709551616})", "json: cannot unmarshal number 18446744073709551616 into field u64 of type uint64"},
      {R"({"i64":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field i64 of type int64"},
      {R"({"f":"1"})", "json: cannot unmarshal string into field f of type float64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e39 into field f32 of type float32"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Ints v;
    // Still 42 after each error, so a refused value is not stored in part, not even for the inputs
    // that were meant for i.
    v.i = 42;
    auto st = unmarshal(c.json, v);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(v.i, 42) << c.json;
  }

  Ints limits;
  // The limits themselves must be accepted, which together with the cases above fixes the edge
  // exactly. Negative zero is also a valid integer.
  ASSERT_TRUE(ok(unmarshal(R"({"i8":-128,"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615,)"
                        R"("f":-2.5e-3,"f32":0.1,"i":-0})",
                        limits)));
  EXPECT_EQ(limits.i8, -128);
  EXPECT_EQ(limits.u8, 255);
  EXPECT_EQ(limits.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(limits.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(limits.f, -2.5e-3);
  EXPECT_EQ(limits.f32, 0.1f);

  // The path names nested fields; the other members are still read and the first error is kept.
  Card c;
  // Three members are wrong here: address.moo, tags and history.no. Only the first in document
  // order is reported, yet citizen_code, which comes after two of them, is still read.
  auto st = unmarshal(R"({"address":{"moo":"4"},"tags":"x","citizen_code":"7","history":[{"no":1}]})", c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field address.moo of type int");
  EXPECT_EQ(c.cid, "7");
  st = unmarshal(R"({"tags":{"a":1}})", c);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal object into field tags of type []string");
  st = unmarshal(R"({"history":[{"no":1}]})", c);
  // The path gives the list's name and the field, but no element index.
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field history.no of type string");
  st = unmarshal(R"({"counts":{"a":"1"}})", c);
  // For a map the path stops at the map's own name. The key "a" is not part of it.
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field counts of type int");
}

TEST(JsonxRead, SyntaxErrorsLeaveTargetUntouched) {
  // The whole text is checked before anything is stored: in the fourth input citizen_code is
  // complete before the stray comma, and still "before" remains. 1e400 fails too, although Card
  // has no member n that would take it.
  for (const char* bad : {"", "   ", "{", R"({"citizen_code":"1",})", R"({"citizen_code":"1"} x)", "[01]",
                          R"({"citizen_code":'1'})", "{\"citizen_code\":\"a\nb\"}", R"({"n":1e400})", "nul"}) {
    Card c;
    c.cid = "before";
    auto st = unmarshal(bad, c);
    ASSERT_FALSE(st.has_value()) << quote(bad);
    EXPECT_TRUE(st.error().message().starts_with("json: ")) << st.error().message();
    EXPECT_EQ(c.cid, "before");
  }
}

TEST(JsonxRead, InvalidUTF8InStringsBecomesReplacement) {
  Card c;
  // The bytes ff, e0 and b8 are each replaced, which makes three U+FFFD: the same one-per-byte
  // rule as in writing.
  ASSERT_TRUE(ok(unmarshal("{\"citizen_code\":\"a\xff\xe0\xb8\"}", c)));
  EXPECT_EQ(c.cid, "a\uFFFD\uFFFD\uFFFD");
  ASSERT_TRUE(ok(unmarshal(R"({"name_th":"\u0e01\ud83d\ude00"})", c)));
  EXPECT_EQ(c.nameTH, "ก\U0001F600");
}

TEST(JsonxRead, RawMembersAndParsedDocuments) {
  // An envelope whose data is decoded later, once its shape is known.
  const char* answer = R"({"status":"ok","data":{ "Address" : {"no":"5", "moo": 1} ,"ratio":1.50 }})";
  Envelope env;
  ASSERT_TRUE(ok(unmarshal(answer, env)));
  // Raw keeps the text without the blanks between tokens, but with names and literals as sent,
  // such as 1.50.
  EXPECT_EQ(env.data.text, R"({"Address":{"no":"5","moo":1},"ratio":1.50})");
  Card c;
  ASSERT_TRUE(ok(unmarshal(env.data.text, c)));
  EXPECT_EQ(c.address.no, "5");

  // The same through a parsed document.
  auto doc = parse(answer);
  ASSERT_TRUE(doc.has_value());
  // find() ignores case like the record reader and returns a null pointer when there is no such
  // member, so the result has to be checked before use.
  const Value* data = doc->find("DATA");
  ASSERT_NE(data, nullptr);
  Card c2;
  ASSERT_TRUE(ok(unmarshal(*data, c2)));
  EXPECT_EQ(c2.address.moo, 1);
  EXPECT_EQ(doc->find("missing"), nullptr);
  EXPECT_EQ(data->find("ratio")->asNumber().text(), "1.50");

  Envelope nullData;
  ASSERT_TRUE(ok(unmarshal(R"({"data":null})", nullData)));
  // A null member gives the text null. Empty text means that the member was not in the input or
  // was never set.
  EXPECT_EQ(nullData.data.text, "null");
}

TEST(JsonxRead, UntypedValuesKeepNumberLiteralsAndOrder) {
  const std::string text = R"({"z":1.50,"a":[1e3,-0,true,null,"s"],"z":{"k":12345678901234567890123}})";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  // The text comes back unchanged although "z" appears twice, so a parsed document keeps both
  // members and their order.
  EXPECT_EQ(mustMarshal(*doc), text);
  // Both "z" members count towards the size. Looking up the name gives the later one, in line with
  // the rule for records.
  ASSERT_EQ(doc->asObject().size(), 3u);
  EXPECT_EQ(doc->find("z")->kind(), Value::Kind::object);  // the later duplicate

  Loose l;
  ASSERT_TRUE(ok(unmarshal(R"({"any":{"x":2.0},"extra":{"b":1.10,"a":"t"}})", l)));
  EXPECT_EQ(mustMarshal(l), R"({"any":{"x":2.0},"extra":{"a":"t","b":1.10}})");
}

TEST(JsonxRead, DepthLimit) {
  // nested(2) is "[[]]": one opening and one closing bracket per level, so 1000 levels make 2000
  // characters. That depth is still allowed and one more is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // This local variable hides the helper function ok() within the test, so the checks here call
  // has_value() directly.
  auto ok = parse(nested(1000));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(mustMarshal(*ok).size(), 2000u);
  auto deep = parse(nested(1001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
}

TEST(JsonxRead, LargeDocument) {
  // About 16 MiB of records: the size of the largest answer the system accepts.
  std::string text = "[";
  int n = 0;
  // Stops once the text has passed 16 * 1024 * 1024 = 16777216 bytes. n is then the number of
  // records, and since numbering starts at 0 the last one is n - 1.
  for (; text.size() < (16u << 20); ++n) {
    if (n > 0) text += ',';
    // Members are in Card's declaration order without any blanks, and active is absent because
    // false is omitted. The comparison with the written text at the end depends on this.
    text += R"({"citizen_code":")" + std::to_string(n) +
            R"(","name_th":"นายทดสอบ ระบบ","address":{"no":"12/3","moo":4},"tags":["a","b"],"history":null,)"
            R"("counts":{"x":1},"photo":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo="})";
  }
  text += "]";
  std::vector<Card> cards;
  auto st = unmarshal(text, cards);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(cards.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(cards.back().cid, std::to_string(n - 1));
  // Written back it is the same text, byte for byte.
  std::string again = mustMarshal(cards);
  EXPECT_EQ(again.size(), text.size());
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two texts of 16 MiB
  // each. The size check before it gives a first hint.
  EXPECT_TRUE(again == text);
}

TEST(JsonxRead, SyntaxErrorQuotesAShortPieceOfAHugeToken) {
  // The string is never closed, so the parser reads all 100000 letters before it fails. The
  // message must show only the start of them.
  std::string unterminated = "{\"photo\":\"" + std::string(100000, 'A');
  auto r = parse(unterminated);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(r.error().message().size(), 400u) << r.error().message().substr(0, 400);
  EXPECT_NE(r.error().message().find("last read: '\"AAAA"), std::string::npos) << r.error().message();
}

// Has no field list of its own: it is written as one string by the TextCodec specialisation
// further down.
struct Stamp {
  int day = 0;  // written as "day-N"
};
// maybe is omitted when the codec calls it empty, so the codec decides what omitEmpty means for
// its type.
struct Stamped {
  Stamp at;
  Stamp maybe;
};
constexpr auto jsonFields(Tag<Stamped>) {
  return fields(field("at", &Stamped::at), field("maybe", &Stamped::maybe, omitEmpty));
}

}  // namespace

// Placed in jsonx itself, as a specialisation cannot be declared inside the unnamed namespace. It
// also has to come before the test, the first place that reads or writes a Stamp.
template <>
struct TextCodec<Stamp> {
  static std::string encode(const Stamp& s) { return "day-" + std::to_string(s.day); }
  static Status decode(std::string_view text, Stamp& out) {
    // The prefix is four characters long, so "day-9" passes "9" to the number parser. Text without
    // the prefix and text with a bad number end in the same error.
    auto n = text.starts_with("day-") ? parseInt64(text.substr(4)) : std::nullopt;
    if (!n) return fail("bad stamp " + std::string(text));
    // Assigned only after the text has proved valid, so a failed decode leaves out unchanged.
    out.day = static_cast<int>(*n);
    return {};
  }
  // Day 0 counts as empty, so a Stamp that was never set is left out under omitEmpty.
  static bool empty(const Stamp& s) { return s.day == 0; }
};

namespace {

TEST(JsonxTextCodec, TypesWrittenAsOneStringRoundTripAndReportBadText) {
  // The second Stamp has day 0 and is therefore missing from the output.
  EXPECT_EQ(marshal(Stamped{{3}, {}}).value(), R"({"at":"day-3"})");
  Stamped s;
  // null never reaches decode(), which would refuse any text that does not start with "day-".
  ASSERT_TRUE(unmarshal(R"({"at":"day-9","maybe":null})", s));
  EXPECT_EQ(s.at.day, 9);
  auto bad = unmarshal(R"({"at":"yesterday"})", s);
  ASSERT_FALSE(bad);
  // The codec's own message comes through as it is, with no field path added.
  EXPECT_EQ(bad.error().message(), "bad stamp yesterday");
  // A type with a codec can only be read from a JSON string, so a bare number is an error.
  EXPECT_FALSE(unmarshal(R"({"at":5})", s));
}

}  // namespace
}  // namespace orva::jsonx
