#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/installer.h"

namespace orva::platform {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string systemRoot() {
  const char* v = std::getenv("SystemRoot");
  return v ? v : "";
}

}  // namespace

Status launchInstaller(const std::string& installer, const std::string& logPath, const std::string& serviceName) {
  auto cmd = windowsInstallerCommand(systemRoot(), installer, logPath, serviceName);
  std::wstring app = widen(cmd.interpreter);
  // CreateProcessW may write into the command line buffer.
  std::wstring line = widen(cmd.commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return fail(Error("start " + cmd.interpreter + ": Windows error " + std::to_string(::GetLastError())));
  }
  // Not waited for: the installer stops and replaces this service.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace orva::platform
