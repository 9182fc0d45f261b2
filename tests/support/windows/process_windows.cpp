// The child-process helper on Windows: the child is started through the platform's spawn (quoted
// command line, only its own standard handles inherited), in a process group of its own so that
// Ctrl+Break can be aimed at it alone; its output goes to files opened for appending, shared so the
// test reads them while the child writes.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/windows/utf16.h"
#include "platform/windows/handle.h"
#include "platform/windows/spawn.h"
#include "support/process.h"

namespace orva::test {
namespace {

// An empty file of a fresh name in the temporary folder.
Result<std::string> makeTempFile(const std::string& tag) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("temporary folder: " + ec.message());
  std::random_device seed;
  std::mt19937_64 gen(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path file = base / fmt::format("orva-{}-{:016x}", tag, gen());
    platform::win::UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get()) return wideToUtf8(file.wstring());
    if (::GetLastError() != ERROR_FILE_EXISTS) return fail(windowsError("create", file.string(), ::GetLastError()));
  }
  return fail("create: no free temporary file name under " + base.string());
}

// Opened for the child: inheritable, every write at the end, readable and removable meanwhile.
Result<HANDLE> openForChild(const std::string& path, bool input) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring wide = utf8ToWide(path);
  HANDLE h = ::CreateFileW(wide.c_str(), input ? GENERIC_READ : FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                           input ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, ::GetLastError()));
  return h;
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// This process's environment with options' variables set: a sorted UTF-16 block, names compared
// without case as Windows does.
std::wstring environmentBlock(const std::map<std::string, std::string>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // upper-cased name, NAME=value
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv = p;
      // Names such as "=C:" (the current folder of a drive) start with "=": kept as they are.
      const auto eq = kv.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars.emplace_back(upper(kv.substr(0, eq)), kv);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    const std::wstring key = upper(utf8ToWide(name));
    std::erase_if(vars, [&](const auto& v) { return v.first == key; });
    vars.emplace_back(key, utf8ToWide(name) + L"=" + utf8ToWide(value));
  }
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring out;
  for (const auto& v : vars) {
    out += v.second;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::string& program, const std::vector<std::string>& args,
                                                ProcessOptions options) {
  std::unique_ptr<Process> p(new Process());
  const std::string tag = baseName(program);
  p->stdoutPath_ = options.stdoutPath;
  p->stderrPath_ = options.stderrPath;
  for (auto* path : {&p->stdoutPath_, &p->stderrPath_}) {
    if (!path->empty()) continue;
    auto tmp = makeTempFile(tag);
    if (!tmp) return fail(tmp.error());
    *path = *tmp;
    p->tempFiles_.push_back(*tmp);
  }
  auto in = openForChild("NUL", true);
  if (!in) return fail(in.error());
  platform::win::UniqueHandle input(*in);
  auto out = openForChild(p->stdoutPath_, false);
  if (!out) return fail(out.error());
  platform::win::UniqueHandle output(*out);
  auto err = openForChild(p->stderrPath_, false);
  if (!err) return fail(err.error());
  platform::win::UniqueHandle error(*err);

  STARTUPINFOW si{};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input.get();
  si.hStdOutput = output.get();
  si.hStdError = error.get();
  // Its own process group, so Ctrl+Break reaches this child only. Without a console of ours to
  // share, a console child would get a window of its own: none then.
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  const std::wstring env = environmentBlock(options.env);
  auto pi = platform::win::spawn(program, args, flags, si, {input.get(), output.get(), error.get()}, &env);
  if (!pi) return fail(pi.error());
  ::CloseHandle(pi->hThread);
  p->handle_ = pi->hProcess;
  p->pid_ = static_cast<pid_t>(pi->dwProcessId);
  return p;
}

Process::~Process() {
  if (handle_) {
    if (!exitCode_) stop();
    ::CloseHandle(static_cast<HANDLE>(handle_));
  }
  for (const auto& f : tempFiles_) ::DeleteFileW(utf8ToWide(f).c_str());
}

bool Process::running() {
  if (exitCode_) return false;
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  exitCode_ = ::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code) ? static_cast<int>(code) : -1;
  return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (!running()) return exitCode_;
  // Below INFINITE: a wait of 49 days or more is cut to just under it.
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(ms));
  running();
  return exitCode_;
}

int Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return *exitCode_;
  // Fails at once where the child shares no console with this process.
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
    if (auto code = wait(grace)) return *code;
  }
  return kill9();
}

int Process::kill9() {
  if (!running()) return *exitCode_;
  ::TerminateProcess(static_cast<HANDLE>(handle_), kKilled);
  // Termination cannot be refused; the wait is bounded only as a guard.
  if (auto code = wait(std::chrono::seconds(30))) return *code;
  return -1;
}

std::string Process::stdoutText() const { return readFile(stdoutPath_).value_or(""); }
std::string Process::stderrText() const { return readFile(stderrPath_).value_or(""); }

}  // namespace orva::test
