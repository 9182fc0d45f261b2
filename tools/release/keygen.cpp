// orva-release-keygen PRIVATE_KEY_FILE: makes an Ed25519 key pair for signing update manifests.
// The private key goes to a new owner-only file; the public key is printed in Base64 for the
// build setting ORVA_UPDATE_PUBLIC_KEYS.
#include <cstdio>

#include "release/signing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PRIVATE_KEY_FILE\n", argv[0]);
    return 2;
  }
  auto pair = orva::release::generateKeyPair();
  if (!pair) {
    std::fprintf(stderr, "keygen: %s\n", pair.error().message().c_str());
    return 1;
  }
  if (auto st = orva::release::writePrivateKey(argv[1], pair->privatePEM); !st) {
    std::fprintf(stderr, "keygen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", pair->publicKeyBase64.c_str());
  return 0;
}
