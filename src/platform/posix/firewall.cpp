/*
 * Leaves the firewall alone and reports success for any list.
 */
#include "platform/firewall.h"

namespace orva::platform {

Status syncFirewall(const std::vector<int>&) { return {}; }

}  // namespace orva::platform
