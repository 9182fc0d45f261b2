#include "platform/access.h"

namespace orva::platform {

std::vector<std::string> icaclsArguments(const std::string& path, bool isDirectory) {
  // Full control for LocalSystem (S-1-5-18) and Administrators (S-1-5-32-544) only; folders pass it
  // on to everything created inside them.
  const std::string permission = isDirectory ? "(OI)(CI)F" : "F";
  return {path, "/inheritance:r", "/grant:r", "*S-1-5-18:" + permission, "*S-1-5-32-544:" + permission};
}

std::string icaclsPath(std::string_view systemRoot) {
  std::string root = systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot);
  return root + "\\System32\\icacls.exe";
}

}  // namespace orva::platform
