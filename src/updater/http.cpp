// Requests of the updater over the platform's HTTP client. Redirects are followed here, hop by
// hop, rather than by the client, so the client's redirect rule sees every target before it is
// requested.
#include "base/text.h"
#include "platform/http_client.h"
#include "updater/internal.h"

namespace orva::updater {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(900);
constexpr std::size_t kMaxChain = 5;      // requests in one chain: the first and 4 redirects
constexpr std::size_t kDefaultMaxChain = 11;  // a client without a rule: 10 redirects

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request without following redirects.
struct Hop {
  long status = 0;
  std::string location;  // absolute, for a redirect status with a Location header
};

Result<Hop> request(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                    const std::string& userAgent, Context::Clock::time_point deadline, const BodySink& sink) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {"Cache-Control: no-cache"};
  req.userAgent = userAgent;
  req.httpsOnly = true;
  req.caFile = client.caFile;
  if (deadline != Context::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return fail(Error(fmt::format("Get {}: timeout", quote(url)), ErrorKind::timeout));
    req.timeout = left;
  }
  // Only a 200 answer's body reaches the sink. A redirect's own body is short and read to its end;
  // any other answer is not read at all.
  auto answer = platform::httpExchange(ctx, req, [&sink](long status, std::string_view piece) {
    if (status == 200) return sink(piece);
    return isRedirectStatus(status);
  });
  if (!answer) {
    if (ctx->done()) return fail(contextError(*ctx));
    return fail(answer.error());
  }
  return Hop{answer->status, std::move(answer->location)};
}

}  // namespace

std::shared_ptr<const HTTPClient> newHTTPClient() {
  auto c = std::make_shared<HTTPClient>();
  c->timeout = kClientTimeout;
  c->checkRedirect = [](const std::string& next, const std::vector<std::string>& chain) -> Status {
    auto parts = platform::splitUrl(next);
    if (!parts || parts->scheme != "https") return fail("redirect to non-https URL refused");
    if (chain.size() >= kMaxChain) return fail("too many redirects");
    return {};
  };
  return c;
}

Status requireHTTPS(const std::string& url) {
  // The client's URL reader takes "https:/h" and "https:///h" as having the host h; here, as in
  // the URL standard for generic URLs, they have none: the authority must follow "://" directly.
  std::size_t colon = url.find(':');
  bool authority = colon != std::string::npos && url.compare(colon, 3, "://") == 0 && colon + 3 < url.size() &&
                   url[colon + 3] != '/';
  if (!authority) return fail("URL must be https: " + quote(url));
  auto parts = platform::splitUrl(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return fail("URL must be https: " + quote(url));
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
