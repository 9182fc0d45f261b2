#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/timefmt.h"

namespace orva {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = formatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(std::string_view line)> fn) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(fn);
}

}  // namespace orva
