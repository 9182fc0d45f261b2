// The edge between the program's UTF-8 text and the UTF-16 of the Windows API, and the
// environment read in UTF-16 (the C library's getenv gives the ANSI code page, which cannot hold
// a Thai user name in a path). Windows build only; stateless, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orva::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// What a console program printed, in the OEM code page of the console, as UTF-8.
std::string fromConsole(std::string_view oem);

// The environment variable's value in UTF-8; "" when it is unset.
std::string env(const std::string& name);

}  // namespace orva::platform::win
