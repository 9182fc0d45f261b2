// The card events hub over a scripted smart-card system: readers come and go, cards go in and
// out, and every subscriber hears it in order.
#include "service/card_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "support/wait.h"

namespace orva::service {
namespace {

using namespace std::chrono_literals;

// Readers and cards the test sets; GetStatusChange wakes when they change.
struct ScriptedSystem {
  // Guards the members below, which the test's thread changes while a watcher reads them.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, bool> readers;  // name → card present
  int generation = 0;
  bool cancelled = false;

  // Applies the edit under the lock, so several changes made in one call are seen together, then
  // wakes a waiting GetStatusChange.
  void set(const std::function<void(std::map<std::string, bool>&)>& edit) {
    std::lock_guard lock(mu);
    edit(readers);
    ++generation;
    changed.notify_all();
  }
};

class ScriptedContext : public PcscContext {
 public:
  explicit ScriptedContext(ScriptedSystem& sys) : sys_(sys) {}
  Result<std::unique_ptr<PcscCard>> connect(const std::string&, ShareMode, Protocol) override {
    return fail("no cards here");
  }
  Result<std::vector<std::string>> listReaders() override {
    std::lock_guard lock(sys_.mu);
    std::vector<std::string> out;
    for (const auto& [name, present] : sys_.readers) out.push_back(name);
    return out;
  }
  orva::Status release() override { return {}; }
  // Gives false on timeout, a canceled error after Cancel, and true with each eventState filled in
  // when something differs from what the caller last knew.
  Result<bool> GetStatusChange(std::vector<ReaderWatch>& watch, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(sys_.mu);
    // The entry kPnPNotification names no reader: its state carries the number of readers in the
    // high 16 bits, so two readers read as 0x20000.
    auto differs = [&] {
      for (const auto& w : watch) {
        if (w.reader == kPnPNotification) {
          if (w.currentState != static_cast<std::uint32_t>(sys_.readers.size()) << 16) return true;
        } else if (w.currentState != stateOf(w.reader)) {
          return true;
        }
      }
      return false;
    };
    // The condition is tested before the first wait, so a change made between two calls is found
    // at once and not lost. The lock is released while waiting, which lets set and Cancel in.
    if (!sys_.changed.wait_for(lock, timeout, [&] { return sys_.cancelled || differs(); })) return false;
    if (sys_.cancelled) {
      // Used up here, so one Cancel ends one wait. A Cancel made while nobody waits stays pending
      // and ends the next call.
      sys_.cancelled = false;
      return fail("cancelled", ErrorKind::canceled);
    }
    for (auto& w : watch) {
      std::uint32_t now = w.reader == kPnPNotification ? static_cast<std::uint32_t>(sys_.readers.size()) << 16
                                                        : stateOf(w.reader);
      // Only entries that differ get kStateChanged. currentState stays as it was, and moving it
      // forward is the caller's part.
      w.eventState = now | (now != w.currentState ? kStateChanged : 0);
    }
    return true;
  }
  orva::Status Cancel() override {
    std::lock_guard lock(sys_.mu);
    sys_.cancelled = true;
    sys_.changed.notify_all();
    return {};
  }

 private:
  // Call with mu held. It does not lock by itself, since its caller already has the mutex and
  // std::mutex cannot be locked twice by one thread.
  std::uint32_t stateOf(const std::string& reader) const {
    auto it = sys_.readers.find(reader);
    if (it == sys_.readers.end()) return kStateUnknown;
    return it->second ? kStatePresent : kStateEmpty;
  }
  ScriptedSystem& sys_;
};

// Builds the exact text of one event, ended by a blank line. The doubled braces are fmt's escape
// for a single one.
std::string ev(const char* kind, const char* reader, const char* state) {
  return fmt::format("event: {}\ndata: {{\"reader\":\"{}\",\"state\":\"{}\"}}\n\n", kind, reader, state);
}

class CardEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = setContextFactory([this]() -> Result<std::unique_ptr<PcscContext>> {
      return std::make_unique<ScriptedContext>(sys_);
    });
  }
  void TearDown() override {
    // The watcher ends first, while the scripted factory and sys_ are still there. A test may have
    // stopped the hub already, so this can be a second stop.
    events_.stop();
    setContextFactory(previous_);
  }
  // Reads what the stream holds until want has arrived (bounded); returns everything read.
  bool heard(net::BodyStream& s, std::string& got, const std::string& want) {
    return test::waitUntil(
        [&] {
          got += s.take(std::chrono::steady_clock::now());
          return got.find(want) != std::string::npos;
        },
        10s);
  }

  // Declared before events_ and so destroyed after it: the contexts the hub opens hold a reference
  // to it.
  ScriptedSystem sys_;
  CardEvents events_;
  ContextFactory previous_;
};

TEST_F(CardEventsTest, ReadersAndCardsComingAndGoingReachEverySubscriberInOrder) {
  // Set before the start, so the reader and its card belong to the first state the watcher finds.
  sys_.set([](auto& r) { r["A"] = true; });
  events_.start();
  auto first = events_.subscribe();
  ASSERT_TRUE(first);
  std::string got;
  ASSERT_TRUE(heard(*first, got, ev("card", "A", "inserted"))) << got;
  EXPECT_EQ(got, ev("reader", "A", "attached") + ev("card", "A", "inserted"));

  auto second = events_.subscribe();
  ASSERT_TRUE(second);
  std::string late;
  ASSERT_TRUE(heard(*second, late, ev("card", "A", "inserted")));
  EXPECT_EQ(late, got) << "a late subscriber starts from the present state";

  // One change at a time, each heard before the next is made.
  struct Step {
    // One edit of the scripted readers and the exact text it must add to each stream.
    std::function<void(std::map<std::string, bool>&)> edit;
    std::string want;
  };
  const Step steps[] = {
      {[](auto& r) { r["B"] = false; }, ev("reader", "B", "attached")},
      {[](auto& r) { r["A"] = false; }, ev("card", "A", "removed")},
      {[](auto& r) { r["B"] = true; }, ev("card", "B", "inserted")},
      {[](auto& r) { r.erase("B"); }, ev("card", "B", "removed") + ev("reader", "B", "detached")},
  };
  std::string want;
  got.clear();
  for (const Step& step : steps) {
    sys_.set(step.edit);
    want += step.want;
    // Waiting here keeps the steps apart. Two quick edits could reach the watcher as a single
    // difference, and the events between them would be missing.
    ASSERT_TRUE(heard(*first, got, want)) << got;
  }
  EXPECT_EQ(got, want);
  late.clear();
  // This stream was not read during the steps, so it must have kept all their events in order.
  ASSERT_TRUE(heard(*second, late, want)) << late;
  EXPECT_EQ(late, want);

  // Stopping ends every stream and the watcher, even while it waits for a change.
  events_.stop();
  EXPECT_TRUE(first->ended());
  EXPECT_TRUE(second->ended());
  // A stopped hub takes no new subscribers.
  EXPECT_FALSE(events_.subscribe());
}

TEST_F(CardEventsTest, ThirtyTwoSubscribersAtMostAndEndedOnesMakeRoom) {
  events_.start();
  std::vector<std::shared_ptr<net::BodyStream>> streams;
  for (size_t i = 0; i < CardEvents::kMaxSubscribers; ++i) {
    auto s = events_.subscribe();
    ASSERT_TRUE(s) << i;
    streams.push_back(std::move(s));
  }
  EXPECT_FALSE(events_.subscribe());
  streams[3]->end();  // the server noticed that page leave
  // Ending the stream is enough to free its place, even though the test still holds the pointer.
  EXPECT_EQ(events_.subscribers(), CardEvents::kMaxSubscribers - 1);
  // The returned pointer is dropped at once, yet the next call must be refused: a place is freed
  // by ending the stream, not by letting go of it.
  EXPECT_TRUE(events_.subscribe());
  EXPECT_FALSE(events_.subscribe());
}

}  // namespace
}  // namespace orva::service
