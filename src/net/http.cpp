/*
 * Holds the parts of the HTTP layer that need no socket: header lookup and editing, query
 * decoding, and routing of a request to its handler. Router keeps a mutex-guarded table of shared
 * handlers; dispatch takes one from find, runs it unlocked, and falls back to the plain 404.
 * Header access on requests and answers goes through one case-blind ordering. Two query readers
 * exist side by side, and they differ in how they treat a broken escape.
 */
#include "net/http.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "net/socket.h"

namespace orva::net {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    // Only ASCII letters fold, whatever the locale: 'A' (65) becomes 'a' (97). Equal names in
    // different case thus count as one key in Headers.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    return lower(x) < lower(y);
  });
}

namespace {

std::string firstValue(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

std::string Request::header(std::string_view name) const { return firstValue(headers, name); }

namespace {

// '+' as a space and %XX escapes decoded; a '%' that does not start one stays as it is.
std::string decodeQueryPart(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // The two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a '/'.
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // The name is decoded before comparing, and the first match ends the search even if its value
    // is empty. Broken escapes stay as text, so "a=%zz&a=1" gives "%zz" for a.
    if (decodeQueryPart(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? "" : decodeQueryPart(pair.substr(eq + 1));
  }
  return "";
}

std::string Response::header(std::string_view name) const { return firstValue(headers, name); }

void Response::setHeader(std::string name, std::string value) {
  // The range covers every spelling of the name, so setting "Content-Type" also removes
  // "content-type". It must go before the emplace, which would otherwise add one more value.
  auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
  headers.emplace(std::move(name), std::move(value));
}

void Response::addHeader(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    logPrintf("http: route {} ignored: a pattern begins with '/' and has a handler", quote(pattern));
    return;
  }
  // Shared ownership lets a request go on running a handler that handle replaces meanwhile; the
  // old one is freed with its last user.
  auto h = std::make_shared<const Handler>(std::move(handler));
  MutexLock lock(mu_);
  routes_[std::move(pattern)] = std::move(h);
}

std::shared_ptr<const Handler> Router::find(const std::string& path) const {
  MutexLock lock(mu_);
  // An exact match wins over any prefix. For "/a/b/c" the loop below then tries "/a/b/", "/a/" and
  // "/". It stops at position 0, since end - 1 would wrap round and start the search again from
  // the end.
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  // Prefix patterns end in '/', so only the prefixes of the path that end at a '/' can match;
  // trying them from the longest down finds the longest match.
  for (size_t end = path.rfind('/'); end != std::string::npos; end = end == 0 ? std::string::npos : path.rfind('/', end - 1)) {
    std::string_view prefix(path.data(), end + 1);
    if (auto it = routes_.find(prefix); it != routes_.end()) return it->second;
  }
  return nullptr;
}

void Router::dispatch(const Request& req, Response& res) const {
  // The handler runs outside the lock, so handlers may take their time or add routes.
  if (auto h = find(req.path)) {
    (*h)(req, res);
    return;
  }
  notFound(res);
}

void writePlainText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

void notFound(Response& res) { writePlainText(res, 404, "404 page not found"); }

namespace {

// Strict decoding: a '%' without two hex digits after it, as in "%4" or "%zz", fails the whole
// text.
std::optional<std::string> queryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    // A pair that fails to decode is passed over and the search goes on, so "a=%zz&a=1" gives "1"
    // for a, unlike Request::queryValue.
    if (!name || *name != key) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

bool isLoopback(std::string_view ip) { return sys::isLoopbackIp(ip); }

}  // namespace orva::net
