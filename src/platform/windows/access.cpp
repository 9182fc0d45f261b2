// Limiting access on Windows: icacls.exe replaces the access list of the file or folder with full
// control for LocalSystem and Administrators only, and stops inheriting from the parent.
#include "base/text.h"
#include "platform/access.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"

namespace orva::platform {

Status restrictAccess(const std::string& path) {
  const auto info = Fs::system().stat(path);
  const bool isDirectory = info && info->type == FileType::directory;
  auto ran = runAndWait(icaclsPath(environmentVariable("SystemRoot")), icaclsArguments(path, isDirectory));
  if (!ran) return fail(Error::wrap("icacls", ran.error()));
  if (ran->exitCode == 0) return {};
  // The tool says why on its output, in the console's code page.
  const std::string said(trimSpace(win::fromConsole(ran->output)));
  if (said.empty()) return fail(fmt::format("icacls: exit status {}", ran->exitCode));
  return fail(fmt::format("icacls: exit status {}: {}", ran->exitCode, said));
}

}  // namespace orva::platform
