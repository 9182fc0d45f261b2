// Whether the test runs under Wine, for the few checks that need what only Windows itself has
// (each skip says what is missing). False on every other system.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orva::test {

inline bool underWine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace orva::test
