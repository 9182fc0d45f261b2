#include <sys/stat.h>

#include <cerrno>

#include "platform/installer.h"
#include "platform/process.h"

namespace orva::platform {

Status launchInstaller(const std::string& installer, const std::string& logPath, const std::string& serviceName) {
  // Downloaded owner-only and not executable; nobody else gains any access here.
  if (::chmod(installer.c_str(), 0700) != 0) return fail(systemError("chmod", installer, errno));
  auto cmd = posixInstallerCommand(installer, logPath, serviceName);
  std::string program = cmd.front();
  cmd.erase(cmd.begin());
  return startDetached(program, cmd);
}

}  // namespace orva::platform
