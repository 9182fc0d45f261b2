#include "platform/installer.h"

#include <fmt/format.h>

namespace orva::platform {

WindowsInstallerCommand windowsInstallerCommand(std::string_view systemRoot, const std::string& installer,
                                                const std::string& logPath, const std::string& serviceName) {
  std::string system32 = (systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot)) + "\\System32";
  WindowsInstallerCommand c;
  c.interpreter = system32 + "\\cmd.exe";
  // cmd /S /C strips the outer quotes only, so the inner quoted paths survive; "&" runs sc.exe
  // after the installer whatever its exit code.
  c.commandLine = fmt::format(
      "\"{}\" /S /C \"\"{}\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=\"{}\" & \"{}\" start {}\"",
      c.interpreter, installer, logPath, system32 + "\\sc.exe", serviceName);
  return c;
}

std::vector<std::string> posixInstallerCommand(const std::string& installer, const std::string& logPath,
                                               const std::string& serviceName) {
  // ";" rather than "&&": the service comes back even when the installer fails.
  return {"/bin/sh",
          "-c",
          "\"$1\" --verysilent --suppressmsgboxes --norestart --log=\"$2\"; systemctl start \"$3\"",
          "orva-update",
          installer,
          logPath,
          serviceName};
}

}  // namespace orva::platform
