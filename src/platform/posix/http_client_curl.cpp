// The libcurl adapter of the HTTP client (the portable rules are in http_client.cpp). Transfers run
// on a multi handle so that the end of the context wakes the wait at once instead of at libcurl's
// next progress tick.
#include "platform/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <expected>
#include <memory>

#include "platform/http_client_rules.h"

namespace orva::platform {
namespace {

// libcurl, loaded at the first request rather than with the program: a service that makes no
// request (no cloud settings yet, no update check) never needs it, and loading it brings in its
// TLS, Kerberos, LDAP, SSH and HTTP/2 libraries, about 4 MB of resident memory from the start.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

std::expected<Curl, std::string> loadCurl() {
  // Global, and each function looked up in the global scope: names resolve as they did when the
  // program was linked against libcurl, so a definition in the program itself (a test's fault
  // injection) still comes first.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("the HTTP library cannot be loaded: {}", why ? why : kCurlLibrary));
  }
  Curl c{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(RTLD_DEFAULT, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.multi_init, "curl_multi_init");
  bind(c.multi_add_handle, "curl_multi_add_handle");
  bind(c.multi_remove_handle, "curl_multi_remove_handle");
  bind(c.multi_perform, "curl_multi_perform");
  bind(c.multi_poll, "curl_multi_poll");
  bind(c.multi_wakeup, "curl_multi_wakeup");
  bind(c.multi_info_read, "curl_multi_info_read");
  bind(c.multi_strerror, "curl_multi_strerror");
  bind(c.multi_cleanup, "curl_multi_cleanup");
  bind(c.slist_append, "curl_slist_append");
  bind(c.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    return std::unexpected(fmt::format("the HTTP library {} is too old: it has no {}", kCurlLibrary, missing));
  }
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(fmt::format("the HTTP library cannot start: {}", c.easy_strerror(rc)));
  }
  return c;  // the library stays loaded for the life of the process
}

// Loaded once, by whichever request comes first; the same answer for every later one.
const std::expected<Curl, std::string>& curlLib() {
  static const std::expected<Curl, std::string> lib = loadCurl();
  return lib;
}
// Only after curlLib() succeeded.
const Curl& curl() { return *curlLib(); }

struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// Loopback never goes through a proxy, whatever the environment says about other hosts.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const HttpBodySink* sink = nullptr;
  std::size_t maxBody = 0;
  std::string body;
  bool cut = false;  // we ended the transfer on purpose: cap reached or the sink said stop
};

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  if (*t->sink) {
    long status = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if ((*t->sink)(status, std::string_view(data, len))) return len;
    t->cut = true;
    return 0;  // ends the transfer: nothing more is read
  }
  const size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

Result<HttpAnswer> httpExchange(const ContextPtr& ctx, const HttpRequest& req, const HttpBodySink& sink) {
  const std::string where = http::exchangeLabel(req.method, req.url);
  if (auto bad = http::invalidHeader(where, req.headers)) return fail(std::move(*bad));
  if (ctx->done()) return fail(Error::wrap(where, contextError(*ctx)));
  if (!curlLib()) return fail(fmt::format("{}: {}", where, curlLib().error()));
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return fail(where + ": cannot start an HTTP transfer");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : req.headers) {
    curl_slist* next = curl().slist_append(headers.get(), h.c_str());
    if (next == nullptr) return fail(where + ": cannot start an HTTP transfer");
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.easy = easy.get();
  t.ctx = ctx.get();
  t.sink = &sink;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string noProxy = noProxyList();
  const std::string method(req.method);
  CURL* e = easy.get();
  curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  if (req.timeout.count() > 0) curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.httpsOnly) curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  if (!req.caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.maxRedirects > 0) {
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    // Never from https down to plain http, where a bearer would travel in clear.
    const bool plainHTTP = !req.httpsOnly && req.url.starts_with("http://");
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plainHTTP ? "http,https" : "https");
  } else {
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.body) {
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* m = multi.get();
  curl().multi_add_handle(m, e);
  // The end of ctx wakes the wait below at once, so a cancelled call stops without delay.
  const Context::CallbackId wake = ctx->onCancel([m] { curl().multi_wakeup(m); });
  std::optional<Error> failure;
  bool finished = false;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl().multi_perform(m, &running); mc != CURLM_OK) {
      failure = Error(fmt::format("{}: {}", where, curl().multi_strerror(mc)));
      break;
    }
    if (running == 0) {
      finished = true;
      int left = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl().multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (ctx->done()) break;  // between two rounds: the transfer is unfinished
    if (CURLMcode mc = curl().multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      failure = Error(fmt::format("{}: {}", where, curl().multi_strerror(mc)));
      break;
    }
  }
  ctx->removeOnCancel(wake);
  curl().multi_remove_handle(m, e);

  if (failure) return fail(std::move(*failure));
  const bool ourStop = rc == CURLE_WRITE_ERROR && t.cut;
  // Anything short of a completed exchange after the context ended is the context's end.
  if (!finished || (ctx->done() && rc != CURLE_OK && !ourStop)) return fail(Error::wrap(where, contextError(*ctx)));
  if (rc != CURLE_OK && !ourStop) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::plain;
    return fail(Error(fmt::format("{}: {}", where, reason), kind));
  }
  HttpAnswer a;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  if (req.maxRedirects == 0 && http::isRedirectStatus(a.status)) {
    char* next = nullptr;
    if (curl().easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) a.location = next;
  }
  a.body = std::move(t.body);
  a.cut = t.cut;
  return a;
}

}  // namespace orva::platform
