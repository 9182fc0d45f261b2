/*
 * Each conversion calls the Windows API twice: the first call, given no output buffer, returns the
 * length needed, and the second fills a string of exactly that size.
 */
#include "base/windows/utf16.h"

#include <windows.h>

#include <limits>
#include <stdexcept>

namespace orva {
namespace {

int checkedSize(size_t n) {
  // The API counts in int; no text of this program comes near that.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("text too long for the Windows API");
  }
  return static_cast<int>(n);
}

}  // namespace

std::wstring utf8ToWide(std::string_view text) {
  // The API treats an input length of zero as an error, so empty text returns before any call.
  if (text.empty()) return {};
  const int in = checkedSize(text.size());
  // With an explicit input length the text needs no terminating null, and n counts none.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), n);
  return out;
}

std::string wideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int in = checkedSize(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace orva
