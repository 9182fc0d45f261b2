// The systemd implementation of ServiceManager. Paths are parameters so tests can aim it at a
// temporary unit folder and a stand-in systemctl.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace orva::platform {

struct SystemdSettings {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  std::string executable;  // the program the unit starts
  std::chrono::milliseconds stopPoll{50};
  std::chrono::milliseconds stopTimeout{std::chrono::minutes(2)};
};

// The unit file text for the identity: starts at boot, restarts the program whenever it exits,
// runs as root, and points ProgramData at /var/lib so the settings live in /var/lib/ORVA/<name>.
std::string systemdUnitText(const ServiceIdentity& identity, const std::string& executable);

std::unique_ptr<ServiceManager> newSystemdManager(ServiceIdentity identity, SystemdSettings settings);

}  // namespace orva::platform
