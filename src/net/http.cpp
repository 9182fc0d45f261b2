#include "net/http.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "net/socket.h"

namespace orva::net {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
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

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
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
    out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string Response::header(std::string_view name) const { return firstValue(headers, name); }

void Response::setHeader(std::string name, std::string value) {
  auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
  headers.emplace(std::move(name), std::move(value));
}

void Response::addHeader(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }

bool BodyStream::write(std::string_view bytes) {
  MutexLock lock(mu_);
  if (ended_) return false;
  if (queued_.size() + bytes.size() > kMaxQueued) {
    // A client that stopped reading would otherwise hold memory without bound.
    ended_ = true;
    queued_.clear();
    changed_.notify_all();
    return false;
  }
  queued_.append(bytes);
  changed_.notify_all();
  return true;
}

void BodyStream::end() {
  MutexLock lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

bool BodyStream::ended() const {
  MutexLock lock(mu_);
  return ended_;
}

std::string BodyStream::take(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (queued_.empty() && !ended_) {
    if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
  }
  return std::exchange(queued_, {});
}

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    logPrintf("http: route {} ignored: a pattern begins with '/' and has a handler", quote(pattern));
    return;
  }
  auto h = std::make_shared<const Handler>(std::move(handler));
  MutexLock lock(mu_);
  routes_[std::move(pattern)] = std::move(h);
}

std::shared_ptr<const Handler> Router::find(const std::string& path) const {
  MutexLock lock(mu_);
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

std::string Request::queryValue(std::string_view key) const {
  std::string_view rawQuery = query;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

bool isLoopback(std::string_view ip) { return sys::isLoopbackIp(ip); }

}  // namespace orva::net
