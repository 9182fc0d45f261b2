// Release signing for the maker: Ed25519 key pairs and manifest signatures in the formats the
// updater trusts (raw 32-byte public keys in standard Base64, 64-byte signatures in standard
// Base64). The private key only ever lives in a PEM file readable by its owner.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::release {

struct KeyPair {
  std::string privatePEM;       // PKCS#8 PEM
  std::string publicKeyBase64;  // the raw 32 bytes, standard Base64
};

Result<KeyPair> generateKeyPair();

// Writes the private key to a new file with mode 0600; an existing file is never replaced.
Status writePrivateKey(const std::string& path, std::string_view pem);

// The Base64 signature of the exact message bytes.
Result<std::string> signMessage(std::string_view privatePEM, std::string_view message);

}  // namespace orva::release
