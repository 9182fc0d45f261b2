#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace orva {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return withCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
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
  const ErrorKind kind = errnum == EEXIST   ? ErrorKind::already_exists
                         : errnum == ENOENT ? ErrorKind::not_found
                                            : ErrorKind::plain;
  if (path.empty()) return Error(fmt::format("{}: {}", op, reason), kind);
  return Error(fmt::format("{} {}: {}", op, path, reason), kind);
}

}  // namespace orva
