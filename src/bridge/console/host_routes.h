// The console routes of the service host: the card reader's state, the program's update
// information, the live port switch, the automatic-update switch and a manual update check. They
// only pass the service host's hooks on to the page; a hook the host did not lend (a bridge without
// a service around it) gets the route's own "cannot from this page" answer.
//
// Thread-safety: stateless; every handler may run on any thread at once (the hooks guard their own
// state).
#pragma once

#include "bridge/console/frame.h"

namespace orva::bridge::console {

class Console;

class HostRoutes {
 public:
  explicit HostRoutes(Console& console);

  // card, update, card/port, card/auto-update and card/check-update.
  void registerRoutes(Routes& routes);

  void card(const net::Request& req, net::Response& res) const;
  // query refresh=1 fetches the release manifest now.
  void update(const net::Request& req, net::Response& res) const;
  void setPort(const net::Request& req, net::Response& res) const;
  void setAutoUpdate(const net::Request& req, net::Response& res) const;
  void checkUpdate(const net::Request& req, net::Response& res) const;

 private:
  Console& console_;
};

}  // namespace orva::bridge::console
