// Test fixtures of the updater: a folder that removes itself, an https server on 127.0.0.1 with
// a certificate made at run time (its CA file is what the client trusts), and a signed release.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::updater::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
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

  // Answers GET path; an unknown path gets 404.
  void route(const std::string& path, std::function<Reply()> handler);
  void serve(const std::string& path, std::string body);

  std::string url(const std::string& path) const;
  // "http://" URL of the same host and port (nothing answers http there).
  std::string httpURL(const std::string& path) const;
  const std::string& caFile() const { return caFile_; }
  int port() const { return port_; }

  struct Seen {
    std::string path, userAgent, cacheControl;
  };
  std::vector<Seen> requests() const;

 private:
  struct Impl;
  // Answers the one request of a TLS connection (an SSL*).
  void answer(void* ssl);

  TempDir dir_;
  std::string caFile_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::function<Reply()>> routes_;
  std::vector<Seen> seen_;
};

// An Ed25519 key pair and signatures made with it.
struct SigningKey {
  SigningKey();
  std::string privatePEM;
  std::string publicKey;  // raw 32 bytes
  std::string sign(const std::string& message) const;  // Base64
};

}  // namespace orva::updater::testing
