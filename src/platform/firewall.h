// The inbound firewall rule that lets analysers reach the bridge's listening ports: one named rule
// in Windows Firewall, driven through netsh.exe. The argument lists are built here for every build
// so they can be tested anywhere; only the Windows build runs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::platform {

// Makes the rule cover exactly these TCP ports (none: the rule is removed). Linux leaves its
// firewall to the administrator, so there it changes nothing.
Status syncFirewall(const std::vector<int>& ports);

// The netsh.exe argument lists, run in order: always the delete of the rule (its outcome does not
// matter), then, when there are ports, the add of the rule for them.
std::vector<std::vector<std::string>> netshCommands(const std::vector<int>& ports);

// netsh.exe in the System32 folder of the Windows folder (systemRoot, "C:\Windows" when empty).
std::string netshPath(std::string_view systemRoot);

}  // namespace orva::platform
