#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/windows/utf16.h"
#include "platform/installer.h"

namespace orva::platform {
namespace {

std::string systemRoot() {
  const char* v = std::getenv("SystemRoot");
  return v ? v : "";
}

}  // namespace

Status launchInstaller(const std::string& installer, const std::string& logPath, const std::string& serviceName) {
  // cmd.exe would start without it and fail unseen, after this call has answered success.
  if (::GetFileAttributesW(utf8ToWide(installer).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(windowsError("start", installer, ::GetLastError()));
  }
  auto cmd = windowsInstallerCommand(systemRoot(), installer, logPath, serviceName);
  std::wstring app = utf8ToWide(cmd.interpreter);
  // CreateProcessW may write into the command line buffer.
  std::wstring line = utf8ToWide(cmd.commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return fail(windowsError("start", cmd.interpreter, ::GetLastError()));
  }
  // Not waited for: the installer stops and replaces this service.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace orva::platform
