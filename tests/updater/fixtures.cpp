// The fixtures' parts that are the same on every system: the folder, the server's URLs and the
// signing key.
#include <random>
#include <stdexcept>

#include "base/encoding.h"
#include "updater/tls_server.h"

extern "C" {
#include "ge.h"
#include "sc.h"
#include "sha512.h"
}

namespace orva::updater::testing {
namespace {

std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// SHA-512 of the pieces in order.
void sha512Of(std::initializer_list<std::string_view> pieces, unsigned char out[64]) {
  sha512_context md;
  sha512_init(&md);
  for (auto p : pieces) sha512_update(&md, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  sha512_final(&md, out);
}

}  // namespace

TempDir::TempDir() : dir_(test::TempDir::create("updater").value()) {}

void TlsServer::serve(const std::string& path, std::string body) {
  route(path, [body = std::move(body)] { return Reply{200, body, ""}; });
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TlsServer::httpURL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

SigningKey::SigningKey() {
  std::random_device random;
  std::string s;
  while (s.size() < 32) s.push_back(static_cast<char>(random() & 0xff));
  *this = SigningKey(s);
}

SigningKey::SigningKey(const std::string& seedBytes) : seed(seedBytes) {
  if (seed.size() != 32) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  unsigned char h[64];
  sha512Of({seed}, h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  ge_p3 a;
  ge_scalarmult_base(&a, h);
  unsigned char pub[32];
  ge_p3_tobytes(pub, &a);
  publicKey = bytes(pub, 32);
}

std::string SigningKey::signRaw(const std::string& message) const {
  unsigned char h[64];
  sha512Of({seed}, h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // r = H(prefix || M) mod L; R = rB; k = H(R || A || M) mod L; S = r + k·a mod L.
  unsigned char r[64];
  sha512Of({std::string_view(reinterpret_cast<const char*>(h) + 32, 32), message}, r);
  sc_reduce(r);
  ge_p3 rb;
  ge_scalarmult_base(&rb, r);
  unsigned char sig[64];
  ge_p3_tobytes(sig, &rb);
  unsigned char k[64];
  sha512Of({std::string_view(reinterpret_cast<const char*>(sig), 32), publicKey, message}, k);
  sc_reduce(k);
  sc_muladd(sig + 32, k, h, r);
  return bytes(sig, 64);
}

std::string SigningKey::sign(const std::string& message) const { return base64Encode(signRaw(message)); }

}  // namespace orva::updater::testing
