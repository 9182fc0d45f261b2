/*
 * Starts child programs with posix_spawnp, either cut loose in a session of their own or waited
 * for with their output captured, and reads or sets a few facts about this process. Both ways of
 * starting build the argument list with argv and the signal state with SpawnAttr, and both give
 * the child /dev/null as standard input. Failures come back as error values made from an errno
 * code.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace orva::platform {
namespace {

// The entries point into program and args without copying, so both must outlive the spawn call.
// The closing null marks the end for posix_spawnp: "systemctl" with {"stop", "x"} gives four
// entries.
std::vector<char*> argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

Error spawnError(const std::string& program, int err) { return systemError("exec", program, err); }

// Spawn attributes every child gets: no signal blocked and every signal at its default action.
// The service blocks its stop signals in all threads and ignores SIGPIPE; a child that kept
// either could not be stopped by its own manager or timeout (an installer, systemctl).
class SpawnAttr {
 public:
  explicit SpawnAttr(short extraFlags) {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The mask and the default set stored above take effect only when their flags are named here.
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // A session of its own: the child outlives us and is not hit by our terminal's signals.
  const SpawnAttr attr(POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto av = argv(program, args);
  pid_t pid;
  // posix_spawnp returns the error number instead of setting errno, so rc is what spawnError gets.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, attr.get(), av.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(spawnError(program, rc));
  // Reap it in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<ProcessResult> runAndWait(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC closes the pipe's own descriptors in the child at exec; the dup2 copies on standard
  // output and error do not inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  auto av = argv(program, args);
  pid_t pid;
  const SpawnAttr attr(0);
  int rc = posix_spawnp(&pid, program.c_str(), &actions, attr.get(), av.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(spawnError(program, rc));
  }
  ProcessResult result;
  char buf[4096];
  // Reads to the end before waiting: a child that fills the pipe would block forever if nobody
  // emptied it. End of file comes only once no write end is open, which is why ours is closed
  // first.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", program, errno));
  }
  // A child ended by a signal has no exit code, so it gets 128 plus the signal number, as in a
  // shell: SIGKILL (9) gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(systemError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

int currentProcessId() { return static_cast<int>(::getpid()); }

std::string environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

Status setEnvironmentVariable(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace a value that is already there.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(systemError("setenv", name, errno));
  return {};
}

}  // namespace orva::platform
