// bench_upload: the analyser-to-cloud road through the real service, from mllp_send to the value
// stored in the cloud stand-in (in-process, answering at once).
//
// 1. Latency: N messages (default 500), one mllp_send each, one after another; for each, the time
//    from starting mllp_send to the save request reaching the stand-in (p50, p99), and the
//    service's share: from the batch's receipt time (received_at in the spool item) to that save.
// 2. Throughput: N more messages in one mllp_send run (one connection, back to back); saved
//    results per second between the first and the last save, and where the time of one item goes
//    (from its search reaching the stand-in to its save, and from the save to the next search),
//    next to the raw durable write (write + fsync + rename + fsync folder) of the spool folder:
//    every item costs two durable writes (stored, then filed) besides its three HTTP exchanges.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/config.h"
#include "bridge/spool.h"
#include "cloud/standin.h"
#include "jsonx/jsonx.h"
#include "support/process.h"
#include "support/service_harness.h"

namespace orva::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kUsage[] = "usage: bench_upload [-n MESSAGES]\n";

std::string oru(int i) {
  const std::string id = std::to_string(i);
  return joinWith({"MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|M" + id + "|P|2.5",
                   "PID|1||HN" + id, "OBR|1|ORD" + id + "|U" + id + "X01",
                   "OBX|1|NM|GLU^Glucose||" + std::to_string(80 + i % 50) + "|mg/dL|70-110|N|||F"},
                  "\r");
}

// Arrival times of the stand-in's requests, by queue for saves, in order for searches.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Clock::time_point> saves;
  std::map<int, SysTime> savedAt;  // wall clock, to compare with received_at
  std::vector<Clock::time_point> searches, saveOrder;

  void note(const cloudstandin::RecordedRequest& r) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    if (r.path == "/lab/search") searches.push_back(now);
    if (r.method == "PUT" && r.path.starts_with("/queue/checks/")) {
      if (auto id = parseInt64(std::string_view(r.path).substr(14))) {
        saves.emplace(static_cast<int>(*id), now);
        savedAt.emplace(static_cast<int>(*id), std::chrono::system_clock::now());
      }
      saveOrder.push_back(now);
    }
    cv.notify_all();
  }
  bool waitSaved(int queueID, Clock::duration timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return saves.contains(queueID); });
  }
  bool waitCount(size_t n, Clock::duration timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return saves.size() >= n; });
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

int run(int n) {
  cloudstandin::CloudStandIn cloud;
  cloud.setKeys("pub-bench", "priv-bench");
  for (int i = 1; i <= 2 * n; ++i) {
    cloudstandin::Queue q;
    q.id = i;
    q.code = "U" + std::to_string(i) + "X";
    q.status = "pending";
    q.date = "2026-12-15";
    cloudstandin::Check c;
    c.id = i * 10;
    c.code = "GLU";
    q.checks.push_back(c);
    cloud.addQueue(q);
  }
  Arrivals arrivals;
  cloud.onRequest([&](const cloudstandin::RecordedRequest& r) { arrivals.note(r); });
  if (auto st = cloud.start(); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;

  auto harness = test::ServiceHarness::create("bench-upload");
  if (!harness) return std::fprintf(stderr, "%s\n", harness.error().message().c_str()), 1;
  auto& svc = **harness;
  auto hl7Port = test::freeTcpPort();
  if (!hl7Port) return 1;
  bridge::Config cfg;
  cfg.enabled = true;
  cfg.publicKey = "pub-bench";
  cfg.privateKey = "priv-bench";
  bridge::Device d;
  d.id = "xn1";
  d.enabled = true;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = *hl7Port;
  d.encoding = "utf-8";
  cfg.devices = {d};
  auto text = jsonx::marshalIndent(cfg, "", "  ");
  if (!text || !svc.writeBridgeConfig(*text)) return 1;
  if (auto st = svc.start(cloud.url()); !st) return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  if (!test::waitForTcpPort(*hl7Port, 10s)) return std::fprintf(stderr, "the HL7 port never opened\n"), 1;

  auto send = [&](const std::vector<std::string>& messages, const std::string& file) -> bool {
    if (!writeFileAtomic(file, joinWith(messages, "\r"))) return false;
    auto p = test::Process::start("timeout", {"600", "mllp_send", "--loose", "-p", std::to_string(*hl7Port), "-f",
                                              file, "127.0.0.1"});
    return p && (*p)->wait(610s) == 0;
  };

  // 1. Latency, one message at a time.
  std::vector<double> fromStart;
  const std::string file = joinPath(svc.dataDir(), "one.hl7");
  for (int i = 1; i <= n; ++i) {
    const auto t0 = Clock::now();
    if (!send({oru(i)}, file)) return std::fprintf(stderr, "mllp_send failed at %d\n", i), 1;
    if (!arrivals.waitSaved(i, 30s)) return std::fprintf(stderr, "message %d never saved\n%s", i, svc.log().c_str()), 1;
    Clock::time_point saved;
    {
      std::lock_guard lock(arrivals.mu);
      saved = arrivals.saves.at(i);
    }
    fromStart.push_back(ms(saved - t0));
  }
  fmt::print("latency over {} messages, mllp_send start -> value saved: p50 {:.1f} ms, p99 {:.1f} ms\n", n,
             percentile(fromStart, 0.5), percentile(fromStart, 0.99));
  // The service's share: receipt (before the durable store and the ACK) to the save.
  std::vector<double> fromReceipt;
  for (const auto& item : bridge::Spool(svc.spoolDir()).list(bridge::kDone, 0)) {
    const std::string& barcode = item.batch.results.at(0).barcode;  // U<i>X01
    auto id = parseInt64(std::string_view(barcode).substr(1, barcode.size() - 4));
    std::lock_guard lock(arrivals.mu);
    if (id && arrivals.savedAt.contains(static_cast<int>(*id))) {
      fromReceipt.push_back(ms(arrivals.savedAt.at(static_cast<int>(*id)) - item.batch.receivedAt.at));
    }
  }
  if (fromReceipt.size() == static_cast<size_t>(n)) {
    fmt::print("  of which in the service, receipt -> value saved:          p50 {:.1f} ms, p99 {:.1f} ms\n",
               percentile(fromReceipt, 0.5), percentile(fromReceipt, 0.99));
  }

  // 2. Throughput: a burst on one connection.
  size_t searchesBefore, savesBefore;
  {
    std::lock_guard lock(arrivals.mu);
    searchesBefore = arrivals.searches.size();
    savesBefore = arrivals.saveOrder.size();
  }
  std::vector<std::string> burst;
  for (int i = n + 1; i <= 2 * n; ++i) burst.push_back(oru(i));
  const auto b0 = Clock::now();
  if (!send(burst, joinPath(svc.dataDir(), "burst.hl7"))) return std::fprintf(stderr, "burst mllp_send failed\n"), 1;
  const double ingest = std::chrono::duration<double>(Clock::now() - b0).count();
  if (!arrivals.waitCount(static_cast<size_t>(2 * n), 120s)) return std::fprintf(stderr, "burst never all saved\n"), 1;
  std::vector<Clock::time_point> searches, saves;
  {
    std::lock_guard lock(arrivals.mu);
    searches.assign(arrivals.searches.begin() + static_cast<long>(searchesBefore), arrivals.searches.end());
    saves.assign(arrivals.saveOrder.begin() + static_cast<long>(savesBefore), arrivals.saveOrder.end());
  }
  const double span = std::chrono::duration<double>(saves.back() - saves.front()).count();
  const double total = std::chrono::duration<double>(saves.back() - b0).count();
  fmt::print("burst of {}: ingest (stored + ACKed) {:.0f} msg/s; saved {:.0f} results/s sustained "
             "(first to last save), {:.0f}/s from the first byte sent\n",
             n, n / ingest, (n - 1) / span, n / total);
  // Per item: search -> save (two HTTP exchanges) and save -> next search (save answer, filing,
  // reload of the next item).
  std::vector<double> lookupToSave, saveToNext;
  for (size_t i = 0; i < saves.size() && i < searches.size(); ++i) {
    lookupToSave.push_back(ms(saves[i] - searches[i]));
    if (i + 1 < searches.size()) saveToNext.push_back(ms(searches[i + 1] - saves[i]));
  }
  fmt::print("  per item: search->save median {:.2f} ms, save->next search median {:.2f} ms\n", median(lookupToSave),
             median(saveToNext));

  const std::string rawDir = joinPath(svc.spoolDir(), "done");
  std::vector<double> raw;
  const std::string payload(900, 'x');  // about one filed spool item
  for (int i = 0; i < 50; ++i) {
    raw.push_back(1000 * secondsOf([&] { (void)rawDurableWrite(rawDir, "raw.bench", payload); }));
  }
  std::remove(joinPath(rawDir, "raw.bench").c_str());
  fmt::print("  raw durable write in the spool folder: median {:.2f} ms (each item is filed with one, "
             "after being stored with one)\n",
             median(raw));
  svc.stop();
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) {
  int n = 500;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      n = std::atoi(argv[++i]);
    } else {
      std::fputs(orva::bench::kUsage, stderr);
      return 2;
    }
  }
  if (n < 2) return std::fputs(orva::bench::kUsage, stderr), 2;
  return orva::bench::run(n);
}
