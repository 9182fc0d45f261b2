#include "bridge/console/frame.h"

#include <optional>

#include "base/text.h"

namespace orva::bridge::console {
namespace {

constexpr std::string_view kNotLocal = "เปิดหน้านี้ได้จากเครื่องที่ติดตั้งโปรแกรมเท่านั้น (http://localhost)";

// The host part of "host:port" or "[host]:port"; none when the text is not of that form (a bare
// name, or an IPv6 address without brackets).
std::optional<std::string_view> splitHost(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    size_t end = hostPort.find(']');
    if (end == std::string_view::npos || end + 1 >= hostPort.size() || hostPort[end + 1] != ':') return std::nullopt;
    if (hostPort.find(':', end + 2) != std::string_view::npos) return std::nullopt;
    return hostPort.substr(1, end - 1);
  }
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || hostPort.find(':') != colon) return std::nullopt;
  return hostPort.substr(0, colon);
}

}  // namespace

bool localRequest(const net::Request& req) {
  if (!net::isLoopback(req.remoteAddr)) return false;
  std::string header = req.header("Host");
  std::string_view host = splitHost(header).value_or(header);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string name = toLowerASCII(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

bool sameOrigin(const net::Request& req) {
  std::string origin = req.header("Origin");
  if (origin.empty() || origin != "http://" + req.header("Host")) return false;
  return req.header("Content-Type").starts_with("application/json");
}

net::Handler guard(Access access, net::Handler handler) {
  return [access, handler = std::move(handler)](const net::Request& req, net::Response& res) {
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Cache-Control", "no-store");
    if (!localRequest(req)) return net::writePlainText(res, 403, kNotLocal);
    if (access == Access::write) {
      if (req.method != "POST" || !sameOrigin(req)) return net::writePlainText(res, 403, "forbidden");
    } else if (req.method != "GET") {
      return net::writePlainText(res, 405, "method not allowed");
    }
    handler(req, res);
  };
}

void Routes::add(std::string path, Access access, net::Handler handler) {
  router_.handle(std::move(path), guard(access, std::move(handler)));
}

void Routes::api(std::string_view name, Access access, net::Handler handler) {
  add("/bridge/api/" + std::string(name), access, std::move(handler));
}

void reply(net::Response& res, const Status& st, std::string_view message) {
  writeJSON(res, st ? Answer{true, std::string(message)} : Answer{false, st.error().message()});
}

void replyBadBody(net::Response& res) {
  writeJSON(res, Answer{false, std::string(kBadBody)});
}

}  // namespace orva::bridge::console
