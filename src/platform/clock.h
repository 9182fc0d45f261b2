// The clock seam: wall time for what is shown or stored, a monotonic clock for durations (ticks,
// ages of caches, back-offs), and waiting until a monotonic instant unless a context ends first.
// The program uses Clock::system(); tests pass tests/support's FakeClock, whose time moves only
// when the test advances it, so 20 s ticks and 72 h ages run in milliseconds.
// Thread-safety: every method may be called from any thread; Clock::system() lives forever.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/timefmt.h"

namespace orva::platform {

class Clock {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Wall time: only for what is shown to people or stored in files.
  virtual SysTime now() const = 0;
  // Monotonic time: for every duration the program measures.
  virtual Mono monotonic() const = 0;
  // Waits until monotonic() reaches t or ctx ends; true when ctx has ended.
  virtual bool waitUntil(Context& ctx, Mono t) = 0;
  bool waitFor(Context& ctx, Duration d) { return waitUntil(ctx, monotonic() + d); }

  // The computer's clocks.
  static Clock& system();
};

}  // namespace orva::platform
