/*
 * Answers five console requests by calling the optional hooks that Console hands out and writing
 * their results as JSON. Each handler asks the console for the hooks again and tests a hook for
 * presence before calling it. The two read handlers answer with whatever is there and leave the
 * rest out, while the three write handlers refuse with a fixed text when their hook is missing.
 * The small structs are the JSON bodies and answers, and the jsonFields overload beside each one
 * sets its key names.
 */
#include "bridge/console/host_routes.h"

#include <optional>

#include "bridge/bridge.h"
#include "bridge/console/console.h"

namespace orva::bridge::console {
namespace {

// available says that the cardStatus hook exists, not that a reader is working. An optional stays
// unset when its hook is missing, and omitEmpty then drops the key, so the page sees no "port" at
// all rather than port 0.
struct CardAnswer {
  bool available = false;
  std::string version;
  std::optional<CardStatus> card;
  std::optional<int> port;
  std::optional<UpdateStatus> update;
};
constexpr auto jsonFields(jsonx::Tag<CardAnswer>) {
  return jsonx::fields(jsonx::field("available", &CardAnswer::available),
                       jsonx::field("version", &CardAnswer::version),
                       jsonx::field("card", &CardAnswer::card, jsonx::omitEmpty),
                       jsonx::field("port", &CardAnswer::port, jsonx::omitEmpty),
                       jsonx::field("update", &CardAnswer::update, jsonx::omitEmpty));
}

// available false with the version, or available true with the information.
struct UpdateAnswer {
  bool available = false;
  std::optional<std::string> version;
  std::optional<UpdateInfo> info;
};
constexpr auto jsonFields(jsonx::Tag<UpdateAnswer>) {
  return jsonx::fields(jsonx::field("available", &UpdateAnswer::available),
                       jsonx::field("version", &UpdateAnswer::version, jsonx::omitEmpty),
                       jsonx::field("info", &UpdateAnswer::info, jsonx::omitEmpty));
}

struct PortBody {
  int port = 0;
};
constexpr auto jsonFields(jsonx::Tag<PortBody>) { return jsonx::fields(jsonx::field("port", &PortBody::port)); }

// Sent only once the hook has accepted the port; failures leave through refuse or reply instead.
struct PortAnswer {
  bool status = true;
  std::string message;
  int port = 0;
};
constexpr auto jsonFields(jsonx::Tag<PortAnswer>) {
  return jsonx::fields(jsonx::field("status", &PortAnswer::status), jsonx::field("message", &PortAnswer::message),
                       jsonx::field("port", &PortAnswer::port));
}

struct AutoUpdateBody {
  bool autoUpdate = false;
};
constexpr auto jsonFields(jsonx::Tag<AutoUpdateBody>) {
  return jsonx::fields(jsonx::field("auto", &AutoUpdateBody::autoUpdate));
}

void refuse(net::Response& res, std::string_view text) { writeJSON(res, Answer{false, std::string(text)}); }

}  // namespace

HostRoutes::HostRoutes(Console& console) : console_(console) {}

void HostRoutes::registerRoutes(Routes& routes) {
  // The lambdas keep this, so the object must live as long as the routes can be called.
  routes.api("card", Access::read, [this](const net::Request& req, net::Response& res) { card(req, res); });
  routes.api("update", Access::read, [this](const net::Request& req, net::Response& res) { update(req, res); });
  routes.api("card/port", Access::write, [this](const net::Request& req, net::Response& res) { setPort(req, res); });
  routes.api("card/auto-update", Access::write,
             [this](const net::Request& req, net::Response& res) { setAutoUpdate(req, res); });
  routes.api("card/check-update", Access::write,
             [this](const net::Request& req, net::Response& res) { checkUpdate(req, res); });
}

void HostRoutes::card(const net::Request&, net::Response& res) const {
  const Hooks& hooks = console_.hooks();
  CardAnswer answer;
  answer.available = static_cast<bool>(hooks.cardStatus);
  answer.version = console_.bridge().options().version;
  if (hooks.cardStatus) answer.card = hooks.cardStatus();
  if (hooks.port) answer.port = hooks.port();
  if (hooks.updateStatus) answer.update = hooks.updateStatus();
  writeJSON(res, answer);
}

void HostRoutes::update(const net::Request& req, net::Response& res) const {
  const Hooks& hooks = console_.hooks();
  UpdateAnswer answer;
  if (!hooks.updateInfo) {
    answer.version = console_.bridge().options().version;
  } else {
    answer.available = true;
    // Only the exact text "1" asks for a refresh; refresh=true, for example, passes false.
    answer.info = hooks.updateInfo(req.queryValue("refresh") == "1");
  }
  writeJSON(res, answer);
}

void HostRoutes::setPort(const net::Request& req, net::Response& res) const {
  const Hooks& hooks = console_.hooks();
  PortBody body;
  // The hook is tested first, so without one the body is not read at all. An unreadable body gets
  // the same text as a missing hook.
  if (!hooks.setPort || !readJSON(req, body)) return refuse(res, "เปลี่ยนพอร์ตจากหน้านี้ไม่ได้");
  if (auto st = hooks.setPort(body.port); !st) return reply(res, st, "");
  // Echoes the number from the request; the port hook is not asked again.
  writeJSON(res, PortAnswer{true, "เปลี่ยนพอร์ตแล้ว", body.port});
}

void HostRoutes::setAutoUpdate(const net::Request& req, net::Response& res) const {
  const Hooks& hooks = console_.hooks();
  AutoUpdateBody body;
  if (!hooks.setAutoUpdate || !readJSON(req, body)) return refuse(res, "ตั้งค่านี้จากหน้านี้ไม่ได้");
  reply(res, hooks.setAutoUpdate(body.autoUpdate), "บันทึกแล้ว");
}

void HostRoutes::checkUpdate(const net::Request&, net::Response& res) const {
  const Hooks& hooks = console_.hooks();
  if (!hooks.checkUpdate) return refuse(res, "ตรวจหาอัปเดตจากหน้านี้ไม่ได้");
  // status is true whenever the hook could be called; what the check found is only in the text it
  // returned.
  writeJSON(res, Answer{true, hooks.checkUpdate()});
}

}  // namespace orva::bridge::console
