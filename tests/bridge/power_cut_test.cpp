// Power cuts at random points of a stream of result batches, on the fault-injecting file system:
// after each cut every batch that was acknowledged (put returned OK, or the link answered with an
// acceptance) is readable from the spool, and no batch is there twice. ORVA_POWER_CUT_ROUNDS sets
// the number of cuts per test (1,000 by default); ORVA_POWER_CUT_SEED repeats a run.
#include <gtest/gtest.h>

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
#include "bridge/host.h"
#include "bridge/links/hl7.h"
#include "bridge/links/link.h"
#include "bridge/spool.h"
#include "net/tcp.h"
#include "support/fake_clock.h"
#include "support/fault_fs.h"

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
  spool open() { return spool(std::string(kDir), *fs, clock); }

  // Arms a cut somewhere within the next few puts (one put makes about seven changes); starts a
  // fresh disk (and forgets what was acknowledged) every kRoundsPerDisk rounds.
  void armCut(long round, std::set<std::string>& acked) {
    if (round % kRoundsPerDisk == 0) {
      freshDisk();
      acked.clear();
    }
    fs->cutAfter(std::uniform_int_distribution<long>(1, 50)(rng));
  }

  // After the power comes back: each acknowledged key is in pending/ exactly once, no key is there
  // twice, and every item name there loads. key(item) names the batch an item holds.
  template <typename KeyFn>
  void check(const std::set<std::string>& acked, KeyFn key, int round) {
    SCOPED_TRACE(testing::Message() << "ORVA_POWER_CUT_SEED=" << seed);
    fs->powerCycle();
    spool sp = open();
    auto items = sp.list(kPending, 0);
    ASSERT_EQ(sp.count(kPending), static_cast<int>(items.size())) << "an unreadable item after cut " << round;
    std::map<std::string, int> seen;
    for (const auto& item : items) ++seen[key(item)];
    for (const auto& [k, n] : seen) ASSERT_EQ(n, 1) << k << " stored twice, cut " << round;
    for (const auto& k : acked) ASSERT_TRUE(seen.contains(k)) << k << " acknowledged but lost by cut " << round;
  }
};

TEST(PowerCut, EveryBatchWhosePutReturnedSurvivesAndNoneIsDuplicated) {
  PowerCutRig rig;
  const long rounds = envNumber("ORVA_POWER_CUT_ROUNDS", 1000);
  std::set<std::string> acked;
  int next = 0;
  for (long round = 0; round < rounds; ++round) {
    rig.armCut(round, acked);
    spool sp = rig.open();
    for (int n = 0; n < 100; ++n) {  // bounded: the cut comes within a few puts
      ResultBatch b;
      b.DeviceID = "dev1";
      b.Protocol = "astm";
      b.ReceivedAt.at = SysTime(std::chrono::seconds(1'796'000'000) + std::chrono::milliseconds(next / 3));
      b.Raw = fmt::format("batch-{}", next++);  // three batches share each receipt time
      Result r;
      r.TestCode = "GLU";
      r.Value = "5.4";
      b.Results.push_back(r);
      if (!sp.put(b)) break;
      acked.insert(b.Raw);
    }
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, [](const spoolItem& i) { return i.Batch.Raw; }, round));
  }
}

// The host the links see in the service: OnResults returns only once the batch is in the spool.
class SpoolHost final : public Host {
 public:
  explicit SpoolHost(PowerCutRig& rig) : rig_(rig) {}
  Status OnResults(const ResultBatch& batch) override { return rig_.open().put(batch); }
  std::vector<Order> OrdersForBarcode(const std::string&, const std::string&) override { return {}; }

 private:
  PowerCutRig& rig_;
};

// The control ID of the HL7 message a batch holds.
std::string controlID(const spoolItem& item) {
  const std::string& raw = item.Batch.Raw;
  size_t at = raw.find("|ORU^R01|");
  return at == std::string::npos ? raw : raw.substr(at + 9, raw.find('|', at + 9) - at - 9);
}

TEST(PowerCut, HL7LinkAcceptsOnlyWhatTheSpoolHolds) {
  PowerCutRig rig;
  SpoolHost host(rig);
  Device device;
  device.ID = "XN1";
  device.Protocol = "hl7";
  device.Encoding = "utf-8";
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  std::shared_ptr<net::TcpConn> served;
  std::thread link([&] {
    auto c = listener->accept();
    if (!c) return;
    served = std::make_shared<net::TcpConn>(std::move(*c));
    serveHL7(*served, host, [](std::string_view) {}, nullptr, device);
  });
  auto conn = net::TcpConn::dial(fmt::format("127.0.0.1:{}", listener->port()), 2000ms);
  // Ends the link however the test ends: the peer's close ends serveHL7.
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
    for (int n = 0; n < 100; ++n) {
      const std::string id = fmt::format("C{}", next++);
      const std::string message =
          fmt::format("MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|{}|P|2.5\rOBX|1|NM|GLU||{}|mmol/L", id, n);
      conn->setWriteDeadline(net::Clock::now() + 5s);
      ASSERT_TRUE(conn->writeAll(mllpFrame(message)));
      conn->setReadDeadline(net::Clock::now() + 5s);
      auto answer = readMLLP(*conn);
      ASSERT_TRUE(answer) << answer.error().message();
      if (answer->find("MSA|AA|" + id) == std::string::npos) {
        ASSERT_NE(answer->find("MSA|AE|" + id), std::string::npos) << *answer;
        break;
      }
      acked.insert(id);
    }
    ASSERT_TRUE(rig.fs->isCut()) << "no cut in round " << round;
    ASSERT_NO_FATAL_FAILURE(rig.check(acked, controlID, round));
  }
}

}  // namespace
}  // namespace orva::bridge
