#include "base/log.h"

#include <cstdio>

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
    // Standard error is unbuffered: the line leaves at once. A lost line (no console) is not reported.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void setLogSink(std::function<void(std::string_view line)> fn) {
  Output& out = output();
  MutexLock lock(out.mu);
  out.sink = std::move(fn);
}

}  // namespace orva
