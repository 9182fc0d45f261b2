// The HTTP client of the tree (the cloud API and the self-updater): one request at a time over the
// platform's HTTP stack (libcurl on Linux, WinHTTP on Windows). It owns the
// transport rules both users share: an overall time limit, redirects followed only up to a
// maximum and never from https down to http, a cap on the answer body or a streamed body,
// loopback never sent through a proxy, and the end of a Context stopping the transfer at once.
// Thread-safety: every function may be called from any thread; requests share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orva::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::string> headers = {};  // "Name: value"; "Name:" removes one the client would add
  std::string userAgent = {};
  std::optional<std::string_view> body = {};  // sent as is; must outlive the call
  std::chrono::milliseconds timeout{0};  // the whole exchange, redirects included; zero: none
  // Redirects followed by the client; zero returns a redirect answer with its target in location.
  int maxRedirects = 0;
  // Only https, for the request itself as for any redirect. Otherwise a redirect may lead to
  // https, or to http only from an http request.
  bool httpsOnly = false;
  // PEM file of extra trusted authorities; empty: the system's only. The WinHTTP client refuses a
  // request that names one (Windows trusts its certificate store only).
  std::string caFile = {};
  // The answer body kept when no sink is given; more ends the transfer with cut set.
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
};

struct HttpAnswer {
  long status = 0;
  std::string location;  // the absolute target of a redirect that was not followed
  std::string body;      // when no sink was given
  bool cut = false;      // the body was not read to its end (maxBody, or the sink said stop)
};

// Receives the answer body piece by piece as it arrives, with the final answer's status; false
// stops the transfer (the rest is never read) and the answer comes back as it stands.
using HttpBodySink = std::function<bool(long status, std::string_view piece)>;

// One exchange. A header value holding a control character is refused before anything is sent.
// Errors read "<Method> "<url>": <reason>" (Method as in "Get", "Post"); an ended
// ctx gives that prefix with the context's own error (kind canceled or timeout) whenever the
// exchange had not completed, and the time limit gives kind timeout.
Result<HttpAnswer> httpExchange(const ContextPtr& ctx, const HttpRequest& request, const HttpBodySink& sink = {});

// The scheme and host of an absolute URL as the client reads it; none when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};
std::optional<UrlParts> splitUrl(const std::string& url);

}  // namespace orva::platform
