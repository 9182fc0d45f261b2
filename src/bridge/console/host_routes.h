// The card reader, the HTTP port switch and the updater, passed on from the service host's hooks.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "bridge/console/frame.h"

namespace orva::bridge::console {

class Console;

class HostRoutes {
 public:
  explicit HostRoutes(Console& console);

  void registerRoutes(Routes& routes);

 private:
  Console& console_;
};

}  // namespace orva::bridge::console
