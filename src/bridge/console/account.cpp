#include "bridge/console/account.h"

#include "bridge/console/console.h"

namespace orva::bridge::console {

Account::Account(Console& console) : console_(console) {}

void Account::registerRoutes(Routes& routes) {
  (void)routes;
  (void)console_;
}

}  // namespace orva::bridge::console
