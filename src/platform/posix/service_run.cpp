/*
 * Connects the service program to systemd and syslog: it decides whether this process was started
 * by hand, runs the program until a stop signal arrives, and supplies the matching logger and
 * service manager. runService blocks the stop signals before it starts the program, then sleeps in
 * sigwait and ends with the program's own stop.
 */
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/posix/systemd.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace orva::platform {
namespace {

class SyslogLogger : public ServiceLogger {
 public:
  explicit SyslogLogger(const std::string& name) : ident_(name) { ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
  ~SyslogLogger() override { ::closelog(); }
  // The precision bounds the read, since a string_view need not end in a null, and the fixed
  // format keeps a "%" in the text literal.
  void error(std::string_view text) override { ::syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data()); }
  void info(std::string_view text) override { ::syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data()); }

 private:
  std::string ident_;  // openlog keeps the pointer
};

}  // namespace

bool runsInteractively() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  // The lookup is passed as a function so that systemctl runs only when the environment alone
  // cannot decide.
  return !startedBySystemd({env("INVOCATION_ID"), env("SYSTEMD_EXEC_PID")}, ::getpid(),
                           [] { return systemUnitMainPid("systemctl"); });
}

Status runService(ServiceProgram& program) {
  // Signals are taken synchronously by this thread; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  program.start();
  int sig = 0;
  // A nonzero result is an error, not a signal, so the wait is repeated. Which of the three
  // signals came makes no difference.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  return program.stop();
}

std::unique_ptr<ServiceLogger> newServiceLogger(const ServiceIdentity& identity, bool interactive) {
  if (interactive) return newConsoleLogger();
  return std::make_unique<SyslogLogger>(identity.name);
}

Result<std::unique_ptr<ServiceManager>> newServiceManager(const ServiceIdentity& identity) {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  SystemdSettings settings;
  settings.executable = std::move(*exe);
  return newSystemdManager(identity, std::move(settings));
}

}  // namespace orva::platform
