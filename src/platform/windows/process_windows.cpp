// Processes on Windows: CreateProcessW with a command line quoted by the rules the C runtime and
// CommandLineToArgvW read back, never through cmd.exe. A child inherits only the handles it is
// given (none, or its standard input, output and error), so it never holds a socket or file of
// this process open.
#include <windows.h>

#include <cstdlib>
#include <memory>

#include "platform/process.h"
#include "base/windows/utf16.h"
#include "platform/windows/handle.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win_text.h"

namespace orva::platform {
namespace {

// One argument as the child's argument parser reads it back: unchanged when it has no space, tab
// or quote; otherwise in quotes, with each quote escaped and the backslashes before a quote (or
// before the closing quote) doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program comes first and is read by other rules (no escapes: everything up to the closing
// quote), which a path, holding no quote, always meets.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + utf8ToWide(program) + L"\"";
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, utf8ToWide(a));
  }
  return line;
}

}  // namespace

namespace win {

Result<PROCESS_INFORMATION> spawn(const std::string& program, const std::vector<std::string>& args, DWORD flags,
                                  STARTUPINFOW si, std::vector<HANDLE> inherit, const std::wstring* environment) {
  std::wstring line = commandLine(program, args);  // CreateProcessW may write into it
  STARTUPINFOEXW six{};
  six.StartupInfo = si;
  six.StartupInfo.cb = inherit.empty() ? sizeof(STARTUPINFOW) : sizeof six;
  std::unique_ptr<char[]> attrBuf;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf = std::make_unique<char[]>(size);
    six.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
    if (!::InitializeProcThreadAttributeList(six.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(six.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(windowsError("exec", program, ::GetLastError()));
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                                   flags | CREATE_UNICODE_ENVIRONMENT,
                                   environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                                   &six.StartupInfo, &pi);
  const DWORD err = ::GetLastError();
  if (six.lpAttributeList) ::DeleteProcThreadAttributeList(six.lpAttributeList);
  if (!ok) return fail(windowsError("exec", program, err));
  return pi;
}

}  // namespace win

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // No console of its own and its own process group: the child outlives us and never gets our
  // Ctrl+C. A windowed program (a browser) shows its window as usual.
  STARTUPINFOW si{};
  auto pi = win::spawn(program, args, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, si, {});
  if (!pi) return fail(pi.error());
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return {};
}

Result<ProcessResult> runAndWait(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return fail(windowsError("pipe", "", ::GetLastError()));
  win::UniqueHandle reader(readEnd), writer(writeEnd);
  // Only the child's end is inherited.
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  win::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.get()) return fail(windowsError("open", "NUL", ::GetLastError()));

  // Hidden: a console program gets a console without a window, so nothing flashes on the desktop.
  STARTUPINFOW si{};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = writer.get();
  si.hStdError = writer.get();
  auto pi = win::spawn(program, args, CREATE_NO_WINDOW, si, {nul.get(), writer.get()});
  // Ours closed, the pipe ends when the child (and whatever it passed the handle on to) ends.
  writer.reset();
  nul.reset();
  if (!pi) return fail(pi.error());
  win::UniqueHandle process(pi->hProcess);
  ::CloseHandle(pi->hThread);

  ProcessResult result;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail(windowsError("wait", program, ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(windowsError("wait", program, ::GetLastError()));
  result.exitCode = static_cast<int>(code);
  return result;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(windowsError("GetModuleFileName", "", ::GetLastError()));
    if (n < buf.size()) return wideToUtf8(std::wstring_view(buf.data(), n));
    // Cut short: a longer path (up to 32767 characters) needs a larger buffer.
    if (buf.size() >= 32768) return fail(windowsError("GetModuleFileName", "", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

int currentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string environmentVariable(const std::string& name) { return win::env(name); }

Status setEnvironmentVariable(const std::string& name, const std::string& value) {
  if (::_wputenv_s(utf8ToWide(name).c_str(), utf8ToWide(value).c_str()) != 0) {
    return fail(fmt::format("set environment variable {}: invalid name or value", name));
  }
  return {};
}

}  // namespace orva::platform
