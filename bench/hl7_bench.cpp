// bench_hl7: what the HL7 link costs against its floors.
//
// 1. parseHL7 + hl7Results on an ORU^R01 with 20 OBX, in MB/s of message text.
// 2. Ingest: one loopback connection sends that ORU back to back to serveHL7, waiting for each
//    ACK as an analyser does; the host stores each batch durably in a real spool before the ACK.
//    Compared in the same run with the raw sequence "write + fsync + rename + fsync folder" of the
//    spool item's size, in the same folder. Two ways: one message and one raw write in turn (both
//    see the same moments of the shared disk), and each as an uninterrupted stream.
//    The goal is ingest/raw >= 0.8.
// 3. Concurrent connections: CONNECTIONS analysers (default 10) send at once, each back to back,
//    into the same spool, against one connection alone; and, as what the disk and the kernel give
//    without the spool, raw durable writes from as many threads against one. The four take turns
//    in every run and medians are compared. The link runs also report the folder flushes per
//    message, which shows how many stores one flush covered. The goal is many/one >= 3.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "base/error.h"
#include "base/files.h"
#include "bridge/links/hl7.h"
#include "bridge/spool.h"
#include "jsonx/jsonx.h"
#include "support/forwarding_fs.h"

namespace orva::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: bench_hl7 [-n MESSAGES] [-c CONNECTIONS] [-k RUNS] [DIR]\n"
    "Times parsing, then MESSAGES (default 200) ORU messages through serveHL7 into a spool and as many\n"
    "raw durable writes, then RUNS (default 7) runs each of CONNECTIONS (default 10) connections\n"
    "sending at once and of one connection alone, in turn, in a fresh folder under DIR (default:\n"
    "TMPDIR or /tmp; use a folder on the disk you want to measure). The folder is removed afterwards.\n";

std::string oruWith20Obx() {
  std::string m =
      "MSH|^~\\&|XN-550|LAB|ORVA|CLINIC|20261215140307||ORU^R01|MSG00042|P|2.3.1\r"
      "PID|1||HN004211^^^HOSP||สมชาย^ใจดี||19800101|M\r"
      "OBR|1|6912345001|6912345001|CBC^Complete blood count|||20261215135501|||||||||||||||||||||||||"
      "Dr. Verify&V01||Tech One\r";
  for (int i = 1; i <= 20; ++i) {
    m += fmt::format("OBX|{}|NM|T{:02}^Test number {}||{}.{:02}|10*3/uL|4.00-10.00|N|||F|||20261215135501||Op A\r",
                     i, i, i, 3 + i, i * 7 % 100);
  }
  return m;
}

using orva::bench::median;
using orva::bench::rawDurableWrite;
using orva::bench::secondsOf;

[[noreturn]] void die(std::string_view what, const Error& e) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.message().c_str());
  std::exit(1);
}

// The computer's file system, counting folder flushes.
class CountingFs final : public test::ForwardingFs {
 public:
  Status syncDir(const std::string& dir) override {
    folderSyncs.fetch_add(1, std::memory_order_relaxed);
    return ForwardingFs::syncDir(dir);
  }

  std::atomic<long> folderSyncs{0};
};

// A host that stores every batch in the spool before the link may acknowledge it, or (without a
// spool) only counts them, which shows what the link and the loopback cost on their own.
class SpoolHost : public bridge::Host {
 public:
  explicit SpoolHost(const bridge::Spool* sp) : sp_(sp) {}
  Status onResults(const bridge::ResultBatch& batch) override {
    ++batches_;
    return sp_ ? sp_->put(batch) : Status{};
  }
  std::vector<bridge::Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }

 private:
  const bridge::Spool* sp_;
  int batches_ = 0;
};

// One analyser connection to serveHL7 on loopback, served by a thread of its own.
class Link {
 public:
  explicit Link(const bridge::Spool* sp) : host_(sp) {
    device_.id = "XN-550";
    device_.encoding = "utf-8";
    auto listener = net::TcpListener::listen("127.0.0.1", 0);
    if (!listener) die("listen", listener.error());
    listener_ = std::move(*listener);
    server_ = std::thread([this] {
      auto conn = listener_.accept();
      if (!conn) return;
      bridge::serveHL7(
          *conn, host_, [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
          nullptr, device_);
      conn->close();
    });
    auto client = net::TcpConn::dial(fmt::format("127.0.0.1:{}", listener_.port()), std::chrono::seconds(5));
    if (!client) die("dial", client.error());
    client_ = std::move(*client);
  }
  ~Link() {
    client_.close();
    listener_.close();
    server_.join();
  }

  // One message and its ACK, as an analyser sends them.
  void exchange(const std::string& frame) {
    if (auto st = client_.writeAll(frame); !st) die("write", st.error());
    auto ack = bridge::readMLLP(client_);
    if (!ack) die("read ACK", ack.error());
    if (ack->find("\rMSA|AA|") == std::string::npos) {
      std::fprintf(stderr, "not an AA: %s\n", ack->c_str());
      std::exit(1);
    }
  }

 private:
  SpoolHost host_;
  bridge::Device device_;
  net::TcpListener listener_;
  std::thread server_;
  net::TcpConn client_;
};

void benchParse(const std::string& message) {
  size_t results = 0;
  int iterations = 0;
  const auto start = Clock::now();
  double seconds = 0;
  while (seconds < 2.0) {
    for (int i = 0; i < 200; ++i) {
      auto m = bridge::parseHL7(message);
      if (!m) die("parseHL7", m.error());
      results += bridge::hl7Results(*m).size();
    }
    iterations += 200;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (results != size_t(iterations) * 20) {
    std::fprintf(stderr, "expected 20 results per message\n");
    std::exit(1);
  }
  const double mb = double(message.size()) * iterations / 1e6;
  std::printf("parseHL7 + hl7Results: %8.1f MB/s  (%.0f messages/s, %zu bytes, 20 OBX)\n", mb / seconds,
              iterations / seconds, message.size());
}

// Seconds from the moment `threads` threads start together until the last of them has called
// work(thread) `each` times.
double together(int threads, int each, const std::function<void(int)>& work) {
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i) work(t);
    });
  }
  return secondsOf([&] {
    start.arrive_and_wait();
    for (auto& w : workers) w.join();
  });
}

// Many connections at once against one alone, and the same for raw durable writes from as many
// threads (what the disk and the kernel give concurrent writers without the spool); the kinds take
// turns within each run, in a rotating order. Returns the messages stored and the raw files written
// into the spool folder.
std::pair<int, int> benchConcurrent(const bridge::Spool& sp, CountingFs& fs, const std::string& frame,
                                    const std::string& itemBytes, int connections, int runs) {
  constexpr int kOneMessages = 100, kEachOfMany = 50;
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < connections; ++i) links.push_back(std::make_unique<Link>(&sp));
  for (auto& l : links) l->exchange(frame);  // warm-up
  int stored = connections;
  std::atomic<int> rawSerial{0};
  const std::string pending = joinPath(sp.dir(), bridge::kPending);

  struct Kind {
    const char* name;
    int threads, each;
    bool raw;
    std::vector<double> rates, flushes;
  };
  std::vector<Kind> kinds = {{"1 connection", 1, kOneMessages, false, {}, {}},
                             {"connections", connections, kEachOfMany, false, {}, {}},
                             {"raw, 1 thread", 1, kOneMessages, true, {}, {}},
                             {"raw, threads", connections, kEachOfMany, true, {}, {}}};
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      Kind& kind = kinds[(k + r) % kinds.size()];
      const long flushesBefore = fs.folderSyncs.load();
      const double seconds = together(kind.threads, kind.each, [&](int t) {
        if (!kind.raw) {
          links[t]->exchange(frame);
        } else if (auto st = rawDurableWrite(pending, fmt::format("raw-c{}.json", rawSerial++), itemBytes); !st) {
          die("raw", st.error());
        }
      });
      const double n = double(kind.threads) * kind.each;
      kind.rates.push_back(n / seconds);
      kind.flushes.push_back(double(fs.folderSyncs.load() - flushesBefore) / n);
      if (!kind.raw) stored += kind.threads * kind.each;
    }
  }
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
    return out;
  };
  std::printf("concurrent writers, %d runs, kinds in turn (one writer: %d each; %d writers: %d each):\n", runs,
              kOneMessages, connections, kEachOfMany);
  for (const Kind& k : kinds) {
    std::printf("  %-2d %-14s median %8.1f per s", k.threads, k.name, median(k.rates));
    if (!k.raw) std::printf(", %.2f folder flushes per message", median(k.flushes));
    std::printf("  (runs: %s)\n", list(k.rates).c_str());
  }
  const double one = median(kinds[0].rates), many = median(kinds[1].rates);
  const double rawOne = median(kinds[2].rates), rawMany = median(kinds[3].rates);
  std::printf("  raw writes alone: %d threads / 1 thread = %.3f\n", connections, rawMany / rawOne);
  std::printf("concurrent: one %.1f many %.1f ratio %.3f (goal >= 3)\n", one, many, many / one);
  return {stored, rawSerial.load()};
}

int run(int messages, int connections, int runs, const std::string& base) {
  const std::string message = oruWith20Obx();
  benchParse(message);

  const std::string root = fmt::format("{}/orva-hl7-bench-{}", base, ::getpid());
  if (auto prepared = bridge::newSpool(root); !prepared) die("newSpool", prepared.error());
  CountingFs countingFs;
  const bridge::Spool spool(root, countingFs);
  const bridge::Spool* sp = &spool;
  const std::string pending = joinPath(root, bridge::kPending);

  // The raw floor writes what put writes for this message: its spool item.
  bridge::SpoolItem probe;
  probe.batch.deviceID = "XN-550";
  probe.batch.protocol = "hl7";
  probe.batch.receivedAt.at = std::chrono::system_clock::now();
  probe.batch.raw = message;
  probe.batch.results = bridge::hl7Results(bridge::parseHL7(message).value());
  probe.states.assign(probe.batch.results.size(), "");
  probe.details.assign(probe.batch.results.size(), "");
  const std::string itemBytes = jsonx::marshal(probe).value();
  std::printf("spool folder: %s\nmessage: %zu bytes; spool item: %zu bytes of JSON\n", root.c_str(), message.size(),
              itemBytes.size());

  const std::string frame = bridge::mllpFrame(message);
  {
    Link memoryOnly(nullptr);
    for (int i = 0; i < 20; ++i) memoryOnly.exchange(frame);
    const int k = 2000;
    const double t = secondsOf([&] {
      for (int i = 0; i < k; ++i) memoryOnly.exchange(frame);
    });
    std::printf("link alone (host stores nothing): %.1f messages/s, %.1f us per message and ACK\n", k / t,
                1e6 * t / k);
  }

  Link link(&*sp);
  auto oneMessage = [&] { link.exchange(frame); };
  int rawSerial = 0;
  auto oneRaw = [&] {
    if (auto st = rawDurableWrite(pending, fmt::format("raw-{}.json", rawSerial++), itemBytes); !st) {
      die("raw", st.error());
    }
  };

  for (int i = 0; i < 5; ++i) oneMessage();  // warm-up: connection, spool folders, caches

  compareInTurn(messages, {{"ingest (frame, parse, spool put, ACK)", "ingest", "messages", oneMessage, ""},
                           {"raw durable write", "raw", "writes", oneRaw, "goal >= 0.8"}});

  const auto [concurrent, rawConcurrent] = benchConcurrent(*sp, countingFs, frame, itemBytes, connections, runs);

  const int stored = sp->count(bridge::kPending) - rawSerial - rawConcurrent;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (stored != 2 * messages + 5 + concurrent) {
    std::fprintf(stderr, "expected %d stored batches, found %d\n", 2 * messages + 5 + concurrent, stored);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) {
  int messages = 200, connections = 10, runs = 7;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      messages = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-c" && i + 1 < argc) {
      connections = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-k" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      std::fputs(orva::bench::kUsage, stderr);
      return 2;
    }
  }
  if (dir.empty()) dir = orva::bench::defaultBenchDir();
  return orva::bench::run(messages, connections, runs, dir);
}
