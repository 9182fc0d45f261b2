/*
 * Reads environment variables and console output as UTF-8, going through UTF-16 in both cases.
 */
#include "platform/windows/win_text.h"

#include <windows.h>

#include <cstdlib>

#include "base/windows/utf16.h"

namespace orva::platform::win {

std::string env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(utf8ToWide(name).c_str());
  return value ? wideToUtf8(value) : std::string();
}

std::string fromConsole(std::string_view oem) {
  if (oem.empty()) return {};
  const int size = static_cast<int>(oem.size());
  // Without a buffer this only returns the length needed; the second call writes that many units,
  // with no terminator.
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, wide.data(), n);
  return wideToUtf8(wide);
}

}  // namespace orva::platform::win
