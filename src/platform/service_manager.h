// The operating system's service manager behind one interface: install, remove, start, stop and query
// the background service, run this process as that service, and its log. Linux uses systemd; a
// Windows build fills the same interface with the Service Control Manager.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace orva::platform {

struct ServiceIdentity {
  std::string name;         // e.g. RUDORuduReader: unit name, event-log source
  std::string displayName;  // shown by the service manager
  std::string description;
};

enum class ServiceState { notInstalled, stopped, starting, running, stopping, unknown };

// What the service manager drives: the program object of the service.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Begins the service's work in the background and returns at once.
  virtual void start() = 0;
  // Ends the service's work; returns once it has stopped.
  virtual Status stop() = 0;
};

// Where the service writes what the operator must see: the system log under the service manager,
// the console when run by hand. Safe to call from any thread.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual void error(std::string_view text) = 0;
  virtual void info(std::string_view text) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status install() = 0;
  virtual Status uninstall() = 0;
  // Asks the manager to start the service; does not wait for it to run.
  virtual Status start() = 0;
  // Asks the manager to stop the service and waits until it reports stopped.
  virtual Status stop() = 0;
  virtual Status restart() = 0;
  virtual Result<ServiceState> state() = 0;
};

// The ProgramData the service manager gives the installed service: its settings folder lies under
// it. Linux sets it in the unit; Windows sets ProgramData for every process, so nothing is given.
#if defined(_WIN32)
inline constexpr char kServiceProgramData[] = "";
#else
inline constexpr char kServiceProgramData[] = "/var/lib";
#endif

// True when this process was started by hand rather than by the service manager: anything but the
// very process the manager started for the service, even when it inherited the service's environment.
bool runsInteractively();

// Runs the program as the service (or interactively): Start, wait for a stop or shutdown request
// (Ctrl+C when interactive), Stop. Returns the error of Stop.
Status runService(ServiceProgram& program);

std::unique_ptr<ServiceLogger> newServiceLogger(const ServiceIdentity& identity, bool interactive);
// The process log on standard error: the service logger of a run by hand on every system.
std::unique_ptr<ServiceLogger> newConsoleLogger();

// The manager of this platform for the identity, with the running program as the service's executable.
Result<std::unique_ptr<ServiceManager>> newServiceManager(const ServiceIdentity& identity);

}  // namespace orva::platform
