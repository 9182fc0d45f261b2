/*
 * Manages a service by writing its unit file and running systemctl, and works out whether systemd
 * started this very process. SystemdManager takes the presence of the unit file as the sign that
 * the service is installed. Its requests go through the systemctl helper, which turns a nonzero
 * exit into an error, while state() reads the printed word instead. stop() polls state(), and
 * restart() is stop() followed by start(). The startup check stands apart: startedBySystemd
 * compares process ids and can use systemUnitMainPid as its source.
 */
#include "platform/posix/systemd.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace orva::platform {
namespace {

class SystemdManager : public ServiceManager {
 public:
  SystemdManager(ServiceIdentity identity, SystemdSettings settings)
      : identity_(std::move(identity)), settings_(std::move(settings)) {}

  Status install() override {
    if (fileExists(unitPath())) return fail(fmt::format("service {} already exists", identity_.name));
    if (auto st = makeDirs(settings_.unitDir); !st) return st;
    if (auto st = writeFileAtomic(unitPath(), systemdUnitText(identity_, settings_.executable), {.mode = 0644}); !st) {
      return st;
    }
    auto st = systemctl({"daemon-reload"});
    // Runs only after a successful reload, so st keeps the first failure; the cleanup below
    // discards its own result and that first error is returned.
    if (st) st = systemctl({"enable", unitName()});
    if (!st) {
      // Leave nothing half-installed behind.
      ::unlink(unitPath().c_str());
      (void)systemctl({"daemon-reload"});
    }
    return st;
  }

  Status uninstall() override {
    if (!fileExists(unitPath())) return fail(fmt::format("service {} is not installed", identity_.name));
    // Disabling comes before the unlink because systemctl reads the unit's [Install] section to
    // find the links to remove. If it fails, the file stays and uninstall can be tried again.
    if (auto st = systemctl({"disable", unitName()}); !st) return st;
    if (::unlink(unitPath().c_str()) != 0) return fail(systemError("remove", unitPath(), errno));
    return systemctl({"daemon-reload"});
  }

  Status start() override { return systemctl({"start", "--no-block", unitName()}); }

  Status stop() override {
    // With --no-block systemctl returns once the job is queued, so the loop below does the waiting
    // under our own deadline.
    if (auto st = systemctl({"stop", "--no-block", unitName()}); !st) return st;
    const auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
    for (;;) {
      auto s = state();
      if (!s) return fail(s.error());
      if (*s == ServiceState::stopped || *s == ServiceState::notInstalled) return {};
      // Checked after the state, so even a zero timeout gets one query. The default settings allow
      // at most about 2400 rounds: two minutes at 50 ms each.
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(fmt::format("service {} did not stop in time", identity_.name));
      }
      std::this_thread::sleep_for(settings_.stopPoll);
    }
  }

  Status restart() override {
    if (auto st = stop(); !st) return st;
    return start();
  }

  Result<ServiceState> state() override {
    if (!fileExists(unitPath())) return ServiceState::notInstalled;
    auto r = runAndWait(settings_.systemctl, {"is-active", unitName()});
    if (!r) return fail(r.error());
    // is-active prints the state and exits non-zero for every state but "active".
    std::string_view word = trimSpace(r->output);
    if (word == "active" || word == "reloading") return ServiceState::running;
    if (word == "activating") return ServiceState::starting;
    if (word == "deactivating") return ServiceState::stopping;
    if (word == "inactive" || word == "failed") return ServiceState::stopped;
    // Reached for any other word, for empty output and for an error message, since the output
    // includes standard error.
    return ServiceState::unknown;
  }

 private:
  std::string unitName() const { return identity_.name + ".service"; }
  std::string unitPath() const { return joinPath(settings_.unitDir, unitName()); }

  // On a nonzero exit systemctl's own message becomes the error. If it printed nothing, the verb
  // and status stand in, as in "systemctl enable exited with status 1".
  Status systemctl(std::vector<std::string> args) {
    auto r = runAndWait(settings_.systemctl, args);
    if (!r) return fail(r.error());
    if (r->exitCode != 0) {
      std::string_view text = trimSpace(r->output);
      if (text.empty()) return fail(fmt::format("systemctl {} exited with status {}", args.front(), r->exitCode));
      return fail(std::string(text));
    }
    return {};
  }

  const ServiceIdentity identity_;
  const SystemdSettings settings_;
};

}  // namespace

// KillMode=process: stopping the service must not take down an update installer it started,
// since the installer itself stops and starts the service.
std::string systemdUnitText(const ServiceIdentity& identity, const std::string& executable) {
  // The quotes around the executable keep a path with spaces in one piece. Restart=always does not
  // undo a stop requested through systemctl, so stop() can still see the service reach its stopped
  // state.
  return fmt::format(
      "# {description}\n"
      "[Unit]\n"
      "Description={display}\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"{exe}\"\n"
      "User=root\n"
      "Environment=ProgramData={programData}\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "KillMode=process\n"
      "SyslogIdentifier={name}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("description", identity.description), fmt::arg("display", identity.displayName),
      fmt::arg("exe", executable), fmt::arg("name", identity.name), fmt::arg("programData", kServiceProgramData));
}

std::unique_ptr<ServiceManager> newSystemdManager(ServiceIdentity identity, SystemdSettings settings) {
  return std::make_unique<SystemdManager>(std::move(identity), std::move(settings));
}

bool startedBySystemd(const SystemdEnvironment& env, int selfPid, const std::function<std::optional<int>()>& unitMainPid) {
  if (env.invocationId.empty()) return false;
  if (!env.execPid.empty()) {
    // Once SYSTEMD_EXEC_PID is set it decides alone, and text that is not a number counts as no
    // match. A shell with pid 700 that inherited the value 500 from its service gets false.
    auto pid = parseInt64(env.execPid);
    return pid && *pid == selfPid;
  }
  auto mainPid = unitMainPid ? unitMainPid() : std::nullopt;
  return mainPid && *mainPid == selfPid;
}

std::optional<int> systemUnitMainPid(const std::string& systemctl) {
  auto cgroups = readFile("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  // "0::/system.slice/name.service" (v2) or "1:name=systemd:/system.slice/name.service" (v1).
  std::string unit;
  for (std::string_view line : splitOn(*cgroups, "\n")) {
    // Finds the second colon; the path follows it. In "0::/system.slice/a.service" the colons are
    // at 0 and 1, so the path starts at 2. In a line without a colon, npos + 1 wraps to 0 and the
    // second search also finds nothing, so the line is skipped.
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string_view::npos) continue;
    const std::string_view path = line.substr(colon + 1);
    // A user manager's units are not ours to ask the system manager about.
    if (path.find("/user@") != std::string_view::npos) continue;
    // Only the last path element counts, and if several lines name a service, the last one wins.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.ends_with(".service")) unit = last;
  }
  if (unit.empty()) return std::nullopt;
  auto shown = runAndWait(systemctl, {"show", "--property=MainPID", "--value", unit});
  if (!shown || shown->exitCode != 0) return std::nullopt;
  auto pid = parseInt64(trimSpace(shown->output));
  // systemctl shows MainPID as 0 when the unit has no main process, which must not pass for a real
  // pid.
  if (!pid || *pid <= 0) return std::nullopt;
  return static_cast<int>(*pid);
}

}  // namespace orva::platform
