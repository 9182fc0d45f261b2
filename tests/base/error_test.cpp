/*
 * Checks how errors are worded and classified: a message reads operation, path, then reason, and a
 * kind survives wrapping so that callers can branch on it instead of on text. The Windows-only
 * tests add the mapping from system codes to kinds and the UTF-8 to UTF-16 conversion.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include "base/windows/utf16.h"
#endif

namespace orva {

TEST(ErrorTest, WrapKeepsTextAndKindThroughTheChain) {
  Error inner("token expired", ErrorKind::api);
  // Each wrap puts its own text and ": " in front, so the outermost step reads first, while the
  // kind still comes from the innermost error.
  Error outer = Error::wrap("save results", Error::wrap("call", inner));
  EXPECT_EQ(outer.message(), "save results: call: token expired");
  EXPECT_TRUE(outer.is(ErrorKind::api));
  EXPECT_FALSE(outer.is(ErrorKind::timeout));
  EXPECT_EQ(fmt::format("{}", outer), "save results: call: token expired");
}

TEST(ErrorTest, SystemErrorNamesOperationAndPath) {
  EXPECT_EQ(systemError("open", "/x", ENOENT).message(), "open /x: No such file or directory");
#if !defined(_WIN32)
  // The Windows C library has no text for the socket numbers; Winsock's own codes are named there.
  EXPECT_EQ(systemError("listen", "", EADDRINUSE).message(), "listen: Address already in use");
#endif
}

#if defined(_WIN32)
TEST(ErrorTest, WindowsErrorGivesTheSystemTextAndTheKindsCallersActOn) {
  struct Case {
    unsigned long code;
    ErrorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::not_found},      {ERROR_PATH_NOT_FOUND, ErrorKind::not_found},
      {ERROR_FILE_EXISTS, ErrorKind::already_exists},    {ERROR_ALREADY_EXISTS, ErrorKind::already_exists},
      {ERROR_ACCESS_DENIED, ErrorKind::plain},
  };
  for (const auto& c : cases) {
    const Error e = windowsError("open", "C:\\data\\x.json", c.code);
    const std::string& m = e.message();
    EXPECT_EQ(e.kind(), c.kind) << m;
    // rfind with position 0 tests for a prefix only. It is an ASSERT because the substr below cuts
    // by the prefix's length and would otherwise yield a meaningless reason.
    ASSERT_EQ(m.rfind("open C:\\data\\x.json: ", 0), 0u) << m;
    // The system's own sentence, read as a phrase: no line break, no closing full stop.
    const std::string reason = m.substr(std::string_view("open C:\\data\\x.json: ").size());
    EXPECT_FALSE(reason.empty()) << m;
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << m;
    EXPECT_NE(reason.back(), '.') << m;
  }
  // A code without system text falls back to its unsigned decimal value; printed as signed,
  // 0xE0001234 would be negative. The empty path drops out with its space.
  EXPECT_EQ(windowsError("bind", "", 0xE0001234ul).message(), "bind: Windows error 3758101044");
}

TEST(ErrorTest, Utf16RoundTripKeepsThaiAndReplacesInvalidBytes) {
  const std::string thai = "ผลตรวจ-\xe0\xb9\x91.txt";  // Thai letters and the Thai digit one
  const std::wstring wide = utf8ToWide(thai);
  EXPECT_EQ(wide, L"\u0e1c\u0e25\u0e15\u0e23\u0e27\u0e08-\u0e51.txt");
  EXPECT_EQ(wideToUtf8(wide), thai);
  EXPECT_EQ(utf8ToWide(""), L"");
  EXPECT_EQ(utf8ToWide("a\xff"), L"a\ufffd");
  EXPECT_EQ(wideToUtf8(std::wstring(L"a") + wchar_t(0xd800)), "a\xef\xbf\xbd");
}
#endif

}  // namespace orva
