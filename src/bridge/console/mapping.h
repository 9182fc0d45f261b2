// Code mapping from either side (the codes a device sent, or the clinic's item catalogue), and
// adding, changing and deleting devices and checking a listening port.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "bridge/console/frame.h"

namespace orva::bridge::console {

class Console;

class Mapping {
 public:
  explicit Mapping(Console& console);

  void registerRoutes(Routes& routes);

  // Forgets the cached item catalogue (the account changed).
  void forgetCatalog();

 private:
  Console& console_;
};

}  // namespace orva::bridge::console
