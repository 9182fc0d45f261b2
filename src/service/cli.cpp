/*
 * Matches the first argument against the command words and returns an exit code with the text to
 * print. The service words share serviceCommand, which calls the given member of the manager; port
 * and open work on the saved port setting instead. An unknown word gives no result, just as no
 * arguments do.
 */
#include "service/cli.h"

#include "appconfig/appconfig.h"
#include "service/build_info.h"

namespace orva::service {
namespace {

CommandResult serviceCommand(Status (platform::ServiceManager::*action)(), platform::ServiceManager& manager,
                             const char* success, const char* failure) {
  // failure is the bare verb: "stop" gives "Failed to stop service: ..." and exit code 1.
  if (auto st = (manager.*action)(); !st) return {1, fmt::format("Failed to {} service: {}\n", failure, st.error())};
  return {0, fmt::format("{}\n", success)};
}

}  // namespace

std::optional<CommandResult> runCommand(const std::vector<std::string>& args, platform::ServiceManager& manager,
                                        const BrowserOpener& openBrowser) {
  if (args.empty()) return std::nullopt;
  const std::string& word = args[0];
  using M = platform::ServiceManager;
  if (word == "install") return serviceCommand(&M::install, manager, "Service installed successfully", "install");
  if (word == "uninstall") {
    return serviceCommand(&M::uninstall, manager, "Service uninstalled successfully", "uninstall");
  }
  if (word == "start") return serviceCommand(&M::start, manager, "Service started successfully", "start");
  if (word == "stop") return serviceCommand(&M::stop, manager, "Service stopped successfully", "stop");
  if (word == "restart") return serviceCommand(&M::restart, manager, "Service restarted successfully", "restart");
  // These words act on the installed service's settings, wherever this command was started from.
  if (word == "port" || word == "open") appconfig::useInstalledServiceFolder();
  if (word == "port") {
    if (args.size() < 2) return CommandResult{0, fmt::format("{}\n", appconfig::load())};
    auto port = appconfig::parsePort(args[1]);
    // A text that is no valid port becomes a failed Status, so it leaves by the same path as a
    // failed save, and *port is read only when there is one.
    Status saved = port ? appconfig::save(*port) : Status(std::unexpected(port.error()));
    if (!saved) return CommandResult{1, fmt::format("Failed to set port: {}\n", saved.error())};
    return CommandResult{0, fmt::format("Port set to {} (restart the service to apply)\n", *port)};
  }
  if (word == "open") {
    std::string url = fmt::format("http://localhost:{}/bridge", appconfig::load());
    // The message repeats the address so that the user can open it by hand.
    if (!openBrowser(url)) return CommandResult{1, fmt::format("เปิดเบราว์เซอร์ไม่ได้ — เปิดเองที่ {}\n", url)};
    return CommandResult{0, ""};
  }
  if (word == "version") return CommandResult{0, fmt::format("{}\n", build::kVersion)};
  return std::nullopt;
}

}  // namespace orva::service
