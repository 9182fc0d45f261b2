// The command words of the service program: manage the service and the port setting, then exit.
// port and open act on the installed service's settings folder even when this process has no
// ProgramData (appconfig::useInstalledServiceFolder).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace orva::service {

struct CommandResult {
  int exitCode = 0;
  std::string output;  // what goes to standard output
};

using BrowserOpener = std::function<Status(const std::string& url)>;

// Runs the command named by args[0]; none when args is empty or names no command (the caller then
// runs the service).
std::optional<CommandResult> runCommand(const std::vector<std::string>& args, platform::ServiceManager& manager,
                                        const BrowserOpener& openBrowser);

}  // namespace orva::service
