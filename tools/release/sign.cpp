// orva-release-sign PRIVATE_KEY_FILE MANIFEST: signs the manifest's exact bytes and writes the
// Base64 signature to MANIFEST.sig beside it. Publish both files unchanged afterwards: any edit
// of the manifest, even of white space, voids the signature.
#include <cstdio>

#include "base/files.h"
#include "jsonx/jsonx.h"
#include "release/signing.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PRIVATE_KEY_FILE MANIFEST\n", argv[0]);
    return 2;
  }
  auto key = orva::readFile(argv[1]);
  if (!key) {
    std::fprintf(stderr, "sign: %s\n", key.error().message().c_str());
    return 1;
  }
  auto manifest = orva::readFile(argv[2]);
  if (!manifest) {
    std::fprintf(stderr, "sign: %s\n", manifest.error().message().c_str());
    return 1;
  }
  // A manifest the updater cannot read would be signed in vain.
  if (auto doc = orva::jsonx::parse(*manifest); !doc || doc->kind() != orva::jsonx::Value::Kind::object) {
    std::fprintf(stderr, "sign: %s is not a JSON object\n", argv[2]);
    return 1;
  }
  auto sig = orva::release::signMessage(*key, *manifest);
  if (!sig) {
    std::fprintf(stderr, "sign: %s\n", sig.error().message().c_str());
    return 1;
  }
  std::string sigPath = std::string(argv[2]) + ".sig";
  if (auto st = orva::writeFileAtomic(sigPath, *sig + "\n"); !st) {
    std::fprintf(stderr, "sign: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", sigPath.c_str());
  return 0;
}
