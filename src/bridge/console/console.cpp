/*
 * Builds the console's parts around one Console, registers their routes on the shared router, and
 * funnels settings access through one mutex. changeSettings works on a copy: it edits, stores,
 * then hands the copy to the bridge, so the running settings change only after the file does.
 * withSettings takes the same mutex and therefore waits for a change in progress. Both hold it
 * while the callback runs, so a callback must call neither of them.
 */
#include "bridge/console/console.h"

#include "bridge/bridge.h"
#include "bridge/console/account.h"
#include "bridge/console/host_routes.h"
#include "bridge/console/mapping.h"
#include "bridge/console/views.h"
#include "base/log.h"
#include "platform/access.h"

namespace orva::bridge::console {

Console::Console(Bridge& bridge)
    : bridge_(bridge),
      views_(std::make_unique<Views>(*this)),
      mapping_(std::make_unique<Mapping>(*this)),
      account_(std::make_unique<Account>(*this)),
      hostRoutes_(std::make_unique<HostRoutes>(*this)) {}

// Defaulted here because the unique_ptr members need the complete part types, which the header
// only declares.
Console::~Console() = default;

const Hooks& Console::hooks() const { return bridge_.options().hooks; }

void Console::registerHTTP(net::Router& router) {
  Routes routes(router);
  registerFrame(routes);
  views_->registerRoutes(routes);
  mapping_->registerRoutes(routes);
  account_->registerRoutes(routes);
  hostRoutes_->registerRoutes(routes);
}

Status Console::changeSettings(const std::function<Status(Config&)>& change, Effect effect) {
  MutexLock lock(settingsMu_);
  Config cfg = bridge_.config();
  if (auto st = change(cfg); !st) return st;
  platform::Fs* fs = bridge_.options().settingsFs;
  if (auto st = saveConfigWith(bridge_.options().configPath, cfg, platform::restrictAccess,
                               fs ? *fs : platform::Fs::system());
      !st) {
    if (!st.error().is(ErrorKind::not_durable)) return st;
    // bridge.json already holds the change, only not yet flushed: run what it says, so the file and
    // the running settings never disagree.
    logPrintf("Bridge settings are saved but may not survive a power cut: {}", st.error().message());
  }
  // Reached only once bridge.json holds cfg, which is moved away by either branch.
  if (effect == Effect::restart) {
    bridge_.apply(std::move(cfg));
  } else {
    bridge_.adoptInPlace(std::move(cfg));
  }
  return {};
}

void Console::withSettings(const std::function<void(const Config&)>& use) {
  MutexLock lock(settingsMu_);
  use(bridge_.config());
}

}  // namespace orva::bridge::console
