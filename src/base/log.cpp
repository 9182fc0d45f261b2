#include "base/log.h"

#include <unistd.h>

#include "base/thread_annotations.h"
#include "base/timefmt.h"

namespace orva {
namespace {

// Where finished lines go. The lock also keeps whole lines from interleaving.
struct Output {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);  // empty: standard error
};
Output& output() {
  static Output out;
  return out;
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
  Output& out = output();
  MutexLock lock(out.mu);
  if (out.sink) {
    out.sink(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(std::string_view line)> fn) {
  Output& out = output();
  MutexLock lock(out.mu);
  out.sink = std::move(fn);
}

}  // namespace orva
