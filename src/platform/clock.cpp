/*
 * Backs the clock interface with the standard library's clocks and leaves waiting to the context.
 */
#include "platform/clock.h"

namespace orva::platform {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  Mono monotonic() const override { return std::chrono::steady_clock::now(); }
  // The deadline is a steady_clock instant, so setting the wall clock does not move it.
  bool waitUntil(Context& ctx, Mono t) override { return ctx.waitUntil(t); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock* const clock = new SystemClock();  // never destroyed: threads may outlive main
  return *clock;
}

}  // namespace orva::platform
