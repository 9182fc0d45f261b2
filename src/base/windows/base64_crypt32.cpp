// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <limits>
#include <stdexcept>

#include "base/base64_block.h"
#include "base/encoding.h"

namespace orva {

std::string base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > std::numeric_limits<DWORD>::max() / 2) throw std::length_error("base64Encode: too long");
  const auto* in = reinterpret_cast<const BYTE*>(bytes.data());
  const auto inSize = static_cast<DWORD>(bytes.size());
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;  // with the terminating NUL when asked for the size
  if (!CryptBinaryToStringA(in, inSize, kFlags, nullptr, &size)) throw std::bad_alloc();
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(in, inSize, kFlags, out.data(), &size)) throw std::bad_alloc();
  out.resize(size);  // now without the NUL
  return out;
}

std::optional<std::string> detail::base64DecodeChecked(std::string_view text, std::size_t pad) {
  if (text.empty()) return std::string();
  if (text.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
  DWORD size = static_cast<DWORD>(3 * (text.size() / 4));
  std::string out(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  // Crypt32 counts only the bytes the text stands for; anything else means it read it differently.
  if (size != 3 * (text.size() / 4) - pad) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace orva
