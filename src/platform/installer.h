// Starting a downloaded installer so that it outlives this service: silent, logging to a file of
// the updater's choosing, and followed by starting the service again whatever its outcome. The
// command lines are built here for every build so they can be tested anywhere; each platform's
// launcher runs its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::platform {

// Windows: cmd.exe runs the installer with its silent switches and then "sc.exe start".
struct WindowsInstallerCommand {
  std::string interpreter;  // %SystemRoot%\System32\cmd.exe ("C:\Windows" when systemRoot is empty)
  std::string commandLine;  // the complete command line, the interpreter's quoted path first
};
WindowsInstallerCommand windowsInstallerCommand(std::string_view systemRoot, const std::string& installer,
                                                const std::string& logPath, const std::string& serviceName);

// POSIX: /bin/sh runs the installer with the same switches in long form and then
// "systemctl start"; the paths travel as arguments, never inside the script text.
// Returns the program followed by its arguments.
std::vector<std::string> posixInstallerCommand(const std::string& installer, const std::string& logPath,
                                               const std::string& serviceName);

// Starts the command of this platform detached (hidden, own process group or session) and does
// not wait for it. POSIX first makes the installer executable by its owner.
Status launchInstaller(const std::string& installer, const std::string& logPath, const std::string& serviceName);

}  // namespace orva::platform
