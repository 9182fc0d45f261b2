// The process logger: one line per call, prefixed with the local "YYYY/MM/DD HH:MM:SS ", written
// to standard error in a single write so lines of different tasks never mix. Thread-safe; a sink
// runs under the logger's lock and must not log itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orva {

// Writes text as one log line (a line break is added unless the text ends with one).
void logLine(std::string_view text);

template <typename... Args>
void logPrintf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where finished lines (prefix included) go; an empty function restores standard error.
// For tests and for the service manager's own log.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace orva
