// Standard Base64 (with padding, no line breaks) and plain hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva {

std::string base64Encode(std::string_view bytes);
// None when the text is not valid padded standard Base64.
std::optional<std::string> base64Decode(std::string_view text);
std::string hexLower(std::string_view bytes);
// Hexadecimal digits of either case, two per byte; none on an odd length or any other character.
std::optional<std::string> hexDecode(std::string_view text);

}  // namespace orva
