/*
 * Checks Base64, lowercase hex and the Windows-874 code page against fixed values and round trips.
 * Malformed Base64 must give nullopt rather than a partial result. For Windows-874 the table
 * function here is the reference: one test compares both directions with it for the bytes from 80
 * to FF, and the later ones cover ASCII, characters without a byte and running Thai text.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/cp874.h"
#include "base/text.h"

namespace orva {
namespace {

using namespace std::string_literals;

TEST(EncodingTest, Base64KnownValuesCoverEveryPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The s suffix keeps the literal's full length; without it "\x00" would arrive as an empty
  // string. The last row reaches both symbols of the alphabet: FB FF BF splits into the 6-bit
  // values 62, 63, 62, 63, hence +/+/.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00"s, "AA=="},
      {"\x00\x00"s, "AAA="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(EncodingTest, Base64RoundTripsEveryByteAtEveryLengthModulo3) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{254}, size_t{255}, size_t{256}}) {
    // Takes the last len bytes, so even short inputs hold high values. Lengths 254, 255 and 256
    // leave 2, 0 and 1 modulo 3; for len 0, substr(256) is valid and empty.
    const std::string bytes = all.substr(256 - len);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(text), bytes) << len;
  }
}

TEST(EncodingTest, Base64RejectsWhatIsNotPaddedStandardBase64) {
  const std::string bad[] = {
      "Zg",        // padding missing
      "Zg=",       //
      "Z===",      // too much padding
      "====",      //
      "=Zg=",      // padding first
      "Zg=a",      // data after padding
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // line break
      "Zm9 v",     //
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      //
      "Zm9v\0"s    // NUL
  };
  for (const auto& text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << quote(text);
}

TEST(EncodingTest, HexLower) {
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(hexLower("\x00\x09\xab\xff"s), "0009abff");
}

// The Windows-874 code page as published: which character each byte 0x80-0xFF stands for,
// 0 where the code page defines none.
char32_t windows874(unsigned b) {
  switch (b) {
    case 0x80: return 0x20AC;
    case 0x85: return 0x2026;
    case 0x91: return 0x2018;
    case 0x92: return 0x2019;
    case 0x93: return 0x201C;
    case 0x94: return 0x201D;
    case 0x95: return 0x2022;
    case 0x96: return 0x2013;
    case 0x97: return 0x2014;
    case 0xA0: return 0x00A0;
    default: break;
  }
  if (b >= 0xA1 && b <= 0xDA) return 0x0E01 + (b - 0xA1);  // ก .. ฺ
  if (b == 0xDF) return 0x0E3F;                            // ฿
  if (b >= 0xE0 && b <= 0xFB) return 0x0E40 + (b - 0xE0);  // เ .. ๛
  return 0;
}

TEST(Windows874Test, EveryHighByteMapsAsTheCodePageSays) {
  int defined = 0;
  // An unsigned char would wrap from FF to 0 and never end this loop.
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    const char32_t want = windows874(b);
    std::string utf8;
    appendUTF8(utf8, want == 0 ? kReplacementChar : want);
    EXPECT_EQ(decodeWindows874(std::string(1, static_cast<char>(b))), utf8) << std::hex << b;
    if (want != 0) {
      ++defined;
      EXPECT_EQ(encodeWindows874Char(want), static_cast<unsigned char>(b)) << std::hex << b;
    }
  }
  // The terms are 80, 85, 91-97, A0, A1-DA, DF and E0-FB: 97 bytes, which leaves 31 undefined.
  EXPECT_EQ(defined, 1 + 1 + 7 + 1 + 58 + 1 + 28);
}

TEST(Windows874Test, AsciiPassesAndOtherCharactersHaveNoByte) {
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
  EXPECT_EQ(decodeWindows874(ascii), ascii);
  for (int b = 0; b < 0x80; ++b) EXPECT_EQ(encodeWindows874Char(static_cast<char32_t>(b)), b);
  // A code point is not its byte value: byte E9 means U+0E49, so U+00E9 has no byte. U+0E3B and
  // U+0E5C lie just past the two Thai runs.
  for (char32_t c : {char32_t(0xE9), char32_t(0x0E00), char32_t(0x0E3B), char32_t(0x0E5C), kReplacementChar,
                     char32_t(0x1F600), char32_t(0x80), char32_t(0x81)}) {
    EXPECT_EQ(encodeWindows874Char(c), std::nullopt) << std::hex << unsigned(c);
  }
}

TEST(Windows874Test, ThaiTextRoundTrips) {
  const std::string thai = "นาย สมชาย ใจดี ๑๒๓ ฿ “ผล” – เลขที่ 1-2345-67890-12-3…";
  std::string bytes;
  for (size_t i = 0; i < thai.size();) {
    size_t width = 0;
    auto c = decodeUTF8(thai, i, &width);
    ASSERT_TRUE(c);
    auto b = encodeWindows874Char(*c);
    ASSERT_TRUE(b) << std::hex << unsigned(*c);
    bytes.push_back(static_cast<char>(*b));
    i += width;
  }
  // U+0E19 is 0x18 past U+0E01, so its byte is 0xA1 + 0x18 = 0xB9.
  EXPECT_EQ(bytes.substr(0, 4), "\xB9\xD2\xC2 ");  // นาย in TIS-620
  EXPECT_EQ(decodeWindows874(bytes), thai);
  // Undefined bytes inside text become one U+FFFD each.
  EXPECT_EQ(decodeWindows874("\xA1\xDB\xFC\xA2"), "ก\uFFFD\uFFFDข");
}

}  // namespace
}  // namespace orva
