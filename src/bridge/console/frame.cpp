/*
 * Guards the console's routes and turns bridge and spool data into the values the page receives.
 * Routes::api adds the path prefix and passes on to Routes::add, which wraps the handler in guard,
 * so a handler runs only after localRequest and the method checks have passed. Handlers then
 * answer through reply or replyBadBody. For the status, uiStatus fills the live part from a bridge
 * snapshot first and then adds counts and problems read from the spool.
 */
#include "bridge/console/frame.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/spool.h"
#include "bridge/supervisor.h"
#include "net/tcp.h"

namespace orva::bridge::console {
namespace {

constexpr std::string_view kNotLocal = "เปิดหน้านี้ได้จากเครื่องที่ติดตั้งโปรแกรมเท่านั้น (http://localhost)";

}  // namespace

bool localRequest(const net::Request& req) {
  if (!net::isLoopback(req.remoteAddr)) return false;
  // The name the browser asked for: a name that merely resolves to this computer (DNS rebinding)
  // is somebody else's page.
  std::string header = req.header("Host");
  auto hostPort = net::splitHostPort(header);
  // A Host without a port does not split and is used whole. The view points into hostPort or
  // header, so both must outlive it. Trimming brackets makes "[::1]" compare as "::1".
  std::string_view host = hostPort ? std::string_view(hostPort->first) : std::string_view(header);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string name = toLowerASCII(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

bool sameOrigin(const net::Request& req) {
  std::string origin = req.header("Origin");
  if (origin.empty() || origin != "http://" + req.header("Host")) return false;
  // A prefix test, so "application/json; charset=utf-8" passes. An HTML form cannot send this
  // type, and a cross-origin script needs a preflight for it.
  return req.header("Content-Type").starts_with("application/json");
}

net::Handler guard(Access access, net::Handler handler) {
  return [access, handler = std::move(handler)](const net::Request& req, net::Response& res) {
    // Set before the checks so that refusals carry these headers as well. A handler whose answer
    // may be cached sets its own Cache-Control later.
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Cache-Control", "no-store");
    if (!localRequest(req)) return net::writePlainText(res, 403, kNotLocal);
    if (access == Access::write) {
      // A wrong method on a write route gets this 403 too; only read routes answer 405.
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
  // A failed change still goes out as HTTP 200, so the page must look at the status member, not at
  // the HTTP code.
  writeJSON(res, st ? Answer{true, std::string(message)} : Answer{false, st.error().message()});
}

void replyBadBody(net::Response& res) {
  writeJSON(res, Answer{false, std::string(kBadBody)});
}

std::vector<std::string> localIPs() { return net::localIPv4Addresses(); }

UiStatus liveStatus(const BridgeStatus& snapshot, SysTime now) {
  UiStatus st;
  st.running = snapshot.running;
  st.version = snapshot.version;
  if (snapshot.lastOK) st.lastOK = localDateTime(*snapshot.lastOK);
  st.lastError = snapshot.lastErrorText(now);
  for (const auto& [device, at] : snapshot.lastSeen) st.lastSeen[device] = localDateTime(at);
  return st;
}

std::vector<Problem> spoolProblems(const Spool& sp) {
  struct Source {
    std::string_view folder;
    int newest;
    std::initializer_list<std::string_view> states;
  };
  const Source sources[] = {
      {kFailed, 50, {kStateUnmatched, kStateConflict}},
      {kPending, 50, {kStateUnmatched, kStateConflict}},
      {kDone, 100, {kStateConflict}},
  };
  std::vector<Problem> out;
  for (const Source& src : sources) {
    for (const SpoolItem& item : sp.list(src.folder, src.newest)) {
      const ResultBatch& b = item.batch;
      // results and states are matched by index; a result with no state is left out, while one
      // with no detail is listed with an empty detail.
      for (size_t i = 0; i < b.results.size() && i < item.states.size(); ++i) {
        if (std::find(src.states.begin(), src.states.end(), item.states[i]) == src.states.end()) continue;
        const LabResult& r = b.results[i];
        out.push_back(Problem{.time = localDateTimeMinutes(b.receivedAt.at),
                              .device = b.deviceID,
                              .barcode = r.barcode,
                              .testCode = r.testCode,
                              .value = r.value,
                              .state = item.states[i],
                              .detail = i < item.details.size() ? item.details[i] : std::string()});
      }
    }
  }
  // Drops from the front, so entries of the first folder go first: 120 from failed, 60 from
  // pending and 50 from done make 230, and the 30 removed are all from failed.
  if (out.size() > kMaxProblems) out.erase(out.begin(), out.end() - kMaxProblems);
  return out;
}

UiStatus uiStatus(const Bridge& bridge) {
  UiStatus st = liveStatus(bridge.status(), bridge.clock().now());
  const Spool& sp = bridge.resultSpool();
  st.pending = sp.count(kPending);
  st.done = sp.count(kDone);
  st.failed = sp.count(kFailed);
  st.problems = spoolProblems(sp);
  return st;
}

}  // namespace orva::bridge::console
