// The clinic's account keys with the login test and key repair, the signer settings and the X-ray
// worklist settings with its live view.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "bridge/console/frame.h"

namespace orva::bridge::console {

class Console;

class Account {
 public:
  explicit Account(Console& console);

  void registerRoutes(Routes& routes);

 private:
  Console& console_;
};

}  // namespace orva::bridge::console
