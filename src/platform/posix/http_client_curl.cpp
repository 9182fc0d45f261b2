// The libcurl adapter of the HTTP client (the portable rules are in http_client.cpp). Transfers run
// on a multi handle so that the end of the context wakes the wait at once instead of at libcurl's
// next progress tick.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http_client_rules.h"

namespace orva::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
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
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(where + ": cannot start an HTTP transfer");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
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
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.httpsOnly) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    // Never from https down to plain http, where a bearer would travel in clear.
    const bool plainHTTP = !req.httpsOnly && req.url.starts_with("http://");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plainHTTP ? "http,https" : "https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  // The end of ctx wakes the wait below at once, so a cancelled call stops without delay.
  const Context::CallbackId wake = ctx->onCancel([m] { curl_multi_wakeup(m); });
  std::optional<Error> failure;
  bool finished = false;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      failure = Error(fmt::format("{}: {}", where, curl_multi_strerror(mc)));
      break;
    }
    if (running == 0) {
      finished = true;
      int left = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (ctx->done()) break;  // between two rounds: the transfer is unfinished
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      failure = Error(fmt::format("{}: {}", where, curl_multi_strerror(mc)));
      break;
    }
  }
  ctx->removeOnCancel(wake);
  curl_multi_remove_handle(m, e);

  if (failure) return fail(std::move(*failure));
  const bool ourStop = rc == CURLE_WRITE_ERROR && t.cut;
  // Anything short of a completed exchange after the context ended is the context's end.
  if (!finished || (ctx->done() && rc != CURLE_OK && !ourStop)) return fail(Error::wrap(where, contextError(*ctx)));
  if (rc != CURLE_OK && !ourStop) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::plain;
    return fail(Error(fmt::format("{}: {}", where, reason), kind));
  }
  HttpAnswer a;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  if (req.maxRedirects == 0 && http::isRedirectStatus(a.status)) {
    char* next = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) a.location = next;
  }
  a.body = std::move(t.body);
  a.cut = t.cut;
  return a;
}

}  // namespace orva::platform
