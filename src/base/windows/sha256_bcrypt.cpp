#include "base/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>
#include <new>

// CNG's SHA-256 fails only when it cannot allocate (the provider is part of every Windows), so
// every failure is reported as one, as on Linux.
namespace orva {
namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  // Opened once and kept for the life of the process; CNG providers may be shared by threads.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) throw std::bad_alloc();
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;

  State() { start(); }
  ~State() { stop(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void start() {
    stop();
    if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
      hash = nullptr;
      throw std::bad_alloc();
    }
  }
  void stop() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view piece) {
  // BCryptHashData counts in ULONG; larger pieces go in slices.
  while (!piece.empty()) {
    auto n = static_cast<ULONG>(std::min<std::size_t>(piece.size(), std::numeric_limits<ULONG>::max()));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, data, n, 0))) throw std::bad_alloc();
    piece.remove_prefix(n);
  }
}

std::string Sha256::finish() {
  std::string sum(kSha256Size, '\0');
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(sum.data()),
                                       static_cast<ULONG>(sum.size()), 0))) {
    throw std::bad_alloc();
  }
  state_->start();
  return sum;
}

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace orva
