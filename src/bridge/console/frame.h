// The console's frame: the access guard that wraps every console route, the route table helper, and
// the JSON answers every handler shares. Stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/jsonx.h"
#include "net/http.h"

namespace orva::bridge::console {

// Read routes answer GET only; write routes POST only, from a page of this same origin.
enum class Access { read, write };

// The console's request body limit; a longer body is cut there and so fails to decode.
inline constexpr size_t kMaxBody = size_t{1} << 20;
// The answer to a body that cannot be read or decoded.
inline constexpr std::string_view kBadBody = "ข้อมูลไม่ถูกต้อง";

// Wraps a console handler: sets the security headers, refuses a request that does not come from
// this computer (403 in Thai), a write that is not a same-origin JSON POST (403 "forbidden") and a
// read that is not a GET (405), and only then calls the handler.
net::Handler guard(Access access, net::Handler handler);

// Loopback peer, and a Host header that names this computer ("localhost", "127.0.0.1", "::1").
bool localRequest(const net::Request& req);
// Origin is exactly "http://" + Host, and the body is declared as JSON.
bool sameOrigin(const net::Request& req);

// Registers console routes on a program's route table, each behind the guard.
class Routes {
 public:
  explicit Routes(net::Router& router) : router_(router) {}
  // path as given ("/bridge", "/bridge/fonts/").
  void add(std::string path, Access access, net::Handler handler);
  // "/bridge/api/" + name.
  void api(std::string_view name, Access access, net::Handler handler);

 private:
  net::Router& router_;
};

// The standard answer of a change: status (done or not) and a message for people.
struct Answer {
  bool status = false;
  std::string message;
};
constexpr auto jsonFields(jsonx::Tag<Answer>) {
  return jsonx::fields(jsonx::field("status", &Answer::status), jsonx::field("message", &Answer::message));
}

// 200 with the value as compact JSON and "application/json"; a value that cannot be written leaves
// the answer as it was.
template <typename T>
void writeJSON(net::Response& res, const T& value) {
  auto text = jsonx::marshal(value);
  if (!text) return;
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(*text);
}

// Decodes at most kMaxBody bytes of the body into target; unknown keys are ignored and missing ones
// keep target's values. False when the bytes are not JSON for the target.
template <typename T>
bool readJSON(const net::Request& req, T& target) {
  std::string_view body = req.body;
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  return jsonx::unmarshal(body, target).has_value();
}

// status true with message when st holds no error, else status false with the error's text.
void reply(net::Response& res, const Status& st, std::string_view message);
// status false, "ข้อมูลไม่ถูกต้อง".
void replyBadBody(net::Response& res);

}  // namespace orva::bridge::console
