#include "updater/tls_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/thread_annotations.h"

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

// A small https server for the client under test: one connection at a time on one thread, one
// request per connection (every answer says "Connection: close"), TLS by OpenSSL on a plain socket.
struct TlsServer::Impl {
  TempDir dir;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;
  Mutex mu;
  std::map<std::string, std::function<Reply()>> routes GUARDED_BY(mu);
  std::vector<Seen> seen GUARDED_BY(mu);

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Answers the one request of a TLS connection.
  void answer(SSL* ssl);
};

namespace {

// The request head (up to the blank line); "" when the client sent none.
std::string readHead(SSL* ssl) {
  std::string head;
  char c;
  while (head.size() < 64 * 1024 && !head.ends_with("\r\n\r\n")) {
    if (SSL_read(ssl, &c, 1) != 1) return "";
    head.push_back(c);
  }
  return head;
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

TlsServer::TlsServer() : impl_(std::make_unique<Impl>()) {
  caFile_ = impl_->dir.file("cert.pem");
  makeCertificate(caFile_, impl_->dir.file("key.pem"));
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  check(impl_->ctx != nullptr, "TLS context");
  check(SSL_CTX_use_certificate_file(impl_->ctx, caFile_.c_str(), SSL_FILETYPE_PEM) == 1, "TLS certificate");
  check(SSL_CTX_use_PrivateKey_file(impl_->ctx, impl_->dir.file("key.pem").c_str(), SSL_FILETYPE_PEM) == 1, "TLS key");

  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(impl_->listenFd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(impl_->listenFd, 16) == 0 &&
            ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "bind");
  port_ = ntohs(addr.sin_port);

  // Connections wait in the listen queue until this loop accepts them.
  impl_->thread = std::thread([impl = impl_.get()] {
    // A client that hangs up mid-answer makes the write fail with EPIPE rather than end the test
    // program: the signal a write raises goes to this thread, which blocks it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      int fd = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (impl->stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      // A client that stalls cannot hold the server (and the test) for long.
      timeval limit{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(impl->ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) impl->answer(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  });
}

void TlsServer::Impl::answer(SSL* ssl) {
  std::string head = readHead(ssl);
  if (head.empty()) return;
  std::istringstream first(head.substr(0, head.find("\r\n")));
  std::string method, target;
  first >> method >> target;
  std::string path = target.substr(0, target.find('?'));
  std::function<Reply()> handler;
  {
    MutexLock lock(mu);
    seen.push_back({path, headerValue(head, "User-Agent"), headerValue(head, "Cache-Control")});
    if (auto it = routes.find(path); it != routes.end()) handler = it->second;
  }
  // Outside the lock: a test's handler may wait for the test to let it answer.
  const Reply r = handler ? handler() : Reply{404, "404 page not found\n", ""};
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
  out += "Content-Type: application/octet-stream\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (method != "HEAD") out += r.body;
  for (size_t done = 0; done < out.size();) {
    int n = SSL_write(ssl, out.data() + done, static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20)));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  SSL_shutdown(ssl);
}

TlsServer::~TlsServer() {
  impl_->stopping = true;
  // Wakes the blocked accept(); the loop sees stopping and ends.
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->thread.join();
}

void TlsServer::route(const std::string& path, const std::function<Reply()>& handler) {
  MutexLock lock(impl_->mu);
  impl_->routes[path] = handler;
}

std::vector<TlsServer::Seen> TlsServer::requests() const {
  MutexLock lock(impl_->mu);
  return impl_->seen;
}

}  // namespace orva::updater::testing
