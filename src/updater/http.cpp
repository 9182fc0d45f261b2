// Requests of the updater over libcurl. Redirects are followed here, hop by hop, rather than by
// libcurl, so the client's redirect rule sees every target before it is requested.
#include <curl/curl.h>

#include <mutex>

#include "base/text.h"
#include "updater/internal.h"

namespace orva::updater {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(900);
constexpr std::size_t kMaxChain = 5;      // requests in one chain: the first and 4 redirects
constexpr std::size_t kDefaultMaxChain = 11;  // a client without a rule: 10 redirects

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request without following redirects.
struct Hop {
  long status = 0;
  std::string location;  // absolute, for a redirect status with a Location header
};

struct Transfer {
  CURL* easy;
  const Context* ctx;
  const BodySink* sink;
  bool decided = false;  // the status was looked at (first body piece)
  bool deliver = false;  // status 200: pieces go to the sink
  bool refused = false;  // another status: the body was dropped unread
  bool stopped = false;  // the sink asked to stop
};

size_t onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->deliver = status == 200;
    // A redirect's own body is short and read to its end; any other failure is not read at all.
    if (!t->deliver && !isRedirectStatus(status)) t->refused = true;
  }
  if (t->refused) return 0;
  if (!t->deliver) return len;
  if (!(*t->sink)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->done() ? 1 : 0;
}

Result<Hop> request(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                    const std::string& userAgent, Context::Clock::time_point deadline, const BodySink& sink) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("curl: cannot create a request");
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  CURL* e = easy.get();
  Transfer t{e, ctx.get(), &sink};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (!client.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, client.caFile.c_str());
  if (deadline != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return fail(Error(fmt::format("Get {}: timeout", quote(url)), ErrorKind::timeout));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(e);
  Hop hop;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &hop.status);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->done()) return fail(contextError(*ctx));
  bool ourStop = rc == CURLE_WRITE_ERROR && (t.stopped || t.refused);
  if (rc != CURLE_OK && !ourStop) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::plain;
    return fail(Error(fmt::format("Get {}: {}", quote(url), reason), kind));
  }
  if (isRedirectStatus(hop.status)) {
    char* next = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) hop.location = next;
  }
  return hop;
}

}  // namespace

std::shared_ptr<const HTTPClient> newHTTPClient() {
  auto c = std::make_shared<HTTPClient>();
  c->timeout = kClientTimeout;
  c->checkRedirect = [](const std::string& next, const std::vector<std::string>& chain) -> Status {
    CURLU* raw = curl_url();
    std::unique_ptr<CURLU, UrlDeleter> u(raw);
    char* scheme = nullptr;
    bool https = curl_url_set(raw, CURLUPART_URL, next.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                 curl_url_get(raw, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && equalFold(scheme, "https");
    curl_free(scheme);
    if (!https) return fail("redirect to non-https URL refused");
    if (chain.size() >= kMaxChain) return fail("too many redirects");
    return {};
  };
  return c;
}

Status requireHTTPS(const std::string& url) {
  // libcurl reads "https:/h" and "https:///h" as having the host h; here, as in the URL standard
  // for generic URLs, they have none: the authority must follow "://" directly.
  std::size_t colon = url.find(':');
  bool authority = colon != std::string::npos && url.compare(colon, 3, "://") == 0 && colon + 3 < url.size() &&
                   url[colon + 3] != '/';
  if (!authority) return fail("URL must be https: " + quote(url));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && equalFold(scheme, "https") &&
            host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  if (!ok) return fail("URL must be https: " + quote(url));
  return {};
}

Status get(const ContextPtr& ctx, const HTTPClient& client, const std::string& url, const std::string& userAgent,
           const BodySink& sink) {
  auto deadline = Context::Clock::time_point::max();
  if (client.timeout.count() > 0) deadline = Context::Clock::now() + client.timeout;
  std::vector<std::string> chain;
  std::string current = url;
  for (;;) {
    if (ctx->done()) return fail(contextError(*ctx));
    chain.push_back(current);
    auto hop = request(ctx, client, current, userAgent, deadline, sink);
    if (!hop) return fail(hop.error());
    if (hop->location.empty()) {
      if (hop->status != 200) return fail(fmt::format("HTTP {}", hop->status));
      return {};
    }
    Status allowed;
    if (client.checkRedirect) {
      allowed = client.checkRedirect(hop->location, chain);
    } else if (chain.size() >= kDefaultMaxChain) {
      allowed = fail("stopped after 10 redirects");
    }
    if (!allowed) return fail(Error::wrap(fmt::format("Get {}", quote(hop->location)), allowed.error()));
    current = hop->location;
  }
}

Result<std::string> fetch(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                          const std::string& userAgent, std::size_t limit) {
  std::string body;
  auto st = get(ctx, client, url, userAgent, [&](std::string_view piece) {
    // Keep one byte beyond the limit so an oversized answer is told apart from a full one.
    body.append(piece.substr(0, limit + 1 - body.size()));
    return body.size() <= limit;
  });
  if (!st) return fail(st.error());
  if (body.size() > limit) return fail("response too large");
  return body;
}

}  // namespace orva::updater
