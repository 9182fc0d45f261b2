// Error values: a message, an optional wrapped cause and a kind that callers test through the
// wrap chain. Result<T> carries either a value or an Error; nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orva {

enum class ErrorKind {
  plain,
  api,             // the cloud platform itself refused
  not_connected,   // no live connection to hand an order to
  order_rejected,  // the analyser refused an order
  line_contention, // both ends of an ASTM line bid at once
  timeout,         // a deadline passed
  canceled,        // the caller's context ended
  eof,             // the peer closed the stream
  server_closed,   // a server stopped because it was closed on purpose
  already_exists,  // a file or folder of that name is there (EEXIST)
  not_found,       // no file or folder of that name (ENOENT)
  not_durable,     // the change is in place but may not survive a power cut (a folder sync failed)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::plain)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose text is "prefix: cause" and that keeps the cause for is().
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with a freely formatted text that still keeps the cause (for "%w" inside a text).
  static Error withCause(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::plain) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error from a failed system call: "op path: reason" (the path left out when empty). EEXIST and
// ENOENT give the already_exists and not_found kinds, so callers need not ask the disk again why.
Error systemError(std::string_view op, std::string_view path, int errnum);

#if defined(_WIN32)
// An error from a failed Windows call: "op path: reason" with the system's own text for code (a
// GetLastError or WSAGetLastError value) in the user's language, the path left out when empty. The
// codes for a name that is taken and for a missing file or folder give already_exists and
// not_found, as systemError does.
Error windowsError(std::string_view op, std::string_view path, unsigned long code);
#endif

}  // namespace orva

template <>
struct fmt::formatter<orva::Error> : fmt::formatter<std::string_view> {
  auto format(const orva::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
