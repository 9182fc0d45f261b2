// Limiting access on Windows: icacls.exe replaces the access list of the file or folder with full
// control for LocalSystem and Administrators only, and stops inheriting from the parent.
#include <cstdlib>

#include "base/text.h"
#include "platform/access.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace orva::platform {

Status restrictAccess(const std::string& path) {
  const auto info = Fs::system().stat(path);
  const bool isDirectory = info && info->type == FileType::directory;
  const char* systemRoot = std::getenv("SystemRoot");
  auto ran = runAndWait(icaclsPath(systemRoot != nullptr ? systemRoot : ""), icaclsArguments(path, isDirectory));
  if (!ran) return fail(Error::wrap("icacls", ran.error()));
  if (ran->exitCode == 0) return {};
  // The tool says why on its output.
  const std::string_view said = trimSpace(ran->output);
  if (said.empty()) return fail(fmt::format("icacls: exit status {}", ran->exitCode));
  return fail(fmt::format("icacls: exit status {}: {}", ran->exitCode, said));
}

}  // namespace orva::platform
