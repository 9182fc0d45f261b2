/*
 * Runs child programs through posix_spawn and tracks them until they are reaped. The central piece
 * is running(): it alone calls waitpid and stores the result in exitCode_, and wait(), stop() and
 * kill9() all go through it before they act. Once exitCode_ is set, no further signal is sent,
 * because the system may give the pid to another process. Output goes to files rather than pipes,
 * so a child never blocks on a reader and its text can be read at any time.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace orva::test {
namespace {

// mkstemp replaces the X's inside pattern, so the returned string is the real file name. The file
// is left in place, closed, for the child to open by path; an unset or empty TMPDIR means /tmp.
Result<std::string> makeTempFile(const std::string& tag) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = joinPath(dir && *dir ? dir : "/tmp", "orva-" + tag + "-XXXXXX");
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(systemError("mkstemp", pattern, errno));
  ::close(fd);
  return pattern;
}

// The program's name becomes part of a temporary file name, where a slash would point into another
// folder: "/usr/bin/sh" gives "sh".
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

static_assert(Process::kKilled == 128 + SIGKILL);

// Maps a wait status to one number, as shells do: exit code 3 stays 3, while an end by SIGTERM
// (15) gives 143.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::string& program, const std::vector<std::string>& args,
                                                ProcessOptions options) {
  // If a later step fails, p is destroyed with pid_ still -1, so the destructor only removes the
  // temporary files made so far.
  std::unique_ptr<Process> p(new Process());
  std::string tag = baseName(program);
  p->stdoutPath_ = options.stdoutPath;
  p->stderrPath_ = options.stderrPath;
  for (auto* path : {&p->stdoutPath_, &p->stderrPath_}) {
    if (!path->empty()) continue;
    auto tmp = makeTempFile(tag);
    if (!tmp) return fail(tmp.error());
    *path = *tmp;
    p->tempFiles_.push_back(*tmp);
  }

  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must outlive the spawn call; envStore and envp follow the same rule.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Collecting the variables in a map lets options.env replace inherited values without duplicate
  // names. The split is at the first '=', so "A=b=c" gives A the value "b=c".
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) envMap[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) envMap[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Without O_TRUNC, a file named by the caller keeps its earlier content and the child's output
  // is added to it.
  posix_spawn_file_actions_addopen(&actions, 1, p->stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, p->stderrPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The child starts with no blocked signals and default actions, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when these flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return fail(systemError("spawn", program, rc));
  p->pid_ = pid;
  return p;
}

// The child must end before its output files are unlinked. The pid_ check matters after a failed
// start: kill() with -1 would signal every process this user may signal.
Process::~Process() {
  if (pid_ > 0 && !exitCode_) stop();
  for (const auto& f : tempFiles_) ::unlink(f.c_str());
}

// With WNOHANG, waitpid returns 0 while the child runs. An interrupted call also counts as
// running, and the next call asks again.
bool Process::running() {
  if (exitCode_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitCode_ = decodeStatus(status);
    return false;
  }
  if (r < 0 && errno != EINTR) {
    exitCode_ = -1;  // not our child any more: nothing left to wait for
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (!running()) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd becomes readable when the child ends, so the wait needs no polling interval.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The result of poll is not needed: each pass asks running() again, which reaps the child, and
  // then recomputes the time left. Where no pidfd can be opened, sleeps of at most 5 ms take its
  // place.
  while (running()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return exitCode_;
}

// When running() is false, exitCode_ is set, so it can be dereferenced. Otherwise the child is not
// yet reaped and its pid cannot have been reused when the signal goes out.
int Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return *exitCode_;
  ::kill(pid_, SIGTERM);
  if (auto code = wait(grace)) return *code;
  return kill9();
}

// A child that had already ended keeps its own exit code; -1 means that it could not be reaped
// within the limit.
int Process::kill9() {
  if (!running()) return *exitCode_;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught; the wait is bounded only as a guard against a stuck kernel.
  if (auto code = wait(std::chrono::seconds(30))) return *code;
  return -1;
}

// Reads the whole file on each call, so it also works while the child runs; an unreadable file
// gives an empty string.
std::string Process::stdoutText() const { return readFile(stdoutPath_).value_or(""); }
std::string Process::stderrText() const { return readFile(stderrPath_).value_or(""); }

}  // namespace orva::test
