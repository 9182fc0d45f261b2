#include "platform/firewall.h"

#include "base/text.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"

namespace orva::platform {

Status syncFirewall(const std::vector<int>& ports) {
  const std::string netsh = netshPath(win::env("SystemRoot"));
  const auto commands = netshCommands(ports);
  // The delete's outcome does not matter: there may be no rule yet.
  (void)runAndWait(netsh, commands.front());
  if (commands.size() < 2) return {};
  auto added = runAndWait(netsh, commands[1]);
  if (!added) return fail(added.error());
  if (added->exitCode != 0) {
    // netsh says why on its standard output, in the console's code page.
    const std::string text(trimSpace(win::fromConsole(added->output)));
    if (text.empty()) return fail(fmt::format("netsh exited with status {}", added->exitCode));
    return fail(text);
  }
  return {};
}

}  // namespace orva::platform
