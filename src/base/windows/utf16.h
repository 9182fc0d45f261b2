// UTF-8 <-> UTF-16 at the edge of the Windows API: the program keeps every text in UTF-8 and
// converts only where a wide ("W") call takes or returns one. Invalid input (bytes that are not
// UTF-8, unpaired surrogates) becomes U+FFFD, as elsewhere in the program. Windows build only.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orva {

std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

}  // namespace orva
