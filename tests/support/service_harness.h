// ServiceHarness: the real orva-service in test mode on a data folder of its own, for tests that
// drive the bridge from outside. Owns the temporary data folder, the service port, a listening
// port to hand to a device, the bridge.json text, and the running service process (one at a time;
// restarts keep the folder, as a restarted clinic PC keeps its disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::test {

// How the harness starts the service: by default this build's orva-service; or another build of it
// behind a launcher, such as the Windows program under Wine.
struct ServiceLaunch {
  std::vector<std::string> command;            // the program, then its first arguments
  std::map<std::string, std::string> env = {};  // added to the service's environment
  std::string pathPrefix = {};                 // put before every folder path handed to the service
  bool interruptToStop = false;                // stop() sends SIGINT (Ctrl+C) before SIGTERM
};
// orva-service.exe under Wine's loader in the given prefix. Wine's drive Z: is the Unix root, and
// Ctrl+C reaches the program as SIGINT.
ServiceLaunch wineLaunch(const std::string& wine, const std::string& exe, const std::string& prefix);

class ServiceHarness {
 public:
  static Result<std::unique_ptr<ServiceHarness>> create(const std::string& tag,
                                                        std::optional<ServiceLaunch> launch = std::nullopt);

  const std::string& dataDir() const { return dir_.path(); }
  std::string spoolDir() const;  // <data>/bridge
  int servicePort() const { return servicePort_; }

  // Writes <data>/bridge.json (read by the service when it starts).
  Status writeBridgeConfig(std::string_view json) const;
  // Starts the service with the bridge aimed at apiURL and waits until it serves HTTP.
  Status start(const std::string& apiURL, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM (SIGINT first when the launch says so) and wait (SIGKILL after a grace); returns the exit code.
  int stop();
  // SIGKILL at once, as a crash or a power cut would end it.
  int kill9();
  bool running();
  // The running service's process id; -1 when none was started.
  pid_t pid() const { return service_ ? service_->pid() : -1; }

  // Standard error of every run so far, oldest first (the log lines).
  std::string log() const;
  // True once the current run's log holds the text; bounded wait.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  explicit ServiceHarness(TempDir dir) : dir_(std::move(dir)) {}

  TempDir dir_;
  std::optional<ServiceLaunch> launch_;
  int servicePort_ = 0;
  std::unique_ptr<Process> service_;
  std::vector<std::string> earlierLogs_;
};

// True once a TCP connection to 127.0.0.1:port succeeds (the connection is closed at once).
bool waitForTcpPort(int port, std::chrono::milliseconds timeout);

}  // namespace orva::test
