// The frame's own routes: the page, fonts, logo and icon, and the state, config and test calls.
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/links/folder.h"
#include "embedded/console_fonts.h"
#include "embedded/console_page.h"

namespace orva::bridge::console {
namespace {

// Serves both as the registered path and as the length to strip from a request, so the two cannot
// drift apart.
constexpr std::string_view kFontsPrefix = "/bridge/fonts/";
constexpr std::string_view kPageCSP = "default-src 'self' 'unsafe-inline'; img-src 'self' data:";
constexpr auto kTestLoginTimeout = std::chrono::seconds(20);

// The settings as the page sees them: everything but the private key itself, which only ever
// travels from the page to the service.
struct UiConfig : Config {
  bool hasPrivateKey = false;
  std::string privateKeyHint;
};
constexpr auto jsonFields(jsonx::Tag<UiConfig>) {
  // Config's fields come first and the two extra ones follow in the same flat JSON object, so the
  // page reads them as ordinary settings.
  return std::tuple_cat(jsonFields(jsonx::Tag<Config>{}),
                        jsonx::fields(jsonx::field("has_private_key", &UiConfig::hasPrivateKey),
                                      jsonx::field("private_key_hint", &UiConfig::privateKeyHint)));
}

UiConfig uiConfig(Config cfg) {
  UiConfig ui;
  ui.hasPrivateKey = !cfg.privateKey.empty();
  // The hint must be taken before the next line clears the key, and the key must be cleared before
  // cfg is moved into ui, or it would be sent to the page.
  ui.privateKeyHint = keyHint(cfg.privateKey);
  cfg.privateKey.clear();
  // Assigns only the Config part; the two members set above stay as they are.
  static_cast<Config&>(ui) = std::move(cfg);
  return ui;
}

struct StateAnswer {
  UiConfig config;
  UiStatus status;
  std::string defaultFolder;
  std::vector<std::string> localIPs;
};
constexpr auto jsonFields(jsonx::Tag<StateAnswer>) {
  using T = StateAnswer;
  using jsonx::field;
  return jsonx::fields(field("config", &T::config), field("status", &T::status),
                       field("default_folder", &T::defaultFolder), field("local_ips", &T::localIPs));
}

// Serves bytes with their type and how long a browser may keep them.
void writeAsset(net::Response& res, std::string_view bytes, std::string_view type, std::string_view cache) {
  res.setHeader("Content-Type", std::string(type));
  // Replaces the no-store that guard has already set.
  res.setHeader("Cache-Control", std::string(cache));
  res.body.assign(bytes);
}

}  // namespace

void Console::registerFrame(Routes& routes) {
  routes.add("/bridge", Access::read, [](const net::Request&, net::Response& res) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.setHeader("Content-Security-Policy", std::string(kPageCSP));
    res.body.assign(embedded::consolePage().find("index.html").value_or(""));
  });

  routes.add(std::string(kFontsPrefix), Access::read, [](const net::Request& req, net::Response& res) {
    std::string_view rest = req.path;
    // The min keeps remove_prefix within the path, since removing more than its size is undefined.
    // "/bridge/fonts/a.woff2" leaves "a.woff2", which is looked up as "fonts/a.woff2".
    rest.remove_prefix(std::min(rest.size(), kFontsPrefix.size()));
    auto font = embedded::consoleFonts().find("fonts/" + std::string(rest));
    if (!font) return net::writePlainText(res, 404, "404 page not found");
    // The browser may keep a font for a year (31536000 seconds) without asking again, so a changed
    // font needs a new name to be seen.
    writeAsset(res, *font, "font/woff2", "max-age=31536000, immutable");
  });

  // The member pointer lets one factory serve both images. The bytes are read from the options on
  // each request, and type is kept as a view, so callers must pass text that lives as long as the
  // route, such as a literal.
  auto image = [this](std::string Options::*member, std::string_view type) {
    return [this, member, type](const net::Request&, net::Response& res) {
      const std::string& bytes = bridge_.options().*member;
      if (bytes.empty()) return net::notFound(res);
      writeAsset(res, bytes, type, "max-age=3600");
    };
  };
  routes.add("/bridge/logo.png", Access::read, image(&Options::logo, "image/png"));
  routes.add("/bridge/favicon.ico", Access::read, image(&Options::icon, "image/x-icon"));

  routes.api("state", Access::read, [this](const net::Request&, net::Response& res) {
    // Settings and status are read one after the other, so a change landing between the two reads
    // can show in one and not the other.
    writeJSON(res, StateAnswer{.config = uiConfig(bridge_.config()),
                               .status = uiStatus(bridge_),
                               .defaultFolder = defaultFolderBase(),
                               .localIPs = localIPs()});
  });

  // Replaces the whole configuration; members missing from the body are cleared, except the
  // private key, which a page that never saw it cannot send back.
  routes.api("config", Access::write, [this](const net::Request& req, net::Response& res) {
    Config next;
    if (!readJSON(req, next)) return replyBadBody(res);
    next.publicKey = cleanKey(next.publicKey);
    // Cleaned before the emptiness test in the change below, so a key that cleaning leaves empty
    // counts as not sent and the stored one is kept.
    next.privateKey = cleanKey(next.privateKey);
    next.oauthBearer = std::string(trimSpace(next.oauthBearer));
    // Tells a rejected configuration from a failed store: validation text reaches the page
    // unchanged, while a store error gets the "not saved" prefix further down.
    bool invalid = false;
    Status st = changeSettings(
        [&](Config& cfg) -> Status {
          // Filled in under the settings lock, from the settings running at that moment, so a key
          // stored by another change just before is not overwritten with an older one. It also has
          // to precede validate, which must see the configuration as it will be stored.
          if (next.privateKey.empty()) next.privateKey = cfg.privateKey;
          if (auto valid = next.validate(); !valid) {
            invalid = true;
            return valid;
          }
          cfg = std::move(next);
          return {};
        },
        Effect::restart);
    if (!st && !invalid) st = fail("บันทึกไม่สำเร็จ: " + st.error().message());
    reply(res, st, "บันทึกแล้ว");
  });

  routes.api("test", Access::write, [this](const net::Request& req, net::Response& res) {
    // Derived from the request's context and limited to 20 seconds, so a cloud that does not
    // answer cannot hold the request open indefinitely. Nothing from the body reaches the test: it
    // uses the bridge's own client, not values typed into the page.
    ContextPtr ctx = Context::withTimeout(req.context, kTestLoginTimeout);
    reply(res, bridge_.api().testLogin(ctx), "เชื่อมต่อ Tavo API สำเร็จ");
  });
}

}  // namespace orva::bridge::console
