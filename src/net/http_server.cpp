// The HTTP server over cpp-httplib 0.11.4. The library parses requests and writes answers
// (process_request, driven through our own Stream); accepting, connection tasks, keep-alive,
// deadlines and closing are ours, on our TCP listener. That keeps three things of the library's own
// loop out: its fixed thread pool, its 10 ms keep-alive polling, and its accept loop, which gives up
// for good on the first accept error and cannot drop open connections when the server closes.
#include <httplib.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "net/http.h"

namespace orva::net {
namespace {

constexpr size_t kMaxBody = size_t{1} << 20;       // the console's request limit
constexpr size_t kMaxHead = 64 * 1024;             // request line and headers
constexpr size_t kChunkFraming = 64 * 1024;        // room for chunk sizes around a 1 MiB body
constexpr auto kIdleTimeout = std::chrono::seconds(120);    // a kept-alive connection waiting for its next request
constexpr auto kRequestTimeout = std::chrono::seconds(60);  // reading one request once it has begun
constexpr auto kWriteTimeout = std::chrono::seconds(60);    // each write of an answer
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);  // draining a connection before closing it

// What the connection task and the library's callbacks (which run on that same task) share about
// the request in progress.
struct Exchange {
  TcpConn* conn = nullptr;
  ContextPtr ctx;
  size_t budget = 0;          // bytes the request may still take from the connection
  bool overBudget = false;
  bool inBody = false;
  bool answered = false;      // our router wrote the answer (the library did not)
  bool closeAfter = false;    // the connection cannot carry another request
  bool ownAcceptRanges = false;
  Headers clientHeaders;

  void startRequest() {
    budget = kMaxHead;
    overBudget = inBody = answered = ownAcceptRanges = false;
    clientHeaders.clear();
  }
};

thread_local Exchange* tExchange = nullptr;
thread_local const void* tServer = nullptr;  // the server whose connection task this thread is

// The library reads and writes through this; reads are bounded by the request's budget.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(TcpConn& conn, Exchange& ex) : conn_(conn), ex_(ex) {}

  bool is_readable() const override { return conn_.isOpen(); }
  bool is_writable() const override { return conn_.isOpen(); }

  ssize_t read(char* ptr, size_t size) override {
    if (ex_.budget == 0) {
      ex_.overBudget = true;
      return -1;
    }
    auto got = conn_.read(ptr, std::min(size, ex_.budget));
    if (!got) return got.error().is(ErrorKind::eof) ? 0 : -1;
    ex_.budget -= *got;
    return static_cast<ssize_t>(*got);
  }

  ssize_t write(const char* ptr, size_t size) override {
    conn_.setWriteDeadline(Clock::now() + kWriteTimeout);
    if (!conn_.writeAll(std::string_view(ptr, size))) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remoteHost();
    port = conn_.remotePort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.localHost();
    port = conn_.localPort();
  }
  // Not a descriptor of the library's: it never polls or selects on it.
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  TcpConn& conn_;
  Exchange& ex_;
};

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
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

// The library records the connection's addresses as request headers; they are not the client's.
void dropAddressHeaders(httplib::Request& r) {
  for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    auto [from, to] = r.headers.equal_range(name);
    if (from != to) r.headers.erase(std::prev(to));  // equal names keep their order: the added one is last
  }
}

bool methodHasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  // Gives our connection task the library's request handling.
  class Engine : public httplib::Server {
   public:
    bool answerOne(httplib::Stream& strm, bool& connectionClosed,
                   const std::function<void(httplib::Request&)>& setup) {
      return process_request(strm, false, connectionClosed, setup);
    }
  };

  Impl(TcpListener ln, Router& r) : routes(r), listener(std::move(ln)), port(listener.port()) { setUpEngine(); }

  void setUpEngine();
  Status serve();
  Status close();
  void waitIdle();
  void serveConnection(TcpConn conn);
  void prepareRequest(httplib::Request& r, Exchange& ex);
  void answer(const httplib::Request& in, httplib::Response& out);

  // Constant after construction.
  Router& routes;
  TcpListener listener;  // its close() is safe beside a running accept()
  const int port;
  const ContextPtr life = Context::withCancel(Context::background());  // ends at close()
  Engine engine;

  enum class State { ready, serving, done };
  Mutex mu;
  std::condition_variable_any changed;  // state or active changed
  State state GUARDED_BY(mu) = State::ready;
  bool closed GUARDED_BY(mu) = false;
  int active GUARDED_BY(mu) = 0;  // connection tasks still running
};

void HttpServer::Impl::setUpEngine() {
  engine.set_payload_max_length(kMaxBody);
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { answer(in, out); };
  engine.Get(R"([\s\S]*)", handler);  // GET and HEAD
  engine.Post(R"([\s\S]*)", handler);
  engine.Put(R"([\s\S]*)", handler);
  engine.Patch(R"([\s\S]*)", handler);
  engine.Delete(R"([\s\S]*)", handler);
  engine.Options(R"([\s\S]*)", handler);
  // The library routes only the methods above; the others it parses (TRACE, CONNECT) reach the
  // router here. They carry no body the library would read.
  engine.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
    static const std::set<std::string> kRouted = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (kRouted.contains(in.method)) return httplib::Server::HandlerResponse::Unhandled;
    answer(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library calls this for every status >= 400, ours included; it only fills in its own
  // failures (bad request, too large, ...), as plain text, and such a connection is not reused.
  engine.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        Exchange* ex = tExchange;
        if (ex && ex->answered) return httplib::Server::HandlerResponse::Unhandled;
        if (ex) {
          ex->closeAfter = true;
          if (ex->overBudget) res.status = ex->inBody ? 413 : 431;
        }
        // Left to the library, a plain-text answer would be compressed for a client that
        // accepts it; the request object is the library's own non-const one.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        res.headers.clear();
        res.body = fmt::format("{} {}\n", res.status, statusText(res.status));
        res.set_header("Content-Type", "text/plain; charset=utf-8");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  // Runs after the library added its headers and before anything is written.
  engine.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    Exchange* ex = tExchange;
    res.headers.erase("Keep-Alive");  // the library's own count and timeout, which are not ours
    if (req.method == "HEAD" && !(ex && ex->ownAcceptRanges)) res.headers.erase("Accept-Ranges");
    if (ex && ex->closeAfter && !res.has_header("Connection")) res.set_header("Connection", "close");
  });
}

void HttpServer::Impl::prepareRequest(httplib::Request& r, Exchange& ex) {
  dropAddressHeaders(r);
  for (const auto& [name, value] : r.headers) ex.clientHeaders.emplace(name, value);
  // Answers go out as the handler wrote them: not compressed, not cut to a range.
  r.headers.erase("Accept-Encoding");
  r.ranges.clear();
  const bool chunked = r.has_header("Transfer-Encoding");
  const bool sized = r.has_header("Content-Length");
  if (methodHasBody(r.method)) {
    // Without a length a request has no body; the library would read until the client hangs up.
    if (!chunked && !sized) r.set_header("Content-Length", "0");
  } else if (chunked || (sized && r.get_header_value("Content-Length") != "0")) {
    ex.closeAfter = true;  // a body the library leaves unread in the connection
  }
  // An absolute target ("http://host/path") names its path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithFold(r.path, scheme)) {
      size_t slash = r.path.find('/', scheme.size());
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
      break;
    }
  }
  ex.budget = kMaxBody + (chunked ? kChunkFraming : 0);
  ex.inBody = true;
}

void HttpServer::Impl::answer(const httplib::Request& in, httplib::Response& out) {
  Exchange* ex = tExchange;
  if (in.body.size() > kMaxBody) {
    // Only a chunked body gets here (a stated length is refused before it is read): the reading
    // budget leaves room for the chunk framing, the body itself gets none.
    out.status = 413;
    out.body = fmt::format("413 {}\n", statusText(413));
    out.set_header("Content-Type", "text/plain; charset=utf-8");
    out.set_header("X-Content-Type-Options", "nosniff");
    if (ex) ex->answered = ex->closeAfter = true;
    return;
  }
  Request req;
  req.method = in.method;
  req.path = in.path;
  req.target = in.target;
  if (size_t q = in.target.find('?'); q != std::string::npos) req.query = in.target.substr(q + 1);
  req.body = in.body;
  if (ex) {
    req.remoteAddr = ex->conn->remoteHost();
    req.remotePort = ex->conn->remotePort();
    req.headers = std::move(ex->clientHeaders);
    req.context = ex->ctx;
  }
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

  out.status = res.status;
  if (res.status < 100 || res.status > 999) {
    logPrintf("http: invalid status code {} answered for {}", res.status, quote(req.path));
    out.status = 500;
  }
  out.headers.clear();
  bool hasType = false;
  for (const auto& [name, value] : res.headers) {
    // The length is the server's to write (the library adds it).
    if (!validHeaderName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
    if (equalFold(name, "Content-Type")) hasType = true;
    if (equalFold(name, "Accept-Ranges") && ex) ex->ownAcceptRanges = true;
    if (equalFold(name, "Connection") && equalFold(trimSpace(value), "close") && ex) ex->closeAfter = true;
    out.headers.emplace(name, headerValue(value));
  }
  // Without a type the library would call every answer "text/plain"; say what it is instead.
  if (!hasType && !res.body.empty()) out.headers.emplace("Content-Type", sniffContentType(res.body));
  out.body = std::move(res.body);
  if (ex) ex->answered = true;
}

Status HttpServer::Impl::serve() {
  {
    MutexLock lock(mu);
    if (closed) return {};
    if (state != State::ready) return fail("http: serve called more than once");
    state = State::serving;
  }
  auto self = shared_from_this();
  struct Done {
    Impl& impl;
    ~Done() {
      MutexLock lock(impl.mu);
      impl.state = State::done;
      impl.changed.notify_all();
    }
  } done{*this};

  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto conn = listener.accept(life.get());
    if (!conn) {
      if (life->done() || !listener.isOpen()) return {};
      // Out of descriptors or memory, say: wait a little and go on rather than stop serving.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logPrintf("http: Accept error: {}; retrying in {}ms", conn.error().message(), backoff.count());
      life->waitFor(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    {
      MutexLock lock(mu);
      if (closed) return {};  // conn goes out of scope: dropped
      ++active;
    }
    try {
      std::thread([self, c = std::move(*conn)]() mutable { self->serveConnection(std::move(c)); }).detach();
    } catch (const std::system_error& e) {
      logPrintf("http: cannot start a connection task: {}", e.what());
      MutexLock lock(mu);
      --active;
      changed.notify_all();
    }
  }
}

void HttpServer::Impl::serveConnection(TcpConn conn) {
  tServer = this;
  ContextPtr ctx = Context::withCancel(life);
  // close() of the server ends ctx, which drops this connection whatever it is doing.
  Context::CallbackId hook = ctx->onCancel([&conn] { conn.close(); });
  {
    Exchange ex;
    ex.conn = &conn;
    ex.ctx = ctx;
    ConnStream stream(conn, ex);
    std::function<void(httplib::Request&)> setup = [this, &ex](httplib::Request& r) { prepareRequest(r, ex); };
    tExchange = &ex;
    for (;;) {
      conn.setReadDeadline(Clock::now() + kIdleTimeout);
      if (!conn.peekByte()) break;  // closed, idle too long, or the client hung up
      conn.setReadDeadline(Clock::now() + kRequestTimeout);
      ex.startRequest();
      bool clientClosing = false;
      bool ok = false;
      try {
        ok = engine.answerOne(stream, clientClosing, setup);
      } catch (const std::exception& e) {
        logPrintf("http: connection {}: {}", conn.remoteAddr(), e.what());
      }
      if (!ok || clientClosing || ex.closeAfter || ctx->done()) break;
    }
    tExchange = nullptr;
  }
  if (!ctx->done()) {
    // Closing with request bytes still unread would reset the connection, which can destroy the
    // answer before the client has read it: stop sending, then read what is left for a moment.
    (void)conn.closeWrite();
    conn.setReadDeadline(Clock::now() + kLingerTimeout);
    char buf[4096];
    for (size_t total = 0; total < kMaxBody;) {
      auto n = conn.read(buf, sizeof buf);
      if (!n) break;
      total += *n;
    }
  }
  ctx->removeOnCancel(hook);
  conn.close();
  tServer = nullptr;
  MutexLock lock(mu);
  --active;
  changed.notify_all();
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

void HttpServer::Impl::waitIdle() {
  MutexLock lock(mu);
  while (state == State::serving || active > 0) changed.wait(mu);
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  (void)impl_->close();
  // On one of this server's own connection tasks, waiting would wait for itself; that task holds
  // the server's state until it ends.
  if (tServer == impl_.get()) return;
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
