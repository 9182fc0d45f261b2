// Running as a Windows service: the service main and control handler under the Service Control
// Manager, Ctrl+C when started by hand, and the Event Log as the service's log.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/windows/handle.h"
#include "platform/windows/scm.h"
#include "base/windows/utf16.h"

namespace orva::platform {
namespace {

DWORD parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}

ULONGLONG creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The Service Control Manager starts each service process itself, so the parent of a service is
// services.exe of the system folder; a parent that was created after this process holds a reused id.
bool startedByScm() {
  const DWORD parentId = parentProcessId();
  if (parentId == 0) return false;
  const win::UniqueHandle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId));
  if (!parent.valid()) return false;
  if (creationTime(parent.get()) > creationTime(GetCurrentProcess())) return false;
  wchar_t image[MAX_PATH * 2];
  DWORD len = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(parent.get(), 0, image, &len)) return false;
  wchar_t system[MAX_PATH];
  const UINT sysLen = GetSystemDirectoryW(system, MAX_PATH);
  if (sysLen == 0 || sysLen >= MAX_PATH) return false;
  const std::wstring expected = std::wstring(system, sysLen) + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(len), expected.c_str(), static_cast<int>(expected.size()), TRUE) ==
         CSTR_EQUAL;
}

// The one run of this process. The dispatcher's and the console's callbacks carry no pointer of
// ours, so they reach it here; it is set before either can be called.
struct Run {
  ServiceProgram* program = nullptr;
  HANDLE stopRequested = nullptr;  // manual-reset event
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Status result;
};
std::atomic<Run*> theRun{nullptr};

void report(DWORD state, DWORD accepted, DWORD waitHintMs, DWORD exitCode = NO_ERROR) {
  static DWORD checkPoint = 1;  // the service main's thread only
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = waitHintMs;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? checkPoint++ : 0;
  SetServiceStatus(theRun.load()->statusHandle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: SetEvent(theRun.load()->stopRequested); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  Run& run = *theRun.load();
  // An own-process service may register under any name; the manager knows which one it started.
  run.statusHandle = RegisterServiceCtrlHandlerExW(L"", controlHandler, nullptr);
  if (run.statusHandle == nullptr) {
    run.result = fail(windowsError("RegisterServiceCtrlHandlerEx", "", GetLastError()));
    return;
  }
  report(SERVICE_START_PENDING, 0, 3000);
  run.program->start();
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  WaitForSingleObject(run.stopRequested, INFINITE);
  report(SERVICE_STOP_PENDING, 0, 10000);
  run.result = run.program->stop();
  report(SERVICE_STOPPED, 0, 0, run.result ? NO_ERROR : ERROR_PROCESS_ABORTED);
}

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: SetEvent(theRun.load()->stopRequested); return TRUE;
    default: return FALSE;
  }
}

class EventLogLogger : public ServiceLogger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}
  ~EventLogLogger() override { DeregisterEventSource(source_); }
  void error(std::string_view text) override { write(EVENTLOG_ERROR_TYPE, text); }
  void info(std::string_view text) override { write(EVENTLOG_INFORMATION_TYPE, text); }

 private:
  void write(WORD type, std::string_view text) {
    const std::wstring wide = utf8ToWide(text);
    const wchar_t* strings[] = {wide.c_str()};
    // Event 1: EventCreate.exe's message for it is the text itself.
    ReportEventW(source_, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  }

  HANDLE source_;
};

}  // namespace

bool runsInteractively() {
  static const bool interactive = !startedByScm();
  return interactive;
}

Status runService(ServiceProgram& program) {
  Run run;
  run.program = &program;
  run.stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.stopRequested == nullptr) return fail(windowsError("CreateEvent", "", GetLastError()));
  theRun.store(&run);
  if (runsInteractively()) {
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    program.start();
    WaitForSingleObject(run.stopRequested, INFINITE);
    run.result = program.stop();
    SetConsoleCtrlHandler(consoleHandler, FALSE);
  } else {
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    // Returns once the service main has reported the service stopped.
    if (!StartServiceCtrlDispatcherW(table)) {
      run.result = fail(windowsError("StartServiceCtrlDispatcher", "", GetLastError()));
    }
  }
  theRun.store(nullptr);
  CloseHandle(run.stopRequested);
  return run.result;
}

std::unique_ptr<ServiceLogger> newServiceLogger(const ServiceIdentity& identity, bool interactive) {
  if (interactive) return newConsoleLogger();
  HANDLE source = RegisterEventSourceW(nullptr, utf8ToWide(identity.name).c_str());
  if (source == nullptr) return newConsoleLogger();
  return std::make_unique<EventLogLogger>(source);
}

Result<std::unique_ptr<ServiceManager>> newServiceManager(const ServiceIdentity& identity) {
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  ScmSettings settings;
  settings.executable = std::move(*exe);
  return newScmManager(identity, std::move(settings));
}

}  // namespace orva::platform
