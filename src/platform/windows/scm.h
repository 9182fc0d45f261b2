// The Service Control Manager implementation of ServiceManager. The executable and the stop wait
// are parameters so tests can install a service of their own under a test name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/service_manager.h"

namespace orva::platform {

struct ScmSettings {
  std::string executable;  // the program the service runs (UTF-8 path)
  std::chrono::milliseconds stopPoll{50};
  std::chrono::milliseconds stopTimeout{std::chrono::minutes(2)};
};

// install creates the service (own process, local system account, started at boot, no arguments
// or dependencies) and registers an event-log source of the same name; uninstall removes both.
std::unique_ptr<ServiceManager> newScmManager(ServiceIdentity identity, ScmSettings settings);

}  // namespace orva::platform
