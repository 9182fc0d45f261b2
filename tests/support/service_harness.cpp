/*
 * Runs a service process on one temporary folder and one port, so a test can end it and start it
 * again on the same state. create() fixes both, writeBridgeConfig() has to come before the start()
 * that is meant to read it, and start() passes them on through environment variables, then polls
 * over HTTP. service_ stays set after the process ends, which lets log() still read its output.
 */
#include "support/service_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "support/http_client.h"

namespace orva::test {

ServiceLaunch wineLaunch(const std::string& wine, const std::string& exe, const std::string& prefix) {
  // start() takes the first word as the program, so Wine comes first and the .exe is its argument.
  // WINEDEBUG=-all silences Wine's own debug messages, which would otherwise mix into the text
  // log() returns.
  return {.command = {wine, exe},
          .env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}},
          .pathPrefix = "Z:",
          .interruptToStop = true};
}

Result<std::unique_ptr<ServiceHarness>> ServiceHarness::create(const std::string& tag,
                                                               std::optional<ServiceLaunch> launch) {
  auto dir = TempDir::create(tag);
  if (!dir) return fail(dir.error());
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<ServiceHarness> h(new ServiceHarness(std::move(*dir)));
  h->launch_ = std::move(launch);
  auto port = freeTcpPort();
  if (!port) return fail(port.error());
  h->servicePort_ = *port;
  return h;
}

std::string ServiceHarness::spoolDir() const { return joinPath(dir_.path(), "bridge"); }

Status ServiceHarness::writeBridgeConfig(std::string_view json) const {
  return writeFileAtomic(joinPath(dir_.path(), "bridge.json"), json, {.mode = 0600});
}

Status ServiceHarness::start(const std::string& apiURL, std::chrono::milliseconds timeout) {
  ServiceLaunch launch;
  if (launch_) {
    launch = *launch_;
  } else {
#ifdef ORVA_SERVICE_PATH
    launch.command = {ORVA_SERVICE_PATH};
#else
    return fail("service harness: orva-service is not part of this build");
#endif
  }
  if (service_ && service_->running()) return fail("service harness: the service is already running");
  // Copied now because replacing service_ below destroys the old Process, and log() could no
  // longer ask it.
  if (service_) earlierLogs_.push_back(service_->stderrText());
  // With prefix "Z:" a folder /tmp/orva-x is handed over as Z:/tmp/orva-x; the harness itself goes
  // on using the Unix path.
  const std::string dataDir = launch.pathPrefix + dir_.path();
  ProcessOptions options{.env = launch.env};
  options.env["RUDORUDU_DATA_DIR"] = dataDir;
  options.env["RUDORUDU_PORT"] = std::to_string(servicePort_);
  options.env["RUDORUDU_API_URL"] = apiURL;
  options.env["ProgramData"] = dataDir;
  // command must not be empty: both begin() + 1 and front() need a first element.
  const std::vector<std::string> args(launch.command.begin() + 1, launch.command.end());
  auto svc = Process::start(launch.command.front(), args, std::move(options));
  if (!svc) return fail(svc.error());
  service_ = std::move(*svc);
  const std::string url = fmt::format("http://127.0.0.1:{}/version", servicePort_);
  // The end of the process also ends the wait, so a crash at start is reported at once instead of
  // after the whole timeout; the check after the wait tells the two cases apart.
  if (!waitUntil([&] { return !service_->running() || httpRequest(url, "GET", 1000).has_value(); }, timeout,
                 std::chrono::milliseconds(20))) {
    return fail("service harness: the service did not answer in time; log:\n" + service_->stderrText());
  }
  if (!service_->running()) return fail("service harness: the service ended at start; log:\n" + service_->stderrText());
  return {};
}

int ServiceHarness::stop() {
  if (!service_) return -1;
  if (launch_ && launch_->interruptToStop && service_->running()) {
    ::kill(service_->pid(), SIGINT);
    // No exit code within ten seconds: fall through to the ordinary stop.
    if (auto code = service_->wait(std::chrono::seconds(10))) return *code;
  }
  return service_->stop();
}
int ServiceHarness::kill9() { return service_ ? service_->kill9() : -1; }
bool ServiceHarness::running() { return service_ && service_->running(); }

std::string ServiceHarness::log() const {
  std::string all;
  for (const std::string& l : earlierLogs_) all += l;
  if (service_) all += service_->stderrText();
  return all;
}

bool ServiceHarness::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  // earlierLogs_ is left out, so a line written before a restart cannot satisfy the wait.
  return waitUntil([&] { return service_ && service_->stderrText().find(text) != std::string::npos; }, timeout,
                   std::chrono::milliseconds(20));
}

bool waitForTcpPort(int port, std::chrono::milliseconds timeout) {
  // Each attempt opens a new socket, since POSIX leaves a socket's state unspecified after a
  // failed connect().
  auto connects = [port] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  return waitUntil(connects, timeout, std::chrono::milliseconds(20));
}

}  // namespace orva::test
