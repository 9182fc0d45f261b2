// The local HTTP server: request and answer records, route tables (exact paths, and prefix paths
// registered with a trailing '/'; each program owns its own), plain-text answers, and a server that
// is bound first, served after and closed at once, with one task per connection.
// The HTTP library behind it stays inside http_server.cpp; nothing here exposes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "net/tcp.h"

namespace orva::net {

// Header names compare without regard to ASCII case; a name may carry several values.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method;
  std::string path;    // decoded, without the query
  std::string query;   // raw, after '?'
  std::string target;  // the request target as received
  std::string body;
  // The client sent a longer body than the server takes (1 MiB): body holds at most the bytes
  // read before the limit was passed, the rest is never read, and the connection closes after
  // the answer. A handler that decodes the body must treat it as unreadable.
  bool bodyCut = false;
  std::string remoteAddr;  // IP text; IPv4 clients show as "127.0.0.1" even on a dual-stack socket
  int remotePort = 0;
  Headers headers;
  // Ends when the server is closed (the connection is dropped then).
  ContextPtr context;

  // The first value of the header, or "".
  std::string header(std::string_view name) const;
  // The first value of the query parameter with '+' and %XX escapes decoded, or "".
  std::string queryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;  // written as given; Content-Length is the server's
  std::string body;

  // Replaces every value of the header.
  void setHeader(std::string name, std::string value);
  void addHeader(std::string name, std::string value);
  // The first value of the header, or "".
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Thread-safe: routes may be added while requests are being answered.
class Router {
 public:
  // "/x" matches that path only; "/x/" matches every path that begins with it. Registering a
  // pattern again replaces its handler. A pattern must begin with '/'.
  void handle(std::string pattern, Handler handler) EXCLUDES(mu_);
  // The longest matching pattern answers; with none, the ordinary 404.
  void dispatch(const Request& req, Response& res) const EXCLUDES(mu_);

 private:
  std::shared_ptr<const Handler> find(const std::string& path) const EXCLUDES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> routes_ GUARDED_BY(mu_);
};

// status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", body text + "\n".
// Other headers already set stay.
void writePlainText(Response& res, int status, std::string_view text);
// The ordinary 404: "404 page not found".
void notFound(Response& res);

// The first value of key in a raw query ("a=1&b=x+y%21"), decoded ("+" is a space, "%XX" a byte);
// "" when the key is missing. A pair with a broken escape counts as missing.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// 127.0.0.0/8, ::1, and ::ffff:127.x.x.x; anything that is not an IP address is not loopback.
bool isLoopback(std::string_view ip);

// Lifecycle: listen (the port is taken) → serve (blocks, on any thread) → close (from any thread,
// before, during or after serve, any number of times). close() stops accepting, frees the port and
// drops every open connection at once; handlers still running finish, their answers go nowhere.
// The destructor closes and then waits for running handlers, except when it runs on one of them.
class HttpServer {
 public:
  // Every interface, IPv6 and IPv4 (":port"); port 0 picks a free one.
  static Result<std::unique_ptr<HttpServer>> listen(int port, Router& routes);
  static Result<std::unique_ptr<HttpServer>> listen(std::string host, int port, Router& routes);
  // Serves a listener that is already open.
  static std::unique_ptr<HttpServer> fromListener(TcpListener listener, Router& routes);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // Answers connections until close(); then returns {}. An Error when serve was already called.
  Status serve();
  Status close();

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orva::net
