// Limiting a file or folder to the service's own account (and, on Windows, the administrators),
// for settings that hold account keys and for the result spool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::platform {

// POSIX: owner-only permissions (0700 for a folder, 0600 for a file) owned by this process's user.
// Windows: icacls granting only LocalSystem and Administrators, inheritance removed.
Status restrictAccess(const std::string& path);

// The arguments the Windows build passes to icacls.exe for the path.
std::vector<std::string> icaclsArguments(const std::string& path, bool isDirectory);
// icacls.exe in the System32 folder of the Windows folder (systemRoot, "C:\Windows" when empty).
std::string icaclsPath(std::string_view systemRoot);

}  // namespace orva::platform
