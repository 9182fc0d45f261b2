// Process: a child program that a test starts and owns. Its output goes to files the test can
// read; stop() asks it to end (SIGTERM) and forces it (SIGKILL) after a bounded wait; the
// destructor stops it, so a failing test never leaves it behind. Signals go to its pid only.
// On Windows (windows/process_windows.cpp) asking is Ctrl+Break to the child's own process group,
// which reaches it only when this test has a console (under Wine never), and forcing is
// TerminateProcess. One thread owns a Process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::test {

struct ProcessOptions {
  // Set in the child's environment in addition to (or instead of) the test's own.
  std::map<std::string, std::string> env = {};
  // Where standard output and error go; empty means a temporary file removed with the Process.
  std::string stdoutPath = {};
  std::string stderrPath = {};
};

class Process {
 public:
  // How a child that kill9() (or stop()'s forcing) ended reports, on both systems: 128 + SIGKILL
  // (on Windows the exit code TerminateProcess gives it).
  static constexpr int kKilled = 128 + 9;

  // Starts program (a path, or a name looked up in PATH) with args; standard input is /dev/null
  // (NUL on Windows).
  static Result<std::unique_ptr<Process>> start(const std::string& program, const std::vector<std::string>& args,
                                                ProcessOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True until the child has ended (reaps it when it has).
  bool running();
  // The exit code once the child ends within timeout (128 + signal number when a signal ended
  // it), or none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM (Ctrl+Break), then SIGKILL (TerminateProcess) if it has not ended within grace;
  // returns how it ended.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL at once, as a crash would end it; returns how it ended.
  int kill9();

  std::string stdoutText() const;
  std::string stderrText() const;
  const std::string& stdoutPath() const { return stdoutPath_; }
  const std::string& stderrPath() const { return stderrPath_; }

 private:
  Process() = default;

  pid_t pid_ = -1;
#if defined(_WIN32)
  void* handle_ = nullptr;  // the process's HANDLE, waited on and terminated through
#endif
  std::optional<int> exitCode_;
  std::string stdoutPath_;
  std::string stderrPath_;
  std::vector<std::string> tempFiles_;
};

}  // namespace orva::test
