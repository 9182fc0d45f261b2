// Card events for web pages (GET /reader/events): one watcher thread follows the readers through
// the PC/SC seam (GetStatusChange on a context of its own) and hands every change to each
// subscriber's event stream, so pages can read the card once when it is inserted instead of
// polling /reader. Events carry reader names and card presence only, never card data:
//   event: reader   data: {"reader":"<name>","state":"attached"|"detached"}
//   event: card     data: {"reader":"<name>","state":"inserted"|"removed"}
// and a comment line every kKeepAlive keeps idle streams open.
//
// Thread-safety: subscribe and subscribers may be called from any thread; start and stop from the
// owner only. The watcher never takes the reader lock: watching does not disturb a card read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "net/http.h"
#include "service/pcsc.h"

namespace orva::service {

class CardEvents {
 public:
  static constexpr size_t kMaxSubscribers = 32;
  static constexpr auto kKeepAlive = std::chrono::seconds(15);
  // Between attempts to reach the smart-card system when it is not running.
  static constexpr auto kRetryPause = std::chrono::seconds(5);

  CardEvents() = default;
  ~CardEvents();  // stops
  CardEvents(const CardEvents&) = delete;
  CardEvents& operator=(const CardEvents&) = delete;

  // Starts the watcher thread (once).
  void start() EXCLUDES(mu);
  // Ends the watcher and every subscriber's stream; returns once the watcher has ended.
  void stop() EXCLUDES(mu);

  // A new subscriber's stream, already holding the present state (a reader event per attached
  // reader, a card inserted event per card in one); none when kMaxSubscribers streams are open or
  // the events have stopped. The stream is released when it ends (the client went away).
  std::shared_ptr<net::BodyStream> subscribe() EXCLUDES(mu);
  // Streams still open.
  size_t subscribers() EXCLUDES(mu);

 private:
  void watch() EXCLUDES(mu);
  // Follows the readers on one context until it fails or stop; false when stopping.
  bool follow(PcscContext& ctx) EXCLUDES(mu);
  // Brings the known readers in line with the system's list and returns the watch list for it.
  std::vector<ReaderWatch> relist(PcscContext& ctx) EXCLUDES(mu);
  // Sends a comment line when one is due.
  void keepAliveIfDue() EXCLUDES(mu);
  std::chrono::milliseconds untilKeepAlive() EXCLUDES(mu);
  void publish(const std::string& event) REQUIRES(mu);
  void prune() REQUIRES(mu);

  Mutex mu;
  std::condition_variable_any changed;  // stopping set, or the watcher ended
  std::vector<std::shared_ptr<net::BodyStream>> streams GUARDED_BY(mu);
  std::map<std::string, bool> readers GUARDED_BY(mu);  // reader name → card present, as last seen
  PcscContext* watching GUARDED_BY(mu) = nullptr;      // the watcher's context, for stop to cancel
  std::chrono::steady_clock::time_point nextKeepAlive GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool watcherDone GUARDED_BY(mu) = false;
  std::thread watcher;  // started and joined by the owner's start and stop
};

}  // namespace orva::service
