// Power cuts at random points of a stream of result batches, on the fault-injecting file system:
// after each cut every batch that was acknowledged (put returned OK, or the link answered with an
// acceptance) is readable from the spool, and no batch is there twice; also while several puts
// share one folder sync. ORVA_POWER_CUT_ROUNDS sets the number of cuts per test (1,000 by default;
// the threaded tests run a fraction of it); ORVA_POWER_CUT_SEED repeats a run. The links are served
// over loopback, with the test as the analyser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/thread_annotations.h"
#include "bridge/host.h"
#include "bridge/links/astm.h"
#include "bridge/links/hl7.h"
#include "bridge/links/link.h"
#include "bridge/spool.h"
#include "net/tcp.h"
#include "support/fake_clock.h"
#include "support/fault_fs.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// A spool folder on the fault-injecting file system whose sub-folders are durable. Every
// kRoundsPerDisk cuts the disk starts empty again, so checking it stays cheap; within that span
// the batches of earlier rounds must survive the later cuts too.
struct PowerCutRig {
  static constexpr std::string_view kDir = "/data/spool";
  static constexpr long kRoundsPerDisk = 25;
  test::FakeClock clock;
  std::unique_ptr<test::FaultFs> disk;
  test::FaultFs* fs = nullptr;
  std::mt19937_64 rng;
  std::uint64_t seed;

  PowerCutRig() : seed(static_cast<std::uint64_t>(envNumber("ORVA_POWER_CUT_SEED", std::random_device{}()))) {
    rng.seed(seed);
    freshDisk();
  }
  void freshDisk() {
    disk = std::make_unique<test::FaultFs>(clock);
    fs = disk.get();
    for (std::string_view sub : {kPending, kDone, kFailed}) {
      EXPECT_TRUE(platform::makeDirs(joinPath(kDir, sub), 0700, *fs));
    }
    fs->syncAll();
  }
  Spool open() { return Spool(std::string(kDir), *fs, clock); }

  // Arms a cut within the next maxChanges changes (one put makes about seven), by default within
  // the next few puts; starts a fresh disk (and forgets what was acknowledged) every
  // kRoundsPerDisk rounds.
  void armCut(long round, std::set<std::string>& acked, long maxChanges = 50) {
    if (round % kRoundsPerDisk == 0) {
      freshDisk();
      acked.clear();
    }
    fs->cutAfter(std::uniform_int_distribution<long>(1, maxChanges)(rng));
  }

  // After the power comes back: each acknowledged key is in pending/ exactly once, no key is there
  // twice, and every item name there loads. key(item) names the batch an item holds.
  template <typename KeyFn>
  void check(const std::set<std::string>& acked, KeyFn key, int round) {
    SCOPED_TRACE(testing::Message() << "ORVA_POWER_CUT_SEED=" << seed);
    fs->powerCycle();
    Spool sp = open();
    auto items = sp.list(kPending, 0);
    ASSERT_EQ(sp.count(kPending), static_cast<int>(items.size())) << "an unreadable item after cut " << round;
    std::map<std::string, int> seen;
    for (const auto& item : items) ++seen[key(item)];
    for (const auto& [k, n] : seen) ASSERT_EQ(n, 1) << k << " stored twice, cut " << round;
    for (const auto& k : acked) ASSERT_TRUE(seen.contains(k)) << k << " acknowledged but lost by cut " << round;
  }
};

// Batch number `number`, named "batch-<number>" in its raw text; four batches in a row share a
// receipt time, so their names collide and move on, as a burst from one analyser does.
ResultBatch numberedBatch(int number) {
  ResultBatch b;
  b.deviceID = "dev1";
  b.protocol = "astm";
  b.receivedAt.at = SysTime(std::chrono::seconds(1'796'000'000) + std::chrono::milliseconds(number / 4));
  b.raw = fmt::format("batch-{}", number);
  LabResult r;
  r.testCode = "GLU";
  r.value = "5.4";
  b.results.push_back(r);
  return b;
}

TEST(PowerCut, EveryBatchWhosePutReturnedSurvivesAndNoneIsDuplicated) {
  PowerCutRig rig;
  const long rounds = envNumber("ORVA_POWER_CUT_ROUNDS", 1000);
  std::set<std::string> acked;
  int next = 0;
  for (long round = 0; round < rounds; ++round) {
    rig.armCut(round, acked);
    Spool sp = rig.open();
    for (int n = 0; n < 100; ++n) {  // bounded: the cut comes within a few puts
      const ResultBatch b = numberedBatch(next++);
      if (!sp.put(b)) break;
      acked.insert(b.raw);
    }
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, [](const SpoolItem& i) { return i.batch.raw; }, round));
  }
}

// The disk model the grouped tests rely on: a folder sync makes durable the names as they stood
// when it began, and only when it ends; one still running at a cut makes nothing durable; syncs
// that end out of order never take back what a later-begun one made durable.
TEST(PowerCut, AFolderSyncCoversOnlyTheNamesThatPrecededIt) {
  test::FakeClock clock;
  test::FaultFs fs(clock);
  ASSERT_TRUE(platform::makeDirs("/d", 0700, fs));
  fs.syncAll();
  auto durableFile = [&](const std::string& path) {
    auto f = fs.openWrite(path, platform::OpenMode::exclusive, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("x"));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->close());
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs.list("/d").value_or(std::vector<platform::DirEntry>{})) out.push_back(e.name);
    return out;
  };
  using Names = std::vector<std::string>;

  // A rename made while the sync runs needs a later sync.
  durableFile("/d/a.tmp");
  durableFile("/d/b.tmp");
  ASSERT_TRUE(fs.rename("/d/a.tmp", "/d/a"));
  fs.setSyncGate([&](const std::string&) {
    fs.setSyncGate(nullptr);  // only the first sync: this gate runs outside the lock
    EXPECT_TRUE(fs.rename("/d/b.tmp", "/d/b"));
  });
  EXPECT_TRUE(fs.syncDir("/d"));
  fs.cutNow();
  fs.powerCycle();
  EXPECT_EQ(names(), (Names{"a", "b.tmp"}));

  // A sync running when the power goes fails and makes nothing durable.
  ASSERT_TRUE(fs.rename("/d/b.tmp", "/d/b"));
  fs.setSyncGate([&](const std::string&) { fs.cutNow(); });
  EXPECT_FALSE(fs.syncDir("/d"));
  fs.setSyncGate(nullptr);
  fs.powerCycle();
  EXPECT_EQ(names(), (Names{"a", "b.tmp"}));

  // An earlier-begun sync that ends last keeps what the later one made durable.
  Mutex mu;
  std::condition_variable_any cv;
  bool firstHeld = false, release = false;
  fs.setSyncGate([&](const std::string&) {
    MutexLock lock(mu);
    if (firstHeld) return;
    firstHeld = true;
    cv.notify_all();
    while (!release) cv.wait(mu);
  });
  std::thread first([&] { EXPECT_TRUE(fs.syncDir("/d")); });
  {
    MutexLock lock(mu);
    while (!firstHeld) cv.wait(mu);
  }
  ASSERT_TRUE(fs.rename("/d/b.tmp", "/d/b"));
  EXPECT_TRUE(fs.syncDir("/d"));
  {
    MutexLock lock(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  fs.setSyncGate(nullptr);
  fs.cutNow();
  fs.powerCycle();
  EXPECT_EQ(names(), (Names{"a", "b"}));
}

// Several puts wait on one folder sync of pending/ while the power goes: the first sync is held
// until every put has renamed its file into place (all but its leader's after it began), and the
// power goes during the next one. Only a put whose rename preceded a finished sync may have
// returned success, so whatever returned success is there after the cut.
TEST(PowerCut, PutsWaitingOnOneFolderSyncAreReleasedOnlyByASyncBegunAfterTheirRename) {
  constexpr int kPuts = 8;
  const long rounds = std::max(1L, envNumber("ORVA_POWER_CUT_ROUNDS", 1000) / 10);
  const std::string pending = joinPath(PowerCutRig::kDir, kPending);
  PowerCutRig rig;
  int next = 0;
  for (long round = 0; round < rounds; ++round) {
    rig.freshDisk();
    Spool sp = rig.open();
    Mutex mu;
    std::condition_variable_any cv;
    int syncs = 0;
    bool release = false;
    rig.fs->setSyncGate([&](const std::string& dir) {
      if (dir != pending) return;
      MutexLock lock(mu);
      if (++syncs == 1) {
        while (!release) cv.wait(mu);
      } else if (syncs == 2) {
        rig.fs->cutNow();
      }
    });
    std::vector<ResultBatch> batches;
    for (int i = 0; i < kPuts; ++i) batches.push_back(numberedBatch(next++));
    std::vector<int> stored(kPuts, 0);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kPuts; ++i) threads.emplace_back([&, i] { stored[i] = sp.put(batches[i]) ? 1 : 0; });
      // Every put has renamed its item into pending/ (none can return before the first sync ends).
      const bool renamed = test::waitUntil(
          [&] {
            auto entries = rig.fs->list(pending);
            return entries && std::count_if(entries->begin(), entries->end(), [](const platform::DirEntry& e) {
                                return isItemName(e.name);
                              }) == kPuts;
          },
          10s, 1ms);
      {
        MutexLock lock(mu);
        release = true;
        cv.notify_all();
      }
      ASSERT_TRUE(renamed) << "the puts did not all reach their rename, round " << round;
    }
    std::set<std::string> acked;
    for (int i = 0; i < kPuts; ++i) {
      if (stored[i]) acked.insert(batches[i].raw);
    }
    // The first sync's leader renamed before it began.
    ASSERT_FALSE(acked.empty()) << "round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, [](const SpoolItem& i) { return i.batch.raw; }, static_cast<int>(round)));
  }
}

// Threads put at once, with the power cut at a random change and every folder sync giving the
// others a moment to rename while it runs: after each cut every put that returned success is there
// exactly once and every item loads.
TEST(PowerCut, ConcurrentPutsSurviveCutsAtRandomPoints) {
  constexpr int kThreads = 6;
  const long rounds = std::max(1L, envNumber("ORVA_POWER_CUT_ROUNDS", 1000) / 4);
  PowerCutRig rig;
  std::set<std::string> acked;
  int next = 0;
  for (long round = 0; round < rounds; ++round) {
    rig.armCut(round, acked, kThreads * 7 * 4);  // within about four puts of each thread
    rig.fs->setSyncGate([](const std::string&) { std::this_thread::yield(); });
    Spool sp = rig.open();
    std::vector<std::vector<std::string>> storedBy(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        const int first = next;
        next += 100;
        threads.emplace_back([&, t, first] {
          for (int n = 0; n < 100; ++n) {  // bounded: the cut comes within a few puts
            const ResultBatch b = numberedBatch(first + n);
            if (!sp.put(b)) return;
            storedBy[t].push_back(b.raw);
          }
        });
      }
    }
    for (const auto& v : storedBy) acked.insert(v.begin(), v.end());
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, [](const SpoolItem& i) { return i.batch.raw; }, static_cast<int>(round)));
  }
}

// The host the links see in the service: onResults returns only once the batch is in the spool.
class SpoolHost final : public Host {
 public:
  explicit SpoolHost(PowerCutRig& rig) : rig_(rig) {}
  Status onResults(const ResultBatch& batch) override { return rig_.open().put(batch); }
  std::vector<Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }

 private:
  PowerCutRig& rig_;
};

// An analyser on the far side of a link under test.
struct Analyser {
  // The link's serving of one connection; it returns when the connection ends.
  std::function<void(net::TcpConn&, Host&)> serve;
  // Sends message number seq and reads the link's answer: sets acceptedKey to the name of the
  // message when the link acknowledged it, leaves it empty when the link refused it.
  std::function<void(net::TcpConn&, int seq, std::string& acceptedKey)> deliver;
  // The name of the message a stored batch came from.
  std::function<std::string(const SpoolItem&)> key;
  // The link drops the connection after a refusal, so each round starts on a new one.
  bool redialEachRound = false;
};

// Streams messages from the analyser into the link over loopback, with a cut armed in each round;
// after each cut every message the link acknowledged is in the spool exactly once.
void runLinkCuts(const Analyser& analyser) {
  PowerCutRig rig;
  SpoolHost host(rig);
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  std::thread link([&] {
    for (;;) {  // one connection after another, until the listener is closed
      auto c = listener->accept();
      if (!c) return;
      analyser.serve(*c, host);
    }
  });
  const std::string address = fmt::format("127.0.0.1:{}", listener->port());
  auto conn = net::TcpConn::dial(address, 2000ms);
  // Ends the link however the test ends: the peer's close ends the serving of a connection.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    if (conn) conn->close();
    listener->close();
    link.join();
  }};
  ASSERT_TRUE(conn) << conn.error().message();

  const long rounds = envNumber("ORVA_POWER_CUT_ROUNDS", 1000);
  std::set<std::string> acked;
  int next = 0;
  for (long round = 0; round < rounds; ++round) {
    rig.armCut(round, acked);
    for (int n = 0; n < 100; ++n) {  // bounded: the cut comes within a few messages
      std::string key;
      ASSERT_NO_FATAL_FAILURE(analyser.deliver(*conn, next++, key));
      if (key.empty()) break;
      acked.insert(key);
    }
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, analyser.key, round));
    if (analyser.redialEachRound) {
      conn->close();
      conn = net::TcpConn::dial(address, 2000ms);
      ASSERT_TRUE(conn) << conn.error().message();
    }
  }
}

Device analyserDevice(std::string protocol) {
  Device device;
  device.id = "XN1";
  device.protocol = std::move(protocol);
  device.encoding = "utf-8";
  return device;
}

// The control ID of the HL7 message a batch holds.
std::string controlID(const SpoolItem& item) {
  const std::string& raw = item.batch.raw;
  size_t at = raw.find("|ORU^R01|");
  return at == std::string::npos ? raw : raw.substr(at + 9, raw.find('|', at + 9) - at - 9);
}

// Sends ORU number seq as an analyser does and reads the answer: acceptedKey becomes the message's
// control ID when the link answered AA, and stays empty when it answered AE.
void deliverHL7(net::TcpConn& conn, int seq, std::string& acceptedKey) {
  const std::string id = fmt::format("C{}", seq);
  const std::string message =
      fmt::format("MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|{}|P|2.5\rOBX|1|NM|GLU||{}|mmol/L", id, seq);
  conn.setWriteDeadline(net::Clock::now() + 5s);
  ASSERT_TRUE(conn.writeAll(mllpFrame(message)));
  conn.setReadDeadline(net::Clock::now() + 5s);
  auto answer = readMLLP(conn);
  ASSERT_TRUE(answer) << answer.error().message();
  if (answer->find("MSA|AA|" + id) != std::string::npos) {
    acceptedKey = id;
    return;
  }
  ASSERT_NE(answer->find("MSA|AE|" + id), std::string::npos) << *answer;
}

TEST(PowerCut, HL7LinkAcceptsOnlyWhatTheSpoolHolds) {
  const Device device = analyserDevice("hl7");
  runLinkCuts({
      .serve = [&](net::TcpConn& c, Host& host) { serveHL7(c, host, [](std::string_view) {}, nullptr, device); },
      .deliver = deliverHL7,
      .key = controlID,
  });
}

// Several analysers send at once, each over its own connection, into the one spool of the service,
// so their stores wait on shared folder syncs when the power goes: every message a link answered
// AA is there exactly once after the cut.
TEST(PowerCut, HL7ConnectionsSharingFolderSyncsAcceptOnlyWhatTheSpoolHolds) {
  constexpr int kConnections = 4;
  const Device device = analyserDevice("hl7");
  PowerCutRig rig;
  // The service's one spool; a new one after every cut, as after a restart.
  class SharedSpoolHost final : public Host {
   public:
    void use(Spool sp) {
      MutexLock lock(mu_);
      spool_ = std::make_shared<const Spool>(std::move(sp));
    }
    Status onResults(const ResultBatch& batch) override {
      std::shared_ptr<const Spool> sp;
      {
        MutexLock lock(mu_);
        sp = spool_;
      }
      return sp->put(batch);
    }
    std::vector<Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }

   private:
    Mutex mu_;
    std::shared_ptr<const Spool> spool_ GUARDED_BY(mu_);
  } host;
  host.use(rig.open());

  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  Mutex servedMu;
  std::vector<std::thread> served;  // guarded by servedMu until the acceptor has ended
  std::thread acceptor([&] {
    for (;;) {
      auto c = listener->accept();
      if (!c) return;
      MutexLock lock(servedMu);
      served.emplace_back([&, conn = std::move(*c)]() mutable {
        serveHL7(conn, host, [](std::string_view) {}, nullptr, device);
      });
    }
  });
  std::vector<net::TcpConn> conns;
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    for (auto& c : conns) c.close();
    listener->close();
    acceptor.join();
    MutexLock lock(servedMu);
    for (auto& t : served) t.join();
  }};
  for (int i = 0; i < kConnections; ++i) {
    auto conn = net::TcpConn::dial(fmt::format("127.0.0.1:{}", listener->port()), 2000ms);
    ASSERT_TRUE(conn) << conn.error().message();
    conns.push_back(std::move(*conn));
  }

  const long rounds = std::max(1L, envNumber("ORVA_POWER_CUT_ROUNDS", 1000) / 4);
  std::set<std::string> acked;
  std::atomic<int> next{0};
  for (long round = 0; round < rounds; ++round) {
    rig.armCut(round, acked, kConnections * 7 * 4);  // within about four messages of each analyser
    rig.fs->setSyncGate([](const std::string&) { std::this_thread::yield(); });
    host.use(rig.open());
    std::vector<std::vector<std::string>> accepted(kConnections);
    {
      std::vector<std::jthread> analysers;
      for (int i = 0; i < kConnections; ++i) {
        analysers.emplace_back([&, i] {
          for (int n = 0; n < 100; ++n) {  // bounded: the cut comes within a few messages
            std::string key;
            deliverHL7(conns[i], next++, key);
            if (key.empty()) return;
            accepted[i].push_back(key);
          }
        });
      }
    }
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (const auto& v : accepted) acked.insert(v.begin(), v.end());
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, controlID, static_cast<int>(round)));
  }
}

constexpr char kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06, kNak = 0x15;

// A frame as an analyser writes it.
std::string astmFrame(int number, std::string_view text) {
  std::string body = std::to_string(number % 8) + std::string(text) + kEtx;
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  return kStx + body + fmt::format("{:02X}\r\n", sum % 256);
}

TEST(PowerCut, AstmLinkAcknowledgesTheLastFrameOnlyOfWhatTheSpoolHolds) {
  const Device device = analyserDevice("astm");
  runLinkCuts({
      .serve = [&](net::TcpConn& c, Host& host) { serveASTM(c, host, [](std::string_view) {}, nullptr, device); },
      // One transfer per message: its records up to R in one frame, the L record in the next,
      // whose acknowledgement the link holds until the message is stored.
      .deliver =
          [](net::TcpConn& conn, int seq, std::string& acceptedKey) {
            const std::string specimen = fmt::format("S{}", seq);
            const std::string frames[] = {
                astmFrame(1, fmt::format("H|\\^&\rP|1\rO|1|{}||^^^GLU\rR|1|^^^GLU|{}|mmol/L\r", specimen, seq)),
                astmFrame(2, "L|1|N\r")};
            auto answer = [&](std::string_view bytes) -> orva::Result<unsigned char> {
              conn.setWriteDeadline(net::Clock::now() + 5s);
              if (auto s = conn.writeAll(bytes); !s) return std::unexpected(s.error());
              conn.setReadDeadline(net::Clock::now() + 5s);
              return conn.readByte();
            };
            auto a = answer(std::string(1, kEnq));
            ASSERT_TRUE(a && *a == kAck) << "ENQ not acknowledged";
            a = answer(frames[0]);
            ASSERT_TRUE(a && *a == kAck) << "first frame not acknowledged";
            a = answer(frames[1]);
            ASSERT_TRUE(a && (*a == kAck || *a == kNak)) << "no answer to the L frame";
            if (*a == kAck) acceptedKey = specimen;
            // Giving up after a refusal makes the link drop the connection.
            conn.setWriteDeadline(net::Clock::now() + 5s);
            ASSERT_TRUE(conn.writeAll(std::string(1, kEot)));
          },
      .key = [](const SpoolItem& item) { return item.batch.results.empty() ? item.batch.raw : item.batch.results[0].barcode; },
      .redialEachRound = true,
  });
}

}  // namespace
}  // namespace orva::bridge
