#include "bridge/console/host_routes.h"

#include "bridge/console/console.h"

namespace orva::bridge::console {

HostRoutes::HostRoutes(Console& console) : console_(console) {}

void HostRoutes::registerRoutes(Routes& routes) {
  (void)routes;
  (void)console_;
}

}  // namespace orva::bridge::console
