/*
 * Converts whole texts to and from Base64 with one OpenSSL block call each, into strings sized
 * beforehand.
 */
#include <openssl/evp.h>

#include "base/base64_block.h"
#include "base/encoding.h"

namespace orva {

std::string base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 4 bytes give 8. The NUL that EVP_EncodeBlock
  // appends lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> detail::base64DecodeChecked(std::string_view text, std::size_t pad) {
  // For "TQ==" pad is 2: three bytes are decoded and one is kept.
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace orva
