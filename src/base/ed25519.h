// Ed25519 signature verification (plain Ed25519: no pre-hash, no context string), the same code on
// every system: the portable ref10-derived implementation in third_party/ed25519, which brings its
// own SHA-512 (the Windows system library has no Ed25519). Only verification is built into the
// programs; signing belongs to the release tools.
// Thread-safety: a pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace orva {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// True when signature is a valid signature of message under publicKey. A key or signature of
// another size is refused, and so is a signature whose scalar is not reduced below the group order
// (a valid signature altered into a second one).
bool ed25519Verify(std::string_view publicKey, std::string_view signature, std::string_view message);

}  // namespace orva
