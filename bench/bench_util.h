// What the benchmarks share: the raw durable write they measure the product against, timing, and
// the in-turn comparison of a product path against its anchors.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::bench {

// The floor: the same durable replace any careful program does, with nothing around it.
inline Status rawDurableWrite(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", tmp, errno));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return fail(systemError("write", tmp, errno));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(systemError("open", dir, errno));
  ok = ::fsync(dfd) == 0;
  ::close(dfd);
  if (!ok) return fail(systemError("sync", dir, errno));
  return {};
}

template <typename F>
double secondsOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Where a benchmark writes when no folder is given: TMPDIR, else /tmp.
inline std::string defaultBenchDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One thing timed by compareInTurn.
struct Timed {
  std::string label;  // in the output: "ingest (frame, parse, spool put, ACK)", "raw durable write"
  std::string name;   // in ratios: "ingest", "raw"
  std::string unit;   // of the rate: "messages", "writes"
  std::function<void()> once;
  std::string goal;   // anchors only: the goal on ours/this ("goal >= 0.8"), or why there is none
};

// The figures of one Timed in one comparison.
struct TurnFigures {
  double rate = 0;    // calls per second over the total time in turn
  double median = 0;  // seconds of the median call in turn
  double stream = 0;  // calls per second as an uninterrupted stream
};

// Ours (kinds[0]) against its anchors, `count` calls of each: first in turn (every round calls each
// once, the first of the round rotating, so all see the same moments of the shared disk), then each
// as an uninterrupted stream. Prints rate, mean and median of each, ours against every anchor by
// total and by median time, and the streams; returns the figures in the order given.
inline std::vector<TurnFigures> compareInTurn(int count, const std::vector<Timed>& kinds) {
  const size_t k = kinds.size();
  std::vector<std::vector<double>> times(k);
  for (int i = 0; i < count; ++i) {
    for (size_t j = 0; j < k; ++j) {
      const size_t which = (j + size_t(i)) % k;
      times[which].push_back(secondsOf(kinds[which].once));
    }
  }
  std::vector<TurnFigures> f(k);
  int width = 0;
  for (const Timed& t : kinds) width = std::max(width, int(t.label.size()) + 1);
  std::printf("in turn, %d of each:\n", count);
  for (size_t j = 0; j < k; ++j) {
    f[j].rate = count / std::accumulate(times[j].begin(), times[j].end(), 0.0);
    f[j].median = median(times[j]);
    const std::string label = kinds[j].label + ":";
    std::printf("  %-*s %8.1f %s/s (mean %.3f ms, median %.3f ms)\n", width, label.c_str(), f[j].rate,
                kinds[j].unit.c_str(), 1000 / f[j].rate, 1000 * f[j].median);
  }
  for (size_t j = 1; j < k; ++j) {
    std::printf("  %s/%s: %.3f by total time, %.3f by median time  (%s)\n", kinds[0].name.c_str(),
                kinds[j].name.c_str(), f[0].rate / f[j].rate, f[j].median / f[0].median, kinds[j].goal.c_str());
  }
  std::printf("streams, %d of each:", count);
  for (size_t j = 0; j < k; ++j) {
    const double seconds = secondsOf([&] {
      for (int i = 0; i < count; ++i) kinds[j].once();
    });
    f[j].stream = count / seconds;
    std::printf("%s %s %.1f %s/s", j ? "," : "", kinds[j].name.c_str(), f[j].stream, kinds[j].unit.c_str());
  }
  for (size_t j = 1; j < k; ++j) {
    std::printf(", %s/%s %.3f", kinds[0].name.c_str(), kinds[j].name.c_str(), f[0].stream / f[j].stream);
  }
  std::printf("\n");
  return f;
}

}  // namespace orva::bench
