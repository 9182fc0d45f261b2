/*
 * Sends the samples in turn over a connection that it rebuilds whenever a step fails. parseSample
 * turns the command-line text into a Sample; runLoop holds the session, the index of the next
 * sample and the count of finished passes. The last two survive a reconnect, so the sequence goes
 * on where it stopped. A null session is the sign that a connection is needed.
 */
#include "sim-loop/loop.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace orva::simloop {
namespace {

void say(const LoopOptions& o, std::string_view line) {
  std::fprintf(stderr, "%s: %.*s\n", o.name.c_str(), static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace

// Cuts the text at the first colon and each test at its first equals sign: "T1:GLU=5.4,NA=140"
// gives barcode T1 with the pairs GLU/5.4 and NA/140. An empty barcode or code is refused, an
// empty value is kept.
Result<Sample> parseSample(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(fmt::format("sample {} wants BARCODE:CODE=VALUE,...", quote(text)));
  }
  Sample s;
  s.barcode = std::string(text.substr(0, colon));
  for (auto test : splitOn(text.substr(colon + 1), ",")) {
    auto eq = test.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return fail(fmt::format("sample {}: {} wants CODE=VALUE", quote(text), quote(test)));
    }
    s.tests.emplace_back(std::string(test.substr(0, eq)), std::string(test.substr(eq + 1)));
  }
  if (s.tests.empty()) return fail(fmt::format("sample {} wants BARCODE:CODE=VALUE,...", quote(text)));
  return s;
}

int runLoop(const LoopOptions& o, const Connect& connect) {
  if (o.samples.empty()) {
    say(o, "nothing to send: give at least one --sample");
    return 2;
  }
  std::unique_ptr<Session> session;
  bool waiting = false;  // the bridge was not there at the last attempt (said once per streak)
  std::size_t next = 0;
  int rounds = 0;
  for (;;) {
    if (!session) {
      auto made = connect(o.address);
      if (!made) {
        if (!waiting) say(o, fmt::format("waiting for the bridge at {}: {}", o.address, made.error().message()));
        waiting = true;
        std::this_thread::sleep_for(o.retry);
        continue;
      }
      waiting = false;
      session = std::move(*made);
      say(o, fmt::format("connected to {}", o.address));
    }
    const Sample& s = o.samples[next];
    if (auto st = session->sendResults(s); !st) {
      say(o, fmt::format("sending {} failed: {}; connecting again", s.barcode, st.error().message()));
      session.reset();
      std::this_thread::sleep_for(o.retry);
      continue;
    }
    say(o, fmt::format("sent {} ({} result{})", s.barcode, s.tests.size(), s.tests.size() == 1 ? "" : "s"));
    // Moves on only after a successful send, so a failed sample is tried again on the next
    // connection.
    next = (next + 1) % o.samples.size();
    // A pass ends when next wraps to 0: two samples and rounds = 3 return after the sixth
    // successful send, without a last idle.
    if (next == 0 && o.rounds > 0 && ++rounds >= o.rounds) return 0;
    if (auto st = session->idle(o.every); !st) {
      say(o, fmt::format("line lost: {}; connecting again", st.error().message()));
      session.reset();
      std::this_thread::sleep_for(o.retry);
    }
  }
}

}  // namespace orva::simloop
