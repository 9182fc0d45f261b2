// bench_astm_ingest: what the ASTM link costs against its floor.
//
// One loopback connection carries result transfers (ENQ, one frame per record, EOT, each step
// waiting for its ACK as an E1381 instrument does) to serveASTM; the host stores each message
// durably in a real spool before the ACK of its last frame. Compared in the same run with the raw
// sequence "write + fsync + rename + fsync folder" of the spool item's size in the same folder: one
// transfer and one raw write in turn (both see the same moments of the shared disk), then each as
// an uninterrupted stream. The goal is ingest/raw >= 0.8, as for HL7.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "astm-sim/sim.h"
#include "base/error.h"
#include "base/files.h"
#include "bench_util.h"
#include "bridge/links/astm.h"
#include "bridge/links/link.h"
#include "bridge/spool.h"
#include "jsonx/jsonx.h"

namespace orva::bench {
namespace {

constexpr char kUsage[] =
    "usage: bench_astm_ingest [-n MESSAGES] [DIR]\n"
    "Sends MESSAGES (default 200) ASTM result messages of 20 results through serveASTM into a spool, in\n"
    "turn with as many raw durable writes, then both as streams, in a fresh folder under DIR (default:\n"
    "TMPDIR or /tmp; use a folder on the disk you want to measure). The folder is removed afterwards.\n";

[[noreturn]] void die(std::string_view what, const Error& e) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.message().c_str());
  std::exit(1);
}

// 20 results for one tube, as an analyser reports a panel.
std::vector<std::string> panel() {
  std::vector<astmsim::TestValue> tests;
  for (int i = 1; i <= 20; ++i) {
    tests.push_back({fmt::format("T{:02}", i), fmt::format("Test number {}", i), fmt::format("{}.{:02}", 3 + i, i * 7 % 100),
                     "10*3/uL", "4.00-10.00", "N"});
  }
  return astmsim::resultMessage("HN004211", "6912345001", tests);
}

// Stores every batch in the spool before the link may acknowledge it, or (without a spool) only
// counts them, which shows what the link and the loopback cost on their own.
class SpoolHost : public bridge::Host {
 public:
  explicit SpoolHost(const bridge::Spool* sp) : sp_(sp) {}
  Status onResults(const bridge::ResultBatch& batch) override {
    if (batch.results.size() != 20) return fail(fmt::format("expected 20 results, got {}", batch.results.size()));
    return sp_ ? sp_->put(batch) : Status{};
  }
  std::vector<bridge::Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }

 private:
  const bridge::Spool* sp_;
};

// One instrument connection to serveASTM on loopback, served by a thread of its own.
class Link {
 public:
  explicit Link(const bridge::Spool* sp) : host_(sp) {
    device_.id = "AU-480";
    device_.protocol = "astm";
    device_.encoding = "utf-8";
    auto listener = net::TcpListener::listen("127.0.0.1", 0);
    if (!listener) die("listen", listener.error());
    listener_ = std::move(*listener);
    server_ = std::thread([this] {
      auto conn = listener_.accept();
      if (!conn) return;
      bridge::serveASTM(
          *conn, host_, [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
          nullptr, device_);
      conn->close();
    });
    auto client = astmsim::Analyser::connect(fmt::format("127.0.0.1:{}", listener_.port()));
    if (!client) die("connect", client.error());
    client_.emplace(std::move(*client));
  }
  ~Link() {
    client_->conn().close();
    listener_.close();
    server_.join();
  }

  // One transfer, every frame acknowledged; the last one only after the store.
  void transfer(const std::vector<std::string>& records) {
    auto sent = client_->send(records);
    if (!sent) die("send", sent.error());
    if (sent->naks != 0) {
      std::fprintf(stderr, "the host refused %d frame(s)\n", sent->naks);
      std::exit(1);
    }
  }

 private:
  SpoolHost host_;
  bridge::Device device_;
  net::TcpListener listener_;
  std::thread server_;
  std::optional<astmsim::Analyser> client_;
};

int run(int messages, const std::string& base) {
  const std::vector<std::string> records = panel();
  std::string text;
  for (const auto& r : records) text += r + "\r";

  const std::string root = fmt::format("{}/orva-astm-bench-{}", base, ::getpid());
  auto sp = bridge::newSpool(root);
  if (!sp) die("newSpool", sp.error());
  const std::string pending = joinPath(root, bridge::kPending);

  // The raw floor writes what put writes for this message: its spool item.
  bridge::SpoolItem probe;
  probe.batch.deviceID = "AU-480";
  probe.batch.protocol = "astm";
  probe.batch.receivedAt.at = std::chrono::system_clock::now();
  probe.batch.raw = text;
  auto parsed = bridge::astmParse(text);
  probe.batch.results = bridge::astmExtract(parsed.delims, parsed.records).results;
  probe.states.assign(probe.batch.results.size(), "");
  probe.details.assign(probe.batch.results.size(), "");
  const std::string itemBytes = jsonx::marshal(probe).value();
  std::printf("spool folder: %s\nmessage: %zu records, %zu bytes, %zu results; spool item: %zu bytes of JSON\n",
              root.c_str(), records.size(), text.size(), probe.batch.results.size(), itemBytes.size());

  {
    Link memoryOnly(nullptr);
    for (int i = 0; i < 20; ++i) memoryOnly.transfer(records);
    const int k = 1000;
    const double t = secondsOf([&] {
      for (int i = 0; i < k; ++i) memoryOnly.transfer(records);
    });
    std::printf("link alone (host stores nothing): %.1f messages/s, %.1f us per transfer\n", k / t, 1e6 * t / k);
  }

  int transfers = 0, stored = 0;
  {
    Link link(&*sp);
    auto oneMessage = [&] {
      link.transfer(records);
      ++transfers;
    };
    int rawSerial = 0;
    auto oneRaw = [&] {
      if (auto st = rawDurableWrite(pending, fmt::format("raw-{}.json", rawSerial++), itemBytes); !st) {
        die("raw", st.error());
      }
    };

    for (int i = 0; i < 5; ++i) oneMessage();  // warm-up: connection, spool folders, caches

    std::vector<double> msgTimes, rawTimes;
    for (int i = 0; i < messages; ++i) {
      if (i % 2 == 0) {
        msgTimes.push_back(secondsOf(oneMessage));
        rawTimes.push_back(secondsOf(oneRaw));
      } else {
        rawTimes.push_back(secondsOf(oneRaw));
        msgTimes.push_back(secondsOf(oneMessage));
      }
    }
    const double n = messages;
    const double msgRate = n / std::accumulate(msgTimes.begin(), msgTimes.end(), 0.0);
    const double rawRate = n / std::accumulate(rawTimes.begin(), rawTimes.end(), 0.0);
    const double msgMedian = median(msgTimes), rawMedian = median(rawTimes);
    std::printf("in turn, %d of each:\n", messages);
    std::printf("  ingest (ENQ, %zu frames, spool put, ACK, EOT): %8.1f messages/s (mean %.3f ms, median %.3f ms)\n",
                records.size(), msgRate, 1000 / msgRate, 1000 * msgMedian);
    std::printf("  raw durable write:                    %8.1f writes/s   (mean %.3f ms, median %.3f ms)\n", rawRate,
                1000 / rawRate, 1000 * rawMedian);
    std::printf("  ingest/raw: %.3f by total time, %.3f by median time  (goal >= 0.8)\n", msgRate / rawRate,
                rawMedian / msgMedian);

    const double streamMsg = secondsOf([&] {
      for (int i = 0; i < messages; ++i) oneMessage();
    });
    const double streamRaw = secondsOf([&] {
      for (int i = 0; i < messages; ++i) oneRaw();
    });
    std::printf("streams, %d of each: ingest %.1f messages/s, raw %.1f writes/s, ingest/raw %.3f\n", messages,
                n / streamMsg, n / streamRaw, streamRaw / streamMsg);
    // The link's thread has stored the last message before acknowledging its last frame.
    stored = sp->count(bridge::kPending) - rawSerial;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (stored != transfers) {
    std::fprintf(stderr, "expected %d stored batches, found %d\n", transfers, stored);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) {
  int messages = 200;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      messages = std::max(1, std::atoi(argv[++i]));
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      std::fputs(orva::bench::kUsage, stderr);
      return 2;
    }
  }
  if (dir.empty()) dir = orva::bench::defaultBenchDir();
  return orva::bench::run(messages, dir);
}
