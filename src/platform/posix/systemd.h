// The systemd implementation of ServiceManager. Paths are parameters so tests can aim it at a
// temporary unit folder and a stand-in systemctl.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
// runs as root, and points ProgramData at kServiceProgramData (/var/lib) so the settings live in
// /var/lib/ORVA/<name>.
std::string systemdUnitText(const ServiceIdentity& identity, const std::string& executable);

std::unique_ptr<ServiceManager> newSystemdManager(ServiceIdentity identity, SystemdSettings settings);

// What systemd leaves in a process's environment. Every process of a unit has INVOCATION_ID,
// including a shell started inside a service (a CI runner, a user's terminal in a user service)
// and what that shell runs; SYSTEMD_EXEC_PID (systemd 248 and later) names the one process the
// manager itself started.
struct SystemdEnvironment {
  std::string invocationId;
  std::string execPid;
};
// True only for the process systemd started for its unit: INVOCATION_ID is set and our pid is
// SYSTEMD_EXEC_PID or, where systemd does not set that, the unit's MainPID (asked of unitMainPid;
// none counts as started by hand).
bool startedBySystemd(const SystemdEnvironment& env, int selfPid, const std::function<std::optional<int>()>& unitMainPid);
// The MainPID of the system unit this process belongs to (its cgroup), asked of systemctl.
std::optional<int> systemUnitMainPid(const std::string& systemctl);

}  // namespace orva::platform
