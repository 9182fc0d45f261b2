// The local web console's server side: registers the console's routes on the service's route
// table and owns what they share: the bridge they read and command (and, through its options, the
// service host's hooks, logo and icon), and the one lock that makes every settings change from the console a single read-change-store-apply step.
// Each group of routes lives in its own part with its own state:
//   frame_routes.cpp  the page, fonts, logo, icon, state, config and test;
//   views.h           overview, results, orders and devices (reads the spool and the order log);
//   mapping.h         code mapping, the item catalogue and device editing;
//   account.h         account keys, signers and X-ray settings;
//   host_routes.h     the card reader, the HTTP port and the updater, through the host's hooks.
//
// Thread-safety: handlers run concurrently on the HTTP server's tasks; every public method may be
// called from any thread. The console never takes a lock of the bridge: it reads snapshots and
// issues commands.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "bridge/config.h"
#include "bridge/console/frame.h"
#include "bridge/hooks.h"
#include "net/http.h"

namespace orva::bridge {
class Bridge;
}

namespace orva::bridge::console {

class Views;
class Mapping;
class Account;
class HostRoutes;

// How new settings reach the running bridge.
enum class Effect {
  restart,  // apply: every worker restarts under them
  inPlace,  // code map and signer edits: they become the running settings without a restart
};

class Console {
 public:
  explicit Console(Bridge& bridge);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Registers every console route, each behind the guard. The console must outlive the router's use.
  void registerHTTP(net::Router& router);

  // One settings change from the console: reads the running settings, lets change edit them (an
  // error stores nothing and is returned as it is), stores them in bridge.json (the store's error is
  // returned as it is, except that a file in place whose folder could not be flushed still runs: it
  // is logged) and makes them running by effect. One change at a time.
  Status changeSettings(const std::function<Status(Config&)>& change, Effect effect) EXCLUDES(settingsMu_);
  // Calls use with the running settings while no change is under way, for work that must not
  // interleave with one (handing the cloud client its stored keys back after trial keys).
  void withSettings(const std::function<void(const Config&)>& use) EXCLUDES(settingsMu_);

  Bridge& bridge() const { return bridge_; }
  // The service host's hooks (Options.hooks of the bridge).
  const Hooks& hooks() const;
  Views& views() const { return *views_; }
  Mapping& mapping() const { return *mapping_; }

 private:
  // The page, fonts, logo, icon, state, config and test (frame_routes.cpp).
  void registerFrame(Routes& routes);

  Bridge& bridge_;
  Mutex settingsMu_;  // held across one read-change-store-apply

  // The parts; constant after construction.
  std::unique_ptr<Views> views_;
  std::unique_ptr<Mapping> mapping_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<HostRoutes> hostRoutes_;
};

}  // namespace orva::bridge::console
