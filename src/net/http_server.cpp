// The local HTTP server. Boost.Beast parses each request and writes each answer over our TcpConn
// (through ConnStream below); accepting, connection tasks, keep-alive, deadlines, limits and
// closing are ours, on net::serveListener. This is the only file that includes Beast.
#include <utility>  // Boost 1.74's Asio headers need it included first under C++23

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "net/http.h"
#include "net/listen_loop.h"

namespace orva::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kMaxBody = size_t{1} << 20;  // the console's request limit
constexpr size_t kMaxHead = 64 * 1024;        // request line and headers
constexpr size_t kMaxTarget = 8192;           // a longer request target is refused with 414
constexpr size_t kMaxGather = 64 * 1024;      // answer pieces joined into one write
constexpr auto kIdleTimeout = std::chrono::seconds(120);    // a kept-alive connection waiting for its next request
constexpr auto kRequestTimeout = std::chrono::seconds(60);  // reading one request once it has begun
constexpr auto kWriteTimeout = std::chrono::seconds(60);    // each write of an answer
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);  // draining a connection before closing it

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }
beast::string_view view(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// Beast's synchronous stream over one connection: reads are bounded by the connection's read
// deadline, each write by kWriteTimeout. Failures become Asio error codes Beast understands.
class ConnStream {
 public:
  explicit ConnStream(TcpConn& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto got = conn_.read(static_cast<char*>(b.data()), b.size());
      if (!got) {
        ec = codeOf(got.error());
        return 0;
      }
      return *got;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    // Small pieces (status line, headers, body) go out in one write rather than one packet each.
    std::string joined;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      std::string_view piece(static_cast<const char*>(b.data()), b.size());
      if (!joined.empty() && joined.size() + piece.size() > kMaxGather) break;
      joined.append(piece);
      if (joined.size() >= kMaxGather) break;
    }
    if (joined.empty()) return 0;
    conn_.setWriteDeadline(Clock::now() + kWriteTimeout);
    if (auto st = conn_.writeAll(joined); !st) {
      ec = codeOf(st.error());
      return 0;
    }
    return joined.size();
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static beast::error_code codeOf(const Error& e) {
    if (e.is(ErrorKind::eof)) return asio::error::eof;
    if (e.is(ErrorKind::timeout)) return asio::error::timed_out;
    return asio::error::connection_aborted;
  }

  TcpConn& conn_;
};

// The reason texts of the refusals this server writes itself.
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 414: return "Request URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// What the answer is when the handler named no Content-Type: the few kinds this server sends,
// recognised by their first bytes, else text or bytes.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' || trimmed[0] == '\r' ||
                              trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (startsWithFold(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view bytes;
    const char* type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
  };
  for (const Magic& m : kMagic) {
    if (head.starts_with(m.bytes)) return m.type;
  }
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

// A line break inside a value would start a header of its own; it becomes a space.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The methods this server answers; any other is a bad request.
bool knownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",  "PUT", "DELETE",
                                                  "PATCH", "OPTIONS", "TRACE", "CONNECT", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' that does not start one stays as it is.
std::string decodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The status for a request Beast could not read.
int refusalStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(TcpListener ln, Router& r) : routes(r), listener(std::move(ln)), port(listener.port()) {}

  Status serve();
  Status close();
  void waitIdle();
  bool onOwnTask();
  void serveConnection(TcpConn& conn);
  // Reads one request and answers it; false when the connection cannot carry another.
  bool exchange(TcpConn& conn, ConnStream& stream, beast::flat_buffer& buf, const ContextPtr& ctx);
  // Answers a request that could not be read or is not acceptable, and ends the connection.
  bool refuse(ConnStream& stream, int status);
  Response dispatch(Request& req);

  // Constant after construction.
  Router& routes;
  TcpListener listener;  // its close() is safe beside a running accept()
  const int port;
  const ContextPtr life = Context::withCancel(Context::background());  // ends at close()

  enum class State { ready, serving, done };
  Mutex mu;
  std::condition_variable_any changed;  // state changed
  State state GUARDED_BY(mu) = State::ready;
  bool closed GUARDED_BY(mu) = false;
  std::multiset<std::thread::id> taskThreads GUARDED_BY(mu);  // threads running a connection now
};

bool HttpServer::Impl::refuse(ConnStream& stream, int status) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.body() = fmt::format("{} {}\n", status, statusText(status));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.content_length(res.body().size());
  res.set(bhttp::field::connection, "close");
  beast::error_code ec;
  bhttp::write(stream, res, ec);
  return false;
}

Response HttpServer::Impl::dispatch(Request& req) {
  Response res;
  try {
    routes.dispatch(req, res);
  } catch (const std::exception& e) {
    logPrintf("http: exception serving {}: {}", joinHostPort(req.remoteAddr, req.remotePort), e.what());
    res = Response{};
    writePlainText(res, 500, "Internal Server Error");
  } catch (...) {
    logPrintf("http: exception serving {}: unknown exception", joinHostPort(req.remoteAddr, req.remotePort));
    res = Response{};
    writePlainText(res, 500, "Internal Server Error");
  }
  if (res.status < 100 || res.status > 999) {
    logPrintf("http: invalid status code {} answered for {}", res.status, quote(req.path));
    res.status = 500;
  }
  return res;
}

bool HttpServer::Impl::exchange(TcpConn& conn, ConnStream& stream, beast::flat_buffer& buf, const ContextPtr& ctx) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser.body_limit(kMaxBody);
  beast::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec == bhttp::error::end_of_stream || !conn.isOpen()) return false;  // hung up, or dropped by close()
  // A body announced longer than the limit: the header is complete, the body is left unread and
  // the handler decides what a cut body means.
  bool bodyCut = ec == bhttp::error::body_limit;
  if (ec && !bodyCut) return refuse(stream, refusalStatus(ec));

  const auto& head = parser.get();
  const std::string method = str(head.method_string());
  if (!knownMethod(method) || (head.version() != 10 && head.version() != 11)) return refuse(stream, 400);
  const std::string target = str(head.target());
  if (target.size() > kMaxTarget) return refuse(stream, 414);
  if (!bodyCut && !parser.is_done()) {
    // A client that waits for leave to send its body gets it (curl does, for larger bodies).
    if (equalFold(trimSpace(str(head[bhttp::field::expect])), "100-continue")) {
      bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, 11};
      bhttp::write(stream, go, ec);
      if (ec) return false;
    }
    bhttp::read(stream, buf, parser, ec);
    if (!conn.isOpen()) return false;
    // A chunked body passing the limit is cut where it passed it.
    bodyCut = ec == bhttp::error::body_limit;
    if (ec && !bodyCut) return refuse(stream, refusalStatus(ec));
  }
  // The rest of a cut body is never read, so nothing can follow it on this connection.
  bool keepAlive = !bodyCut && parser.keep_alive();

  Request req;
  req.method = method;
  req.target = target;
  std::string_view path = target;
  // An absolute target ("http://host/path") names its path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithFold(path, scheme)) {
      size_t slash = path.find('/', scheme.size());
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      break;
    }
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  req.path = decodePath(path);
  if (size_t q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
  for (const auto& field : parser.get()) req.headers.emplace(str(field.name_string()), str(field.value()));
  req.body = std::move(parser.get().body());
  req.bodyCut = bodyCut;
  req.remoteAddr = conn.remoteHost();
  req.remotePort = conn.remotePort();
  req.context = ctx;

  Response res = dispatch(req);

  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  if (out.reason() == "<unknown-status>") out.reason("Unknown");
  bool hasType = false;
  bool hasConnection = false;
  for (const auto& [name, value] : res.headers) {
    // The length is the server's to write.
    if (!validHeaderName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
    if (equalFold(name, "Content-Type")) hasType = true;
    if (equalFold(name, "Connection")) {
      hasConnection = true;
      if (equalFold(trimSpace(value), "close")) keepAlive = false;
    }
    out.insert(view(name), view(headerValue(value)));
  }
  // Without a type, say what the body is rather than leave the client to guess.
  if (!hasType && !res.body.empty()) out.set(bhttp::field::content_type, view(sniffContentType(res.body)));
  out.content_length(res.body.size());
  if (!keepAlive && !hasConnection) out.set(bhttp::field::connection, "close");
  out.body() = std::move(res.body);

  if (method == "HEAD") {
    // The length of the body the handler wrote, but no body.
    bhttp::response_serializer<bhttp::string_body> sr(out);
    bhttp::write_header(stream, sr, ec);
  } else {
    bhttp::write(stream, out, ec);
  }
  return !ec && keepAlive;
}

void HttpServer::Impl::serveConnection(TcpConn& conn) {
  {
    MutexLock lock(mu);
    taskThreads.insert(std::this_thread::get_id());
  }
  // The requests' context: ends when the server is closed (which also drops the connection).
  ContextPtr ctx = Context::withCancel(life);
  {
    ConnStream stream(conn);
    beast::flat_buffer buf;
    for (;;) {
      if (buf.size() == 0) {
        conn.setReadDeadline(Clock::now() + kIdleTimeout);
        if (!conn.peekByte()) break;  // closed, idle too long, or the client hung up
      }
      conn.setReadDeadline(Clock::now() + kRequestTimeout);
      if (!exchange(conn, stream, buf, ctx) || ctx->done()) break;
    }
  }
  if (!ctx->done()) {
    // Closing with request bytes still unread would reset the connection, which can destroy the
    // answer before the client has read it: stop sending, then read what is left for a moment.
    (void)conn.closeWrite();
    conn.setReadDeadline(Clock::now() + kLingerTimeout);
    char drain[4096];
    for (size_t total = 0; total < kMaxBody;) {
      auto n = conn.read(drain, sizeof drain);
      if (!n) break;
      total += *n;
    }
  }
  ctx->cancel();
  conn.close();
  MutexLock lock(mu);
  taskThreads.erase(taskThreads.find(std::this_thread::get_id()));
}

Status HttpServer::Impl::serve() {
  {
    MutexLock lock(mu);
    if (closed) return {};
    if (state != State::ready) return fail("http: serve called more than once");
    state = State::serving;
  }
  auto self = shared_from_this();
  ListenLoop loop;
  loop.serve = [this](TcpConn& conn) { serveConnection(conn); };
  loop.serveFailed = [](const std::string& peer, const std::string& why) {
    logPrintf("http: cannot serve {}: {}", peer, why);
  };
  loop.acceptFailed = [](const Error& e) { logPrintf("http: Accept error: {}; retrying", e.message()); };
  serveListener(life, listener, loop);
  MutexLock lock(mu);
  state = State::done;
  changed.notify_all();
  return {};
}

Status HttpServer::Impl::close() {
  {
    MutexLock lock(mu);
    closed = true;
  }
  life->cancel();    // wakes accept() and drops every connection
  listener.close();  // frees the port now, served or not
  return {};
}

bool HttpServer::Impl::onOwnTask() {
  MutexLock lock(mu);
  return taskThreads.contains(std::this_thread::get_id());
}

void HttpServer::Impl::waitIdle() {
  MutexLock lock(mu);
  while (state == State::serving) changed.wait(mu);
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  (void)impl_->close();
  // On one of this server's own connection tasks, waiting would wait for itself; serve() holds the
  // server's state until that task has ended.
  if (impl_->onOwnTask()) return;
  impl_->waitIdle();
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(int port, Router& routes) {
  return listen(std::string(), port, routes);
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string host, int port, Router& routes) {
  auto ln = TcpListener::listen(host, port);
  if (!ln) return fail(ln.error());
  return fromListener(std::move(*ln), routes);
}

std::unique_ptr<HttpServer> HttpServer::fromListener(TcpListener listener, Router& routes) {
  return std::unique_ptr<HttpServer>(new HttpServer(std::make_shared<Impl>(std::move(listener), routes)));
}

int HttpServer::port() const { return impl_->port; }

Status HttpServer::serve() {
  auto impl = impl_;  // the server may be destroyed by another thread once serving ends
  return impl->serve();
}

Status HttpServer::close() { return impl_->close(); }

}  // namespace orva::net
