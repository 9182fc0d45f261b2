// SHA-256 over the system's library (OpenSSL's EVP on Linux, CNG on Windows), the one hashing helper
// of the tree: sha256() for bytes in memory, Sha256 for data that arrives in pieces (a download
// hashed while it is written). Digests are the 32 raw bytes; hexLower (base/encoding.h) spells them.
// Like any allocation, starting a hash throws std::bad_alloc when memory runs out; nothing else fails.
// Thread-safety: sha256() is safe from any thread; one Sha256 object belongs to one task.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orva {

inline constexpr std::size_t kSha256Size = 32;

std::string sha256(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view piece);
  // The digest of every piece given so far; the object then starts a new, empty hash.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orva
