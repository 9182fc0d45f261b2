// The system's Base64 codec under base/encoding.h (OpenSSL on Linux, Crypt32 on Windows). Internal to
// orva_base: everyone else calls base64Encode / base64Decode.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orva::detail {

// Decodes text that base64Decode has already checked to be padded standard Base64 ending in pad
// '=' signs; none only when the system's decoder refuses it anyway.
std::optional<std::string> base64DecodeChecked(std::string_view text, std::size_t pad);

}  // namespace orva::detail
