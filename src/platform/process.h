// Starting other programs: detached (a browser, an installer) or waited for with their output
// (systemctl). Arguments are passed as a list, never through a shell. Every child starts with no
// signal blocked and every signal at its default action, whatever this process blocks or ignores.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orva::platform {

// Starts the program in a session of its own and does not wait for it.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs the program to its end, collecting what it prints.
Result<ProcessResult> runAndWait(const std::string& program, const std::vector<std::string>& args);

// The absolute path of this process's executable.
Result<std::string> executablePath();

// This process's number, as the system shows it.
int currentProcessId();

// This process's environment variable in UTF-8 (Windows keeps it in UTF-16, and the C library's
// getenv gives it in the ANSI code page); "" when it is unset.
std::string environmentVariable(const std::string& name);
// Sets it for this process and the children it starts afterwards. Not thread-safe with other
// readers of the environment: call before other threads start.
Status setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace orva::platform
