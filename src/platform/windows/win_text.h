// Text that Windows hands over in encodings of its own, as UTF-8: environment variables (kept in
// UTF-16; the C library's getenv gives them in the ANSI code page, which cannot hold a Thai user
// name in a path) and what console programs print (the console's OEM code page). Windows build
// only; stateless, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orva::platform::win {

// The environment variable's value; "" when it is unset.
std::string env(const std::string& name);

// What a console program printed.
std::string fromConsole(std::string_view oem);

}  // namespace orva::platform::win
