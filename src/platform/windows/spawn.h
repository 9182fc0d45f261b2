// Starting a Windows process with a quoted command line and exactly the handles it is given: the
// one way this tree calls CreateProcessW (the platform's process functions, and the tests' child
// helper, which needs its own standard handles, environment and a handle to wait on). Windows build
// only; callable from any thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace orva::platform::win {

// Starts program with args. A program without a folder in its name is looked up in the usual
// places and PATH, ".exe" added. Only the handles in inherit are inherited (none: nothing is);
// environment, when given, is a complete UTF-16 block (NAME=value\0...\0\0). The caller closes
// both handles of the result.
Result<PROCESS_INFORMATION> spawn(const std::string& program, const std::vector<std::string>& args, DWORD flags,
                                  STARTUPINFOW si, std::vector<HANDLE> inherit,
                                  const std::wstring* environment = nullptr);

}  // namespace orva::platform::win
