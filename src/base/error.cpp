/*
 * Builds errors that keep the error they wrap, and turns failed system calls into the same form.
 * Wrapping makes a new error that owns a copy of its cause; is() walks that chain, so a kind set
 * deep down by systemError or windowsError is still found from the top.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "base/windows/utf16.h"
#endif

namespace orva {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  // The outer error is plain whatever the cause was: after wrapping a not_found error, kind()
  // gives plain while is(ErrorKind::not_found) stays true.
  Error e(std::move(message), ErrorKind::plain);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  // The C library's text for errnum, taken in a thread-safe way on every system.
  const std::string reason = std::generic_category().message(errnum);
  // Any other code, such as EACCES, stays plain and can be told apart only by its text.
  const ErrorKind kind = errnum == EEXIST   ? ErrorKind::already_exists
                         : errnum == ENOENT ? ErrorKind::not_found
                                            : ErrorKind::plain;
  if (path.empty()) return Error(fmt::format("{}: {}", op, reason), kind);
  return Error(fmt::format("{} {}: {}", op, path, reason), kind);
}

#if defined(_WIN32)
Error windowsError(std::string_view op, std::string_view path, unsigned long code) {
  wchar_t buf[512];
  // No arguments are passed, so IGNORE_INSERTS must leave placeholders such as %1 as they are. On
  // failure n is 0, and the reason falls back to the code's number.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             static_cast<DWORD>(std::size(buf)), nullptr);
  // The system's texts are sentences ending in ".\r\n"; the reason reads as a phrase after "op path:".
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  const std::string reason = n > 0 ? wideToUtf8(std::wstring_view(buf, n)) : fmt::format("Windows error {}", code);
  const ErrorKind kind = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? ErrorKind::already_exists
                         : code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::not_found
                                                                                        : ErrorKind::plain;
  if (path.empty()) return Error(fmt::format("{}: {}", op, reason), kind);
  return Error(fmt::format("{} {}: {}", op, path, reason), kind);
}
#endif

}  // namespace orva
