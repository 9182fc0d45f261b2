#include "updater/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/encoding.h"
#include "release/signing.h"

namespace orva::updater::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A self-signed certificate for 127.0.0.1; the client trusts it through its CA file.
void makeCertificate(const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EC key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(x, key, EVP_sha256()) > 0, "sign certificate");
  FILE* f = std::fopen(certPath.c_str(), "w");
  check(f && PEM_write_X509(f, x) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orva-updater-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

struct TlsServer::Impl {
  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}
  httplib::SSLServer server;
};

TlsServer::TlsServer() {
  caFile_ = dir_.file("cert.pem");
  makeCertificate(caFile_, dir_.file("key.pem"));
  impl_ = std::make_unique<Impl>(caFile_, dir_.file("key.pem"));
  check(impl_->server.is_valid(), "TLS server");
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::function<Reply()> handler;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
      if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
    }
    Reply r = handler ? handler() : Reply{404, "404 page not found\n", ""};
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    res.set_content(r.body, "application/octet-stream");
  });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind");
  // Connections wait in the listen queue until the loop below accepts them.
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a loop that runs, so the destructor needs the loop started.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(impl_->server.is_running(), "TLS server did not start");
}

TlsServer::~TlsServer() {
  impl_->server.stop();
  thread_.join();
}

void TlsServer::route(const std::string& path, std::function<Reply()> handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

void TlsServer::serve(const std::string& path, std::string body) {
  route(path, [body = std::move(body)] { return Reply{200, body, ""}; });
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TlsServer::httpURL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TlsServer::Seen> TlsServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

SigningKey::SigningKey() {
  auto pair = release::generateKeyPair();
  check(pair.has_value(), "key pair");
  privatePEM = pair->privatePEM;
  publicKey = base64Decode(pair->publicKeyBase64).value();
}

std::string SigningKey::sign(const std::string& message) const {
  auto sig = release::signMessage(privatePEM, message);
  check(sig.has_value(), "sign");
  return *sig;
}

}  // namespace orva::updater::testing
