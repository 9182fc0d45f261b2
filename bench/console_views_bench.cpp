// bench_console_views: what the console's polls cost on a busy lab's spool, with and without the
// memory of spool file summaries, and what that memory costs in the service's resident size.
//
// The spool (generated once into a temporary folder, removed afterwards): 10,000 batches received
// today (3 results each; 80% in done, 15% in pending, 5% in failed) and 90,000 spread over the 29
// days before (95% done, 5% failed). Timed, each as p50 and p99 over its repetitions, answer
// written as JSON included:
//   overview, results "today" and results "30d" (first page, no filter), each
//     uncached  views that list the folders and read every file of the days on every call,
//     cold      a fresh memory on every call (reads every file and fills the memory; the names
//               come from the spool's name index, read once at the first call),
//     warm      the memory already filled by earlier calls (the page's steady polling: a stat per
//               file of the days, no listing, no file read).
// Goals: overview p50 < 50 ms, results today < 50 ms, results 30d < 500 ms.
// Memory: the in-process memory's size (counter cache_MiB) and, unless --no-service, the real
// orva-service started on the same spool: its VmRSS after start, and after it answered overview,
// results today and results 30d (the memory then holds all 100,000 items).
//
// Measured on the 2-core build machine shared with other builds (load average 7-16), wall p50 / p99
// (CPU p50), warm:
//                  folders listed, every file stat'ed     name index (spool.h), identities kept
//   overview       449 / 1726 ms (128 ms)                 11.3 / 18.3 ms (7.3 ms)
//   results today  1072 / 2812 ms (130 ms)                9.2 / 55.6 ms (5.2 ms)
//   results 30d    6943 / 9732 ms (589 ms)                71 / 450 ms (49 ms)
// The p99 of the index is the poll that stats again the files whose identity is older than
// Spool::kRecheck. Cold (fresh memory, every file read): overview 1446 -> 471 ms, today 1898 ->
// 465 ms, 30d 43 -> 4.8 s; uncached: overview 1886 -> 674 ms, today 3061 -> 630 ms, 30d 62 -> 6.5 s
// (the first column under the heavier load). Service VmRSS with the memory full: 73-89 MB before,
// 95-99 MB with the index (100,000 names with their identities: 100-200 bytes each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/console/views.h"
#include "bridge/order_log.h"
#include "platform/http_client.h"
#include "support/process.h"
#include "support/service_harness.h"

namespace orva::bench {
namespace {

using namespace std::chrono_literals;
using bridge::console::Views;

constexpr int kToday = 10'000;
constexpr int kEarlier = 90'000;
constexpr int kEarlierDays = 29;

struct World {
  std::unique_ptr<test::ServiceHarness> service;  // owns the data folder
  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::console::Console> console;
  std::unique_ptr<Views> uncached;
  std::unique_ptr<Views> warm;
};
World* world = nullptr;

bridge::SpoolItem makeItem(SysTime t, int n, std::string_view state) {
  bridge::SpoolItem it;
  it.batch.deviceID = n % 3 == 0 ? "cobas-c311" : "XN-550";
  it.batch.protocol = "hl7";
  it.batch.receivedAt.at = t;
  const std::string barcode = fmt::format("69{:08d}", n);
  it.batch.raw = fmt::format(
      "MSH|^~\\&|XN-550|LAB|LIS|CLINIC|20261215140307||ORU^R01|MSG{:08d}|P|2.3.1\rPID|1||HN{:06d}||สมชาย^ใจดี||19800101|M\r"
      "OBR|1|{}|{}|CBC^Complete blood count|||20261215135501\r",
      n, n % 1000000, barcode, barcode);
  const char* codes[] = {"WBC", "HGB", "PLT"};
  for (const char* code : codes) {
    it.batch.raw += fmt::format("OBX|1|NM|{}^{}||7.25|10*3/uL|4.00-10.00|N|||F|||20261215135501||TECH1\r", code, code);
    bridge::LabResult r;
    r.barcode = barcode;
    r.orderID = barcode;
    r.patientID = fmt::format("HN{:06d}", n % 1000000);
    r.testCode = code;
    r.testName = code;
    r.value = "7.25";
    r.unit = "10*3/uL";
    r.refRange = "4.00-10.00";
    r.flag = "N";
    r.status = "F";
    r.observedAt = "20261215135501";
    r.operatorName = "TECH1";
    it.batch.results.push_back(r);
    it.states.emplace_back(state);
    it.details.emplace_back(state == "unmatched" ? "คิว LAB6912 ไม่มีรายการตรวจรหัส PLT (เครื่องส่ง PLT)" : "");
  }
  it.attempts = state.empty() ? 0 : 1;
  it.name = bridge::itemName(it.batch);
  return it;
}

Status writeItem(const std::string& spoolDir, std::string_view sub, const bridge::SpoolItem& it) {
  auto bytes = jsonx::marshal(it);
  if (!bytes) return fail(bytes.error());
  // No flush: only reading is timed here.
  return platform::writeFileInPlace(joinPath(joinPath(spoolDir, sub), it.name), *bytes, platform::WriteMode::truncate,
                                    0600);
}

Status generate(const std::string& spoolDir, SysTime now) {
  for (std::string_view sub : {bridge::kPending, bridge::kDone, bridge::kFailed}) {
    if (auto st = makeDirs(joinPath(spoolDir, sub), 0700); !st) return st;
  }
  const bridge::DayRange today = bridge::dayRange("today", now);
  const auto todaySpan = now - today.from;
  for (int i = 0; i < kToday; ++i) {
    const SysTime t = today.from + todaySpan / kToday * i;
    const int k = i % 20;
    std::string_view sub = k < 16 ? bridge::kDone : k < 19 ? bridge::kPending : bridge::kFailed;
    std::string_view state = sub == bridge::kDone ? (i % 7 ? "saved" : "same") : sub == bridge::kPending ? "" : "unmatched";
    if (auto st = writeItem(spoolDir, sub, makeItem(t, i, state)); !st) return st;
  }
  const bridge::DayRange month = bridge::dayRange("30d", now);
  const auto span = today.from - month.from;
  for (int i = 0; i < kEarlier; ++i) {
    const SysTime t = month.from + span / kEarlier * i;
    const bool failed = i % 20 == 0;
    if (auto st = writeItem(spoolDir, failed ? bridge::kFailed : bridge::kDone,
                            makeItem(t, kToday + i, failed ? "unmatched" : "saved"));
        !st) {
      return st;
    }
  }
  return {};
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
}

enum class Mode { uncached, cold, warm };

template <typename F>
void timed(benchmark::State& state, Mode mode, F&& call) {
  for (auto _ : state) {
    if (mode == Mode::cold) {
      state.PauseTiming();
      Views fresh(*world->console);
      state.ResumeTiming();
      auto text = call(fresh);
      benchmark::DoNotOptimize(text);
    } else {
      auto text = call(mode == Mode::warm ? *world->warm : *world->uncached);
      benchmark::DoNotOptimize(text);
    }
  }
  const auto st = world->warm->cacheStats();
  state.counters["cache_entries"] = static_cast<double>(st.entries);
  state.counters["cache_MiB"] = static_cast<double>(st.bytes) / (1 << 20);
}

void BM_Overview(benchmark::State& state, Mode mode) {
  timed(state, mode, [](Views& v) { return jsonx::marshal(v.overview()); });
}
void BM_ResultsToday(benchmark::State& state, Mode mode) {
  timed(state, mode, [](Views& v) { return jsonx::marshal(v.results("today", "", "", "", 1)); });
}
void BM_Results30d(benchmark::State& state, Mode mode) {
  timed(state, mode, [](Views& v) { return jsonx::marshal(v.results("30d", "", "", "", 1)); });
}

void registerAll() {
  struct Spec {
    const char* name;
    void (*fn)(benchmark::State&, Mode);
    Mode mode;
    int reps;
  };
  const Spec specs[] = {
      {"overview/uncached", BM_Overview, Mode::uncached, 10},    {"overview/cold", BM_Overview, Mode::cold, 10},
      {"overview/warm", BM_Overview, Mode::warm, 100},           {"results_today/uncached", BM_ResultsToday, Mode::uncached, 10},
      {"results_today/cold", BM_ResultsToday, Mode::cold, 10},   {"results_today/warm", BM_ResultsToday, Mode::warm, 100},
      {"results_30d/uncached", BM_Results30d, Mode::uncached, 3}, {"results_30d/cold", BM_Results30d, Mode::cold, 3},
      {"results_30d/warm", BM_Results30d, Mode::warm, 30},
  };
  for (const Spec& s : specs) {
    benchmark::RegisterBenchmark(s.name, s.fn, s.mode)
        ->Iterations(1)
        ->Repetitions(s.reps)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
        ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
  }
}

std::string rssOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:")) out += line + "  ";
  }
  return out;
}

// The real service on the same spool: resident size after start and with its memory full.
int measureService(test::ServiceHarness& svc) {
  if (auto st = svc.start("http://127.0.0.1:9", 30s); !st) {
    std::fprintf(stderr, "service did not start: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("service after start:            %s\n", rssOf(svc.pid()).c_str());
  const std::string base = fmt::format("http://127.0.0.1:{}/bridge/api/", svc.servicePort());
  auto ctx = Context::background();
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"overview", "results?range=today", "results?range=30d"}) {
      const auto t0 = std::chrono::steady_clock::now();
      platform::HttpRequest req{.url = base + path, .timeout = 120s};
      auto answer = platform::httpExchange(ctx, req);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!answer || answer->status != 200) {
        std::fprintf(stderr, "GET %s failed\n", path);
        return 1;
      }
      std::printf("service round %d GET %-22s %8.1f ms, %zu bytes\n", round + 1, path, ms, answer->body.size());
    }
    std::printf("service after round %d:          %s\n", round + 1, rssOf(svc.pid()).c_str());
  }
  svc.stop();
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) {
  using namespace orva;
  using namespace orva::bench;
  bool withService = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-service") == 0) {
      withService = false;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  World w;
  world = &w;
  auto svc = test::ServiceHarness::create("views-bench");
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  w.service = std::move(*svc);
  const SysTime now = std::chrono::system_clock::now();
  const auto g0 = std::chrono::steady_clock::now();
  if (auto st = generate(w.service->spoolDir(), now); !st) {
    std::fprintf(stderr, "generate: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("spool of %d items generated in %.1f s\n", kToday + kEarlier,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count());
  // Files modified in the last moments are not remembered (see SpoolSummaries): let them settle.
  std::this_thread::sleep_for(bridge::console::SpoolSummaries::kDefaultSettle + 100ms);

  bridge::Options o;
  o.configPath = w.service->dataDir() + "/bench-bridge.json";
  o.spoolDir = w.service->spoolDir();
  o.baseURL = "http://127.0.0.1:9";
  o.version = "bench";
  o.workers = bridge::Workers{};
  o.syncFirewall = [](const std::vector<int>&) {};
  auto b = bridge::Bridge::create(std::move(o));
  if (!b) {
    std::fprintf(stderr, "bridge: %s\n", b.error().message().c_str());
    return 1;
  }
  w.bridge = std::move(*b);
  w.console = std::make_unique<bridge::console::Console>(*w.bridge);
  w.uncached = std::make_unique<Views>(*w.console, 0);
  w.warm = std::make_unique<Views>(*w.console);
  // Fill the warm memory the way the page's first polls would. The first also reads the spool's
  // name index (one listing per folder), which every later call of any views answers from.
  {
    const auto t0 = std::chrono::steady_clock::now();
    (void)w.warm->results("30d", "", "", "", 1);
    const auto t1 = std::chrono::steady_clock::now();
    (void)w.warm->overview();
    std::printf("first results 30d after start (name index read, every file read): %.1f ms; then overview: %.1f ms\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
  }

  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto st = w.warm->cacheStats();
  std::printf("in-process memory: %zu entries, %.1f MiB counted; this process: %s\n", st.entries,
              static_cast<double>(st.bytes) / (1 << 20), rssOf(::getpid()).c_str());
  w.warm.reset();
  w.uncached.reset();
  w.console.reset();
  w.bridge.reset();
  int rc = withService ? measureService(*w.service) : 0;
  world = nullptr;
  return rc;
}
