/*
 * Runs the text helpers of base/text.h over tables of input and expected output. The tests share
 * no state, so each can run alone and in any order. Many inputs are raw bytes written as hex
 * escapes, since the edge cases are broken UTF-8, look-alike characters and embedded NULs. A
 * failure message passes such input through quote, or through hexSpaced where quote itself is
 * under test, so that unprintable bytes stay readable.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orva {
namespace {

using namespace std::string_literals;
using Pieces = std::vector<std::string_view>;

TEST(TextTest, DecodeUTF8AcceptsWellFormedAndRejectsEveryInvalidForm) {
  struct Case {
    std::string in;
    std::optional<char32_t> want;
    // Bytes consumed. A rejected input still reports 1, so a caller can step over one bad byte and
    // go on: "\xE0\x80\x80" gives no character and width 1, not 3.
    size_t width;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\x85", 0x85, 2},
      {"ก", 0x0E01, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", std::nullopt, 1},              // lone continuation byte
      {"\xC0\x80", std::nullopt, 1},          // overlong NUL
      {"\xC1\xBF", std::nullopt, 1},          // overlong
      {"\xE0\x80\x80", std::nullopt, 1},      // overlong 3-byte
      {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 1},
      {"\xE0\xB8", std::nullopt, 1},          // cut short at the end
      {"\xE0\xB8" "A", std::nullopt, 1},      // cut short by a new character
      {"\xFF", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // No case expects 99, so a decodeUTF8 that returned without writing the width would fail the
    // second check below.
    size_t width = 99;
    EXPECT_EQ(decodeUTF8(c.in, 0, &width), c.want) << quote(c.in);
    EXPECT_EQ(width, c.width) << quote(c.in);
    // Each input is one character or one broken form at its start, so the whole string is valid
    // exactly when the first decode succeeds.
    EXPECT_EQ(isValidUTF8(c.in), c.want.has_value()) << quote(c.in);
  }
  // appendUTF8 writes what decodeUTF8 reads, at every width.
  for (char32_t cp : {U'\0', U'~', char32_t(0x80), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFD),
                      char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s;
    appendUTF8(s, cp);
    size_t width = 0;
    EXPECT_EQ(decodeUTF8(s, 0, &width), cp);
    EXPECT_EQ(width, s.size());
  }
}

TEST(TextTest, CutUTF8NeverSplitsACharacter) {
  const std::string thai = "กขค";  // three characters of three bytes each
  struct Case {
    std::string_view in;
    // A limit in bytes, not characters. With n = 5 the second Thai character (bytes 3 to 5) would
    // lose its last byte, so the cut falls back to 3.
    size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {thai, 0, ""},          {thai, 1, ""},          {thai, 2, ""},
      {thai, 3, "ก"},         {thai, 5, "ก"},         {thai, 6, "กข"},
      {thai, 8, "กข"},        {thai, 9, thai},        {thai, 100, thai},
      {"abc", 2, "ab"},       {"a\xF0\x9F\x98\x80", 4, "a"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutUTF8(c.in, c.n), c.want) << quote(c.in) << " at " << c.n;
  }
}

TEST(TextTest, WhiteSpaceSetIsExactlyTheUnicodeOne) {
  const char32_t spaces[] = {' ',    '\t',   '\n',   '\v',   '\f',   '\r',   0x85,   0xA0,   0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // C++20 deletes the narrow-stream output of char32_t, so the cast is needed to print the code
  // point.
  for (char32_t c : spaces) EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << unsigned(c);
  // Near misses: 0x84 and 0x200B sit directly beside members of the set, and 0x200B, 0x2060 and
  // 0xFEFF are invisible without being white space.
  const char32_t notSpaces[] = {0, 'a', 0x1C, 0x1F, 0x7F, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x0E01};
  for (char32_t c : notSpaces) EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << unsigned(c);
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00A0ชื่อ\u3000", "ชื่อ"},
      {"\u2028\u0085x\u202F\u205F\u1680", "x"},
      {"\u2000\u200Ax y\u2009", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {" \x85 ", "\x85"},                  // a bare 0x85 byte is not U+0085
      {" \xFF\xA0", "\xFF\xA0"},           // invalid bytes are kept
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);

  // The second argument is a set of bytes, stripped in any order. The s suffix keeps the NULs,
  // where a plain literal would end at the first one.
  EXPECT_EQ(trimBytes(" \0 ab c\0\0 "s, " \0"s), "ab c");
  // A tab is not in the set, so trimming stops at once and the spaces behind it stay.
  EXPECT_EQ(trimBytes("\t x \t"s, " \0"s), "\t x \t");
  EXPECT_EQ(trimBytes("  "s, " "), "");
}

TEST(TextTest, SplitFieldsProducesNoEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  a  b\t\tc  ", {"a", "b", "c"}},
      {"ชื่อ\u3000นามสกุล\u00A0\u00A0x", {"ชื่อ", "นามสกุล", "x"}},
      {"a\u200Bb", {"a\u200Bb"}},
      {"\xFF \xFE", {"\xFF", "\xFE"}},
  };
  for (const auto& c : cases) {
    auto got = splitFields(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << quote(c.in);
  }
}

// Unlike splitFields, splitOn keeps empty pieces: there is one more piece than separators, so
// "a,b,,c" with three commas gives four and "" gives one.
TEST(TextTest, SplitOnJoinWithReplaceAll) {
  EXPECT_EQ(splitOn("a,b,,c", ","), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(splitOn("", ","), (Pieces{""}));
  EXPECT_EQ(splitOn(",", ","), (Pieces{"", ""}));
  EXPECT_EQ(splitOn("a<>b<>", "<>"), (Pieces{"a", "b", ""}));
  // An empty separator splits after each UTF-8 character (and must terminate).
  EXPECT_EQ(splitOn("aก", ""), (Pieces{"a", "ก"}));
  EXPECT_EQ(splitOn("", ""), (Pieces{}));

  EXPECT_EQ(joinWith({}, ", "), "");
  EXPECT_EQ(joinWith({"a", "", "b"}, ", "), "a, , b");

  EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left and do not overlap: the first two letters become "b" and the
  // third is left over.
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("abc", "x", "y"), "abc");
  // An empty pattern matches at every character boundary (and must terminate).
  EXPECT_EQ(replaceAll("aก", "", "-"), "-a-ก-");
  // Two characters have three boundaries, hence three dashes above; empty text still has one.
  EXPECT_EQ(replaceAll("", "", "-"), "-");
}

TEST(TextTest, AsciiCaseFolding) {
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFold("ไทย", "ไทย"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  EXPECT_FALSE(equalFold("@", "`"));  // 0x40/0x60 differ by the case bit but are not letters
  // '@' and '[' lie just outside 'A' to 'Z', so a range check that is off by one would change
  // them.
  EXPECT_EQ(toLowerASCII("MiXeD ไทย Z@["), "mixed ไทย z@[");
}

TEST(TextTest, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
      {"a\0b"s, R"("a\x00b")"},
      {"\xff\xfe" "a", R"("\xff\xfea")"},
      {"\xE0\xB8", R"("\xe0\xb8")"},  // a cut-short character: each byte on its own
      {"สวัสดี ๑๒๓ ฿", R"("สวัสดี ๑๒๓ ฿")"},
      {"é€…😀\uFFFD", "\"é€…😀\uFFFD\""},
      {"\u0085\u00A0\u00AD", R"("\u0085\u00a0\u00ad")"},
      {"\u200B\u200D\u200E\u2028\u202E\u2060\u3000\uFEFF", R"("\u200b\u200d\u200e\u2028\u202e\u2060\u3000\ufeff")"},
      {"\uE000\uFFFF", R"("\ue000\uffff")"},
      {"\U000F0000\U0010FFFF", R"("\U000f0000\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << hexSpaced(c.in);
}

TEST(TextTest, HexSpaced) {
  EXPECT_EQ(hexSpaced(""), "");
  EXPECT_EQ(hexSpaced("\x05"), "05");
  EXPECT_EQ(hexSpaced("\x00\xAB\xff\x10"s), "00 ab ff 10");
}

// The lowest value has a magnitude one above the highest, so digits cannot be gathered as a
// positive int64 and negated afterwards. Leading zeros do not count towards overflow:
// "+0009223372036854775807" has 22 digits and still fits.
TEST(TextTest, ParseInt64IsStrictBaseTen) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"+0009223372036854775807", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"١", std::nullopt},  // Arabic-Indic digit one
      {"๑", std::nullopt},  // Thai digit one
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace orva
