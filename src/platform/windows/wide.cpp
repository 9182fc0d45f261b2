#include "platform/windows/wide.h"

#include <windows.h>

#include <cstdlib>

#include "base/windows/utf16.h"

namespace orva::platform::win {

std::wstring widen(std::string_view utf8) { return utf8ToWide(utf8); }

std::string narrow(std::wstring_view utf16) { return wideToUtf8(utf16); }

std::string fromConsole(std::string_view oem) {
  if (oem.empty()) return {};
  const int size = static_cast<int>(oem.size());
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, wide.data(), n);
  return narrow(wide);
}

std::string env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(widen(name).c_str());
  return value ? narrow(value) : std::string();
}

}  // namespace orva::platform::win
