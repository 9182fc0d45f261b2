// The updater tests' https server on Windows: tls_peer.py, which CTest starts before the test
// program (and whose certificate trust_cert.exe puts into the root store), driven over its
// plain-HTTP control port.
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"
#include "platform/http_client.h"
#include "updater/tls_server.h"

#ifndef ORVA_TLS_PEER_STATE_FILE
#error "ORVA_TLS_PEER_STATE_FILE names the file tls_peer.py writes its ports to"
#endif

namespace orva::updater::testing {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The zero defaults mark a port as not read, and readPorts rejects them.
struct PeerPorts {
  int tls = 0;
  int control = 0;
};

PeerPorts readPorts() {
  auto text = readFile(ORVA_TLS_PEER_STATE_FILE);
  check(text.has_value(), std::string("tls_peer.py has not started: no ") + ORVA_TLS_PEER_STATE_FILE);
  PeerPorts p;
  // Expects two whitespace-separated integers, the TLS port first. Extraction that fails leaves 0,
  // so the next check catches both a short file and text that is not a number.
  std::istringstream(*text) >> p.tls >> p.control;
  check(p.tls > 0 && p.control > 0, "tls_peer.py state file unreadable");
  return p;
}

std::string percentEncoded(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that values above 127 stay valid for isalnum and give hex
  // indexes of 0 to 15. A space (0x20) becomes "%20", while '/' is kept so paths stay readable.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace

struct TlsServer::Impl {
  PeerPorts ports;

  // Every exchange with the peer goes through here and throws on a transport error or on a status
  // other than 200, so callers use the returned body unchecked. A body is sent with POST only.
  std::string control(const std::string& method, const std::string& target, std::string_view body = {}) const {
    platform::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(ports.control) + target;
    if (method == "POST") req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto answer = platform::httpExchange(Context::background(), req);
    // The message is built before check runs, on success too, so error() may be read only when
    // there is no value.
    check(answer.has_value(), "tls_peer.py control: " + (answer ? std::string() : answer.error().message()));
    check(answer->status == 200, "tls_peer.py control " + target + ": HTTP " + std::to_string(answer->status));
    return answer->body;
  }
};

TlsServer::TlsServer() : impl_(std::make_unique<Impl>()) {
  impl_->ports = readPorts();
  port_ = impl_->ports.tls;
  // The peer runs before this object exists, so the constructor posts /reset before a test adds
  // its routes.
  impl_->control("POST", "/reset");
}

TlsServer::~TlsServer() = default;

void TlsServer::route(const std::string& path, const std::function<Reply()>& handler) {
  // The handler runs on the caller's thread, before anything is sent; if it throws, the peer gets
  // no request.
  Reply r = handler();
  std::string target = "/route?path=" + percentEncoded(path) + "&status=" + std::to_string(r.status);
  if (!r.location.empty()) target += "&location=" + percentEncoded(r.location);
  impl_->control("POST", target, r.body);
}

std::vector<TlsServer::Seen> TlsServer::requests() const {
  std::vector<Seen> out;
  std::istringstream lines(impl_->control("GET", "/requests"));
  for (std::string line; std::getline(lines, line);) {
    auto fields = splitOn(line, "\t");
    // The tab-separated fields come in the order of Seen's members; another count throws rather
    // than shifting values.
    check(fields.size() == 3, "tls_peer.py requests: " + line);
    out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  }
  return out;
}

}  // namespace orva::updater::testing
