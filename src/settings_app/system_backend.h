// The settings window's Backend on the real system: config.json through appconfig, the port probes
// over loopback TCP, and the platform's service manager for the state and the restart.
#pragma once

#include "platform/service_manager.h"
#include "settings_app/presenter.h"

namespace orva::settings {

class SystemBackend : public Backend {
 public:
  // svc must outlive the backend.
  explicit SystemBackend(platform::ServiceManager& svc) : svc_(svc) {}

  int configuredPort() override;
  Status savePort(int port) override;
  Result<int> parsePort(std::string_view text) override;
  bool portInUse(int port) override;
  bool portIsAnswering(int port) override;
  Result<platform::ServiceState> serviceState() override;
  Status restartService() override;

 private:
  platform::ServiceManager& svc_;
};

// The service the window manages, with the identity the service program registers.
platform::ServiceIdentity serviceIdentity();

// True when a TCP connection to 127.0.0.1:port opens within one second (it is closed at once).
bool portIsAnswering(int port);

}  // namespace orva::settings
