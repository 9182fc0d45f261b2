/*
 * Carries out the settings window's requests by handing each one to appconfig, the loopback TCP
 * probes or the service manager, and passes their results and errors back unchanged.
 */
#include "settings_app/system_backend.h"

#include <chrono>

#include "appconfig/appconfig.h"
#include "net/tcp.h"

#ifndef ORVA_SERVICE_NAME
#error "ORVA_SERVICE_NAME is set by the build (CMake cache variable of the same name)"
#endif

namespace orva::settings {

platform::ServiceIdentity serviceIdentity() {
  return {
      .name = ORVA_SERVICE_NAME,
      .displayName = "RUDORudu Reader Service",
      .description = "ORVA HTTP service for reading Thai national ID card data from smartcard readers",
  };
}

bool portIsAnswering(int port) {
  // Ports outside 1 to 65535 count as not answering and are never dialled.
  if (port <= 0 || port > 65535) return false;
  return net::TcpConn::dial(net::joinHostPort("127.0.0.1", port), std::chrono::seconds(1)).has_value();
}

int SystemBackend::configuredPort() { return appconfig::load(); }
Status SystemBackend::savePort(int port) { return appconfig::save(port); }
Result<int> SystemBackend::parsePort(std::string_view text) { return appconfig::parsePort(text); }
bool SystemBackend::portInUse(int port) { return net::portInUse(port); }
// The settings:: qualifier picks the free function above; without it the method would call itself
// without end.
bool SystemBackend::portIsAnswering(int port) { return settings::portIsAnswering(port); }
Result<platform::ServiceState> SystemBackend::serviceState() { return svc_.state(); }
Status SystemBackend::restartService() { return svc_.restart(); }

}  // namespace orva::settings
