// The Windows-874 code page (the superset of TIS-620 that Thai ID cards and Thai analysers use).
// One table serves both directions for the whole program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva {

// Bytes in Windows-874 to UTF-8; a byte without a character in the code page becomes U+FFFD.
std::string decodeWindows874(std::string_view bytes);
// The code-page byte of one character, or none when the code page cannot hold it.
std::optional<unsigned char> encodeWindows874Char(char32_t c);

}  // namespace orva
