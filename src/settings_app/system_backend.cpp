#include "settings_app/system_backend.h"

#include <chrono>

#include "appconfig/appconfig.h"
#include "net/tcp.h"

namespace orva::settings {

bool portIsAnswering(int port) {
  if (port <= 0 || port > 65535) return false;
  return net::TcpConn::dial(net::joinHostPort("127.0.0.1", port), std::chrono::seconds(1)).has_value();
}

int SystemBackend::configuredPort() { return appconfig::load(); }
Status SystemBackend::savePort(int port) { return appconfig::save(port); }
Result<int> SystemBackend::parsePort(std::string_view text) { return appconfig::parsePort(text); }
bool SystemBackend::portInUse(int port) { return net::portInUse(port); }
bool SystemBackend::portIsAnswering(int port) { return settings::portIsAnswering(port); }
Result<platform::ServiceState> SystemBackend::serviceState() { return svc_.state(); }
Status SystemBackend::restartService() { return svc_.restart(); }

}  // namespace orva::settings
