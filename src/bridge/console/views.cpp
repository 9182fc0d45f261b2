#include "bridge/console/views.h"

#include "bridge/console/console.h"

namespace orva::bridge::console {

Views::Views(Console& console) : console_(console) {}

void Views::registerRoutes(Routes& routes) {
  (void)routes;
  (void)console_;
}

std::vector<ResultRow> Views::spoolRows(SysTime from, SysTime to, const Config& cfg) {
  (void)from;
  (void)to;
  (void)cfg;
  return {};
}

}  // namespace orva::bridge::console
