/*
 * Installs, removes, starts, stops and queries one Windows service through the Service Control
 * Manager, and keeps an event-log source in the registry under the same name. Operations open
 * their own handles and close them on return, so only the identity, the settings and the wide name
 * last between calls. Installing makes the service first and takes it back if a later step fails;
 * stopping waits until the manager reports the service stopped, which restarting relies on.
 */
#include "platform/windows/scm.h"

#include <windows.h>

#include <fmt/format.h>

#include <thread>

#include "base/windows/utf16.h"

namespace orva::platform {
namespace {

// The event-log source: its messages come from EventCreate.exe, whose events 1-1000 show the text
// given as it is.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// Closes a service-manager handle when it goes out of scope.
struct ScHandle {
  // Null after a failed open or create; the destructor then closes nothing.
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  // A copy would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// The failed call's name and the system's words for the last error, e.g. "OpenService: Access is denied".
Error lastError(std::string_view call) { return windowsError(call, "", GetLastError()); }

Status addEventSource(const std::wstring& name) {
  HKEY key = nullptr;
  const std::wstring path = std::wstring(kEventLogKey) + name;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  // Registry calls return their error code and need not set the last error, so rc is passed on
  // instead of using lastError.
  if (rc != ERROR_SUCCESS) return fail(windowsError("RegCreateKeyEx", "", static_cast<DWORD>(rc)));
  // An existing source is taken as it is, values refreshed.
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and takes in the terminating null: 37 characters and the null make 76
  // bytes. REG_EXPAND_SZ marks %SystemRoot% as a variable for the reader to expand.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kEventMessageFile),
                      sizeof kEventMessageFile);
  // Skipped after a failure, so rc still holds the first error once the key is closed.
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail(windowsError("RegSetValueEx", "", static_cast<DWORD>(rc)));
  return {};
}

Status removeEventSource(const std::wstring& name) {
  const std::wstring path = std::wstring(kEventLogKey) + name;
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  // A key that is already gone counts as removed.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(windowsError("RegDeleteKey", "", static_cast<DWORD>(rc)));
  return {};
}

ServiceState stateOf(DWORD current) {
  switch (current) {
    case SERVICE_STOPPED: return ServiceState::stopped;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING: return ServiceState::starting;
    case SERVICE_RUNNING: return ServiceState::running;
    case SERVICE_STOP_PENDING: return ServiceState::stopping;
    default: return ServiceState::unknown;  // paused or pausing: this service never pauses
  }
}

class ScmManager : public ServiceManager {
 public:
  ScmManager(ServiceIdentity identity, ScmSettings settings)
      : identity_(std::move(identity)), settings_(std::move(settings)), name_(utf8ToWide(identity_.name)) {}

  Status install() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) return fail(lastError("OpenSCManager"));
    // Any other failure to open, such as denied access, falls through to CreateServiceW, which
    // reports its own error.
    if (ScHandle existing(OpenServiceW(scm.h, name_.c_str(), SERVICE_QUERY_STATUS)); existing) {
      return fail(fmt::format("service {} already exists", identity_.name));
    }
    // Quoted, so a path with spaces (Program Files) is one program, not a program and arguments.
    const std::wstring command = L"\"" + utf8ToWide(settings_.executable) + L"\"";
    // The full access asked for here covers the description change and, on failure, the delete
    // through this same handle.
    ScHandle svc(CreateServiceW(scm.h, name_.c_str(), utf8ToWide(identity_.displayName).c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                nullptr, nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
    if (!svc) return fail(lastError("CreateService"));
    std::wstring description = utf8ToWide(identity_.description);
    SERVICE_DESCRIPTIONW desc{description.data()};
    if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
      // Taken before DeleteService, which may overwrite the last error.
      Error err = lastError("ChangeServiceConfig2");
      DeleteService(svc.h);
      return fail(err);
    }
    // Without the delete, a second install after this failure would be refused because the service
    // exists.
    if (auto st = addEventSource(name_); !st) {
      DeleteService(svc.h);
      return fail(fmt::format("SetupEventLogSource() failed: {}", st.error().message()));
    }
    return {};
  }

  Status uninstall() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return fail(lastError("OpenSCManager"));
    ScHandle svc(OpenServiceW(scm.h, name_.c_str(), DELETE));
    if (!svc) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return fail(fmt::format("service {} is not installed", identity_.name));
      }
      return fail(lastError("OpenService"));
    }
    // This only marks the service; Windows removes it when the last open handle to it, here or in
    // another process, is closed. The event source goes second, so a refused delete leaves it in
    // place for the service that remains.
    if (!DeleteService(svc.h)) return fail(lastError("DeleteService"));
    if (auto st = removeEventSource(name_); !st) {
      return fail(fmt::format("RemoveEventLogSource() failed: {}", st.error().message()));
    }
    return {};
  }

  Status start() override {
    auto svc = open(SERVICE_START);
    if (!svc) return fail(svc.error());
    // Success means the start was accepted, not that the service has reached running. A service
    // already running makes this call fail.
    if (!StartServiceW((*svc)->h, 0, nullptr)) return fail(lastError("StartService"));
    return {};
  }

  Status stop() override {
    // The query right is for the polling below; the stop right alone would not allow it.
    auto svc = open(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return fail(svc.error());
    SERVICE_STATUS status{};
    // A service that is not running is already where stop would bring it.
    if (!ControlService((*svc)->h, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return fail(lastError("ControlService"));
    }
    // Counted from after the stop request. With the default settings the state is read about every
    // 50 ms for up to two minutes.
    const auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
    for (;;) {
      if (!QueryServiceStatus((*svc)->h, &status)) return fail(lastError("QueryServiceStatus"));
      if (status.dwCurrentState == SERVICE_STOPPED) return {};
      // Tested after the state, so a service that stopped during the last sleep still counts as
      // stopped, and even a zero timeout gets one query. Giving up does not withdraw the stop
      // request.
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(fmt::format("service {} did not stop in time", identity_.name));
      }
      std::this_thread::sleep_for(settings_.stopPoll);
    }
  }

  Status restart() override {
    // stop returns success only once the service is stopped, so start never meets the old run; a
    // service that was not running is simply started.
    if (auto st = stop(); !st) return st;
    return start();
  }

  Result<ServiceState> state() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return fail(lastError("OpenSCManager"));
    ScHandle svc(OpenServiceW(scm.h, name_.c_str(), SERVICE_QUERY_STATUS));
    if (!svc) {
      // Here a missing service is an answer, not an error, which is why this method does not go
      // through open.
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState::notInstalled;
      return fail(lastError("OpenService"));
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc.h, &status)) return fail(lastError("QueryServiceStatus"));
    return stateOf(status.dwCurrentState);
  }

 private:
  // The service with the given rights; the manager's handle is only needed to open it.
  Result<std::unique_ptr<ScHandle>> open(DWORD access) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return fail(lastError("OpenSCManager"));
    // Held by pointer because ScHandle can be neither copied nor moved.
    auto svc = std::make_unique<ScHandle>(OpenServiceW(scm.h, name_.c_str(), access));
    if (!*svc) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return fail(fmt::format("service {} is not installed", identity_.name));
      }
      return fail(lastError("OpenService"));
    }
    return svc;
  }

  // Must stay declared before name_: members are initialized in declaration order, and name_ is
  // built from identity_, the constructor's parameter having been moved from.
  const ServiceIdentity identity_;
  const ScmSettings settings_;
  const std::wstring name_;
};

}  // namespace

std::unique_ptr<ServiceManager> newScmManager(ServiceIdentity identity, ScmSettings settings) {
  return std::make_unique<ScmManager>(std::move(identity), std::move(settings));
}

}  // namespace orva::platform
