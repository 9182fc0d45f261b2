// Test fixtures of the updater: a folder that removes itself, an https server on 127.0.0.1 with
// a certificate made at run time, and a signed release. On Linux the server runs in the test
// program (OpenSSL) and the client trusts its certificate through the CA file. On Windows, which
// has no OpenSSL, it is tls_peer.py (a CTest fixture) driven over a control port, and its
// certificate is put into the root store for the run by trust_cert.exe, as WinHTTP trusts that
// store only.
// Thread-safety: a TlsServer is used from the test's thread; its own thread only answers requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"

namespace orva::updater::testing {

class TempDir {
 public:
  TempDir();
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }

 private:
  test::TempDir dir_;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when set
};

class TlsServer {
 public:
  TlsServer();  // listening on 127.0.0.1 at an ephemeral port when it returns
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Answers GET path; an unknown path gets 404. On Linux the handler is called for each request,
  // on the server's thread; on Windows it is called once, here, and every request gets that reply
  // (the peer is another program).
  void route(const std::string& path, const std::function<Reply()>& handler);
  void serve(const std::string& path, std::string body);

  std::string url(const std::string& path) const;
  // "http://" URL of the same host and port (nothing answers http there).
  std::string httpURL(const std::string& path) const;
  // The certificate's file for HTTPClient::caFile; empty on Windows (the root store trusts it).
  const std::string& caFile() const { return caFile_; }
  int port() const { return port_; }

  struct Seen {
    std::string path, userAgent, cacheControl;
  };
  std::vector<Seen> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string caFile_;
  int port_ = 0;
};

// An Ed25519 key pair made from a random seed, and signatures made with it (RFC 8032 signing on
// the reference code's group arithmetic, which the programs build for verifying only).
struct SigningKey {
  SigningKey();
  explicit SigningKey(const std::string& seed);  // 32 bytes
  std::string seed;
  std::string publicKey;  // raw 32 bytes
  std::string signRaw(const std::string& message) const;  // 64 bytes
  std::string sign(const std::string& message) const;     // Base64
};

}  // namespace orva::updater::testing
