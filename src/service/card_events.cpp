/*
 * Keeps a map from reader name to card presence and turns each difference into event-stream text
 * for the subscribers. One watcher thread does the following: watch opens a context and hands it
 * to follow, which waits for status changes and calls relist when the set of readers changes. The
 * mutex guards the map, the streams and the flags, and is free during the wait for readers, so
 * that subscribe and stop can get in. stop cancels that wait and joins the thread only after the
 * watcher has set its done flag.
 */
#include "service/card_events.h"

#include <algorithm>

#include "base/log.h"
#include "jsonx/jsonx.h"

namespace orva::service {
namespace {

using Steady = std::chrono::steady_clock;

struct EventData {
  std::string reader;
  std::string state;
};
constexpr auto jsonFields(jsonx::Tag<EventData>) {
  return jsonx::fields(jsonx::field("reader", &EventData::reader), jsonx::field("state", &EventData::state));
}

std::string event(std::string_view name, std::string reader, std::string state) {
  // Reader names are plain texts, so the record always encodes.
  std::string data = jsonx::marshal(EventData{std::move(reader), std::move(state)}).value_or("{}");
  // The empty line at the end completes the event for the client. ("card", "R1", "inserted")
  // becomes "event: card", then data: {"reader":"R1","state":"inserted"}, then the empty line.
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

constexpr std::string_view kKeepAliveLine = ": keep-alive\n\n";
// How often stop cancels the watcher's wait again: a cancel that came just before the watcher
// began to wait is not seen by it.
constexpr auto kCancelRepeat = std::chrono::milliseconds(50);

}  // namespace

CardEvents::~CardEvents() { stop(); }

void CardEvents::start() {
  MutexLock lock(mu);
  if (started) return;
  started = true;
  // Set before the thread exists: the default time point lies far in the past and would make a
  // keep-alive due at once.
  nextKeepAlive = Steady::now() + kKeepAlive;
  watcher = std::thread([this] { watch(); });
}

void CardEvents::stop() {
  {
    MutexLock lock(mu);
    stopping = true;
    for (auto& s : streams) s->end();
    streams.clear();
    // wait_for gives up mu while it waits, which lets the watcher clear its context and set
    // watcherDone. Without a started watcher, or on a second call, the loop is skipped.
    while (started && !watcherDone) {
      if (watching) (void)watching->Cancel();
      changed.notify_all();
      changed.wait_for(mu, kCancelRepeat);
    }
  }
  if (watcher.joinable()) watcher.join();
}

// The present state is written and the stream added under one lock, so no change can fall between
// the two or be told twice. Pruning first frees the places of streams that have ended before the
// limit is checked.
std::shared_ptr<net::BodyStream> CardEvents::subscribe() {
  MutexLock lock(mu);
  prune();
  if (stopping || streams.size() >= kMaxSubscribers) return nullptr;
  auto s = std::make_shared<net::BodyStream>();
  for (const auto& [name, present] : readers) {
    s->write(event("reader", name, "attached"));
    if (present) s->write(event("card", name, "inserted"));
  }
  streams.push_back(s);
  return s;
}

size_t CardEvents::subscribers() {
  MutexLock lock(mu);
  prune();
  return streams.size();
}

void CardEvents::prune() {
  std::erase_if(streams, [](const auto& s) { return s->ended(); });
}

void CardEvents::publish(const std::string& text) {
  for (auto& s : streams) s->write(text);
  prune();
}

std::chrono::milliseconds CardEvents::untilKeepAlive() {
  MutexLock lock(mu);
  // Rounded up: with 0.4 ms left this gives 1 ms, where rounding down would give 0 and make follow
  // spin until the deadline. A deadline already past gives 0, not a negative wait.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive - Steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void CardEvents::keepAliveIfDue() {
  MutexLock lock(mu);
  if (Steady::now() < nextKeepAlive) return;
  publish(std::string(kKeepAliveLine));
  // Counted from now and not from the old deadline, so a late line is not followed by a burst to
  // catch up.
  nextKeepAlive = Steady::now() + kKeepAlive;
}

void CardEvents::watch() {
  // Limits the log to one line per outage; getting a context arms it again.
  bool reported = false;
  for (;;) {
    {
      MutexLock lock(mu);
      if (stopping) break;
    }
    auto ctx = newContext();
    if (ctx) {
      reported = false;
      if (!follow(**ctx)) break;
    } else if (!reported) {
      logPrintf("[CARD] cannot watch the card readers: {}; trying again", ctx.error().message());
      reported = true;
    }
    // The smart-card system is away: keep the streams open and try again in a while.
    auto until = Steady::now() + kRetryPause;
    for (;;) {
      keepAliveIfDue();
      MutexLock lock(mu);
      if (stopping || Steady::now() >= until) break;
      // Wakes at the earlier of the two times: with 5 s to pause and a keep-alive due in 2 s, it
      // wakes after 2 s, sends the line and waits the other 3 s.
      changed.wait_until(mu, std::min(until, nextKeepAlive));
    }
  }
  MutexLock lock(mu);
  watcherDone = true;
  changed.notify_all();
}

std::vector<ReaderWatch> CardEvents::relist(PcscContext& ctx) {
  // An error here usually means no reader at all; a context that is broken fails the next wait.
  std::vector<std::string> names = ctx.listReaders().value_or(std::vector<std::string>{});
  std::vector<ReaderWatch> list;
  list.push_back({kPnPNotification});
  MutexLock lock(mu);
  for (auto it = readers.begin(); it != readers.end();) {
    if (std::find(names.begin(), names.end(), it->first) != names.end()) {
      ++it;
      continue;
    }
    // A reader pulled out with its card in it gives two events, the card's removal first, so pages
    // never hold a card in a detached reader.
    if (it->second) publish(event("card", it->first, "removed"));
    publish(event("reader", it->first, "detached"));
    it = readers.erase(it);
  }
  for (const auto& name : names) {
    // A new reader is entered as holding no card; follow reports the card once its state arrives.
    if (readers.emplace(name, false).second) publish(event("reader", name, "attached"));
    list.push_back({name});
  }
  return list;
}

bool CardEvents::follow(PcscContext& ctx) {
  {
    MutexLock lock(mu);
    if (stopping) return false;
    watching = &ctx;
  }
  // Clears the pointer on every way out of follow, before watch destroys the context, so stop
  // cannot cancel one that is gone. It takes mu itself, so no return may happen with mu still held
  // outside this scope.
  struct Unwatch {
    CardEvents& e;
    ~Unwatch() {
      MutexLock lock(e.mu);
      e.watching = nullptr;
    }
  } unwatch{*this};

  std::vector<ReaderWatch> list = relist(ctx);
  for (;;) {
    {
      MutexLock lock(mu);
      if (stopping) return false;
    }
    auto changedState = ctx.GetStatusChange(list, untilKeepAlive());
    if (!changedState) {
      if (changedState.error().is(ErrorKind::canceled)) continue;
      logPrintf("[CARD] watching the card readers failed: {}", changedState.error().message());
      return true;
    }
    if (*changedState) {
      bool readersChanged = false;
      {
        MutexLock lock(mu);
        for (auto& w : list) {
          if (w.reader == kPnPNotification) {
            readersChanged = readersChanged || (w.eventState & kStateChanged) != 0;
          } else if ((w.eventState & (kStateUnknown | kStateIgnore)) != 0) {
            readersChanged = true;  // the reader went away
          } else {
            bool present = (w.eventState & kStatePresent) != 0;
            auto it = readers.find(w.reader);
            // Compared with the map and not with the last state flags, so other state changes of a
            // reader send nothing.
            if (it != readers.end() && it->second != present) {
              it->second = present;
              publish(event("card", w.reader, present ? "inserted" : "removed"));
            }
          }
          // The state just seen becomes the one the next wait compares with; left as it was, the
          // same change would be reported again.
          w.currentState = w.eventState & ~kStateChanged;
        }
      }
      if (readersChanged) {
        std::vector<ReaderWatch> next = relist(ctx);
        // Readers still there keep what is known of them, so their next change is a real one.
        for (auto& n : next) {
          auto old = std::find_if(list.begin(), list.end(), [&](const ReaderWatch& w) { return w.reader == n.reader; });
          if (old != list.end()) n.currentState = old->currentState;
        }
        list = std::move(next);
      }
    }
    keepAliveIfDue();
  }
}

}  // namespace orva::service
