/*
 * Converts text between UTF-8, UTF-16 and the console's OEM code page. Each conversion calls
 * Windows twice, first without a buffer to learn the length, then to fill a string of that size.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <cstdlib>

namespace orva::platform::win {

std::wstring widen(std::string_view utf8) {
  // Windows rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The length is passed explicitly, so the input needs no terminator and none is counted: the two
  // bytes of "é" give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string fromConsole(std::string_view oem) {
  if (oem.empty()) return {};
  const int size = static_cast<int>(oem.size());
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, wide.data(), n);
  // OEM bytes reach UTF-8 by way of UTF-16.
  return narrow(wide);
}

std::string env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(widen(name).c_str());
  return value ? narrow(value) : std::string();
}

}  // namespace orva::platform::win
