/*
 * Computes SHA-256 through an OpenSSL digest context owned by the hidden State. Pieces go in by
 * update(), and finish() reads the digest and rearms the same context, so one object can hash
 * several inputs in turn; sha256() runs that sequence once for a single text.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <new>

// EVP's SHA-256 fails only when it cannot allocate, so every failure is reported as one.
namespace orva {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};

  State() {
    if (!md) throw std::bad_alloc();
    start();
  }
  void start() {
    if (EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view piece) {
  if (EVP_DigestUpdate(state_->md.get(), piece.data(), piece.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::finish() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->md.get(), sum, &len) != 1 || len != kSha256Size) throw std::bad_alloc();
  // After the final call the context takes no more data until it is initialised again.
  state_->start();
  return std::string(reinterpret_cast<const char*>(sum), len);
}

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace orva
