/*
 * Makes Ed25519 key pairs, stores the private half on disk and signs messages through OpenSSL. The
 * PEM text links the steps: generateKeyPair encodes it, writePrivateKey saves it, and signMessage
 * decodes it afresh on each call, so no key object outlives a function. Smart pointers with the
 * deleters below free the OpenSSL objects on the early error returns too.
 */
#include "release/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/encoding.h"

namespace orva::release {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace

Result<KeyPair> generateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("generate Ed25519 key failed");
  unsigned char pub[32];
  size_t pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 || pubLen != sizeof pub) {
    return fail("read public key failed");
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the PEM unencrypted, so signMessage can read it without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("encode private key failed");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminator and goes away with bio, so the
  // bytes are copied by length.
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair out;
  out.privatePEM.assign(data, static_cast<size_t>(n));
  out.publicKeyBase64 = base64Encode(std::string_view(reinterpret_cast<const char*>(pub), pubLen));
  return out;
}

Status writePrivateKey(const std::string& path, std::string_view pem) {
  // O_EXCL makes an existing path fail with EEXIST, and the mode applies from the moment of
  // creation.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("create", path, errno));
  size_t off = 0;
  while (off < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the write error is kept first.
      int err = errno;
      ::close(fd);
      return fail(systemError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(systemError("close", path, errno));
  return {};
}

Result<std::string> signMessage(std::string_view privatePEM, std::string_view message) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  // Ed25519 hashes internally, so the digest is null and the whole message goes in one call;
  // sigLen carries the buffer size in and the signature length out.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return fail("sign failed");
  }
  return base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sigLen));
}

}  // namespace orva::release
