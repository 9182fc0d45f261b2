// The console's frame: the access guard that wraps every console route, the route table helper,
// the JSON answers every handler shares, and the bridge's status as the console shows it (live state
// from the bridge's snapshot, counts and problems from the spool files). Stateless; every function
// may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "jsonx/jsonx.h"
#include "net/http.h"

namespace orva::bridge {
class Bridge;
class Spool;
struct BridgeStatus;
}  // namespace orva::bridge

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

// Decodes the body into target; unknown keys are ignored and missing ones keep target's values.
// False when the bytes are not JSON for the target, or the body was longer than kMaxBody (the
// server cuts it there, so it cannot be whole).
template <typename T>
bool readJSON(const net::Request& req, T& target) {
  if (req.bodyCut || req.body.size() > kMaxBody) return false;
  return jsonx::unmarshal(req.body, target).has_value();
}

// status true with message when st holds no error, else status false with the error's text.
void reply(net::Response& res, const Status& st, std::string_view message);
// status false, "ข้อมูลไม่ถูกต้อง".
void replyBadBody(net::Response& res);

// This computer's IPv4 addresses for people to type into an analyser: no loopback, no link-local
// (169.254.0.0/16), in the system's order; empty when they cannot be listed.
std::vector<std::string> localIPs();

// One unsettled result, as the console lists problems.
struct Problem {
  std::string time;  // receipt, local "YYYY-MM-DD HH:MM"
  std::string device;
  std::string barcode;
  std::string testCode;
  std::string value;
  std::string state;  // "unmatched" or "conflict"
  std::string detail;
};
constexpr auto jsonFields(jsonx::Tag<Problem>) {
  using T = Problem;
  using jsonx::field;
  return jsonx::fields(field("time", &T::time), field("device", &T::device), field("barcode", &T::barcode),
                       field("test_code", &T::testCode), field("value", &T::value), field("state", &T::state),
                       field("detail", &T::detail));
}

// The bridge as the console shows it.
struct UiStatus {
  bool running = false;                         // workers are up
  std::string version;                          // the program's
  std::string lastOK;                           // last good upload, local "YYYY-MM-DD HH:MM:SS"; "" for none
  std::string lastError;                        // the last error for people; "" for none
  int pending = 0, done = 0, failed = 0;        // spool files per folder
  std::map<std::string, std::string> lastSeen;  // device id → local "YYYY-MM-DD HH:MM:SS"
  std::vector<Problem> problems;                // at most kMaxProblems
};
constexpr auto jsonFields(jsonx::Tag<UiStatus>) {
  using T = UiStatus;
  using jsonx::field;
  return jsonx::fields(field("running", &T::running), field("version", &T::version), field("last_ok", &T::lastOK),
                       field("last_error", &T::lastError), field("pending", &T::pending), field("done", &T::done),
                       field("failed", &T::failed), field("last_seen", &T::lastSeen),
                       field("problems", &T::problems));
}

inline constexpr size_t kMaxProblems = 200;

// running, version, last_ok, last_error and last_seen of a snapshot; now decides how the last
// error's time is written.
UiStatus liveStatus(const BridgeStatus& snapshot, SysTime now);
// Unsettled results of the newest spool files: failed/ (newest 50 files: unmatched and conflict),
// then pending/ (newest 50: the same), then done/ (newest 100: conflict); the last kMaxProblems of
// them. A folder or file that cannot be read gives none.
std::vector<Problem> spoolProblems(const Spool& sp);
// The whole status: the bridge's snapshot, then the spool's counts and problems (read after the
// snapshot, so the parts may disagree by a file moved meanwhile).
UiStatus uiStatus(const Bridge& bridge);

}  // namespace orva::bridge::console
