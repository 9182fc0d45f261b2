#include "bridge/console/mapping.h"

#include "bridge/console/console.h"

namespace orva::bridge::console {

Mapping::Mapping(Console& console) : console_(console) {}

void Mapping::registerRoutes(Routes& routes) {
  (void)routes;
  (void)console_;
}

void Mapping::forgetCatalog() {}

}  // namespace orva::bridge::console
