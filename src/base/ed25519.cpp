#include "base/ed25519.h"

#include <ed25519.h>

namespace orva {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L, compared from the most significant byte. The third-party code refuses only S >= 2^253,
// which leaves S + L valid beside S for many signatures; RFC 8032 asks for S < L.
bool scalarIsReduced(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // S == L
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view signature, std::string_view message) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  if (!scalarIsReduced(sig + 32)) return false;
  return ed25519_verify(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                        reinterpret_cast<const unsigned char*>(publicKey.data())) == 1;
}

}  // namespace orva
