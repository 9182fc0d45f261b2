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
//    into the same spool, against one connection alone; runs alternate between the two and the
//    medians are compared. Each also reports the folder flushes per message, which shows how many
//    stores one flush covered. The goal is many/one >= 3.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <numeric>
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
class CountingFs final : public platform::Fs {
 public:
  Result<std::unique_ptr<platform::WritableFile>> openWrite(const std::string& path, platform::OpenMode how,
                                                            mode_t mode) override {
    return sys().openWrite(path, how, mode);
  }
  Result<std::string> readFile(const std::string& path) override { return sys().readFile(path); }
  Status rename(const std::string& from, const std::string& to) override { return sys().rename(from, to); }
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    return sys().renameNoReplace(from, to);
  }
  Status syncDir(const std::string& dir) override {
    folderSyncs.fetch_add(1, std::memory_order_relaxed);
    return sys().syncDir(dir);
  }
  Result<std::vector<platform::DirEntry>> list(const std::string& dir) override { return sys().list(dir); }
  Result<platform::FileInfo> stat(const std::string& path) override { return sys().stat(path); }
  Status remove(const std::string& path) override { return sys().remove(path); }
  Status makeDir(const std::string& dir, mode_t mode) override { return sys().makeDir(dir, mode); }
  Status setMode(const std::string& path, mode_t mode) override { return sys().setMode(path, mode); }
  Result<std::unique_ptr<platform::Folder>> openFolder(const std::string& path) override {
    return sys().openFolder(path);
  }

  std::atomic<long> folderSyncs{0};

 private:
  static platform::Fs& sys() { return platform::Fs::system(); }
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

// One run of `links` connections sending `each` messages apiece at once: messages per second
// from the moment all start to the last ACK, and folder flushes per message.
struct Rate {
  double messagesPerSecond;
  double flushesPerMessage;
};
Rate concurrentRun(std::vector<std::unique_ptr<Link>>& links, int each, const std::string& frame,
                   CountingFs& fs) {
  std::latch start(static_cast<std::ptrdiff_t>(links.size()) + 1);
  std::vector<std::thread> senders;
  for (auto& link : links) {
    senders.emplace_back([&, l = link.get()] {
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i) l->exchange(frame);
    });
  }
  const long flushesBefore = fs.folderSyncs.load();
  const double seconds = secondsOf([&] {
    start.arrive_and_wait();
    for (auto& t : senders) t.join();
  });
  const double n = double(each) * double(links.size());
  return {n / seconds, double(fs.folderSyncs.load() - flushesBefore) / n};
}

// Many connections at once against one alone, runs alternating; returns the messages stored.
int benchConcurrent(const bridge::Spool& sp, CountingFs& fs, const std::string& frame, int connections, int runs) {
  constexpr int kOneMessages = 100, kEachOfMany = 50;
  std::vector<std::unique_ptr<Link>> many;
  for (int i = 0; i < connections; ++i) many.push_back(std::make_unique<Link>(&sp));
  std::vector<std::unique_ptr<Link>> one;
  one.push_back(std::make_unique<Link>(&sp));
  int stored = 0;
  for (auto& l : many) l->exchange(frame);  // warm-up
  one[0]->exchange(frame);
  stored += connections + 1;

  std::vector<double> oneRates, manyRates, oneFlushes, manyFlushes;
  for (int r = 0; r < runs; ++r) {
    for (int half = 0; half < 2; ++half) {
      if ((r + half) % 2 == 0) {
        const Rate x = concurrentRun(one, kOneMessages, frame, fs);
        oneRates.push_back(x.messagesPerSecond);
        oneFlushes.push_back(x.flushesPerMessage);
        stored += kOneMessages;
      } else {
        const Rate x = concurrentRun(many, kEachOfMany, frame, fs);
        manyRates.push_back(x.messagesPerSecond);
        manyFlushes.push_back(x.flushesPerMessage);
        stored += kEachOfMany * connections;
      }
    }
  }
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", x);
    return out;
  };
  const double oneMedian = median(oneRates), manyMedian = median(manyRates);
  std::printf("concurrent connections, %d runs alternating (1 connection: %d messages; %d connections: %d each):\n",
              runs, kOneMessages, connections, kEachOfMany);
  std::printf("  1 connection:   median %8.1f messages/s, %.2f folder flushes per message  (runs: %s)\n", oneMedian,
              median(oneFlushes), list(oneRates).c_str());
  std::printf("  %d connections: median %8.1f messages/s, %.2f folder flushes per message  (runs: %s)\n", connections,
              manyMedian, median(manyFlushes), list(manyRates).c_str());
  std::printf("concurrent: one %.1f many %.1f ratio %.3f (goal >= 3)\n", oneMedian, manyMedian,
              manyMedian / oneMedian);
  return stored;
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

  // In turn.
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
  std::printf("  ingest (frame, parse, spool put, ACK): %8.1f messages/s (mean %.3f ms, median %.3f ms)\n", msgRate,
              1000 / msgRate, 1000 * msgMedian);
  std::printf("  raw durable write:                     %8.1f writes/s   (mean %.3f ms, median %.3f ms)\n", rawRate,
              1000 / rawRate, 1000 * rawMedian);
  std::printf("  ingest/raw: %.3f by total time, %.3f by median time  (goal >= 0.8)\n", msgRate / rawRate,
              rawMedian / msgMedian);

  // Streams: all messages back to back, then all raw writes back to back.
  const double streamMsg = secondsOf([&] {
    for (int i = 0; i < messages; ++i) oneMessage();
  });
  const double streamRaw = secondsOf([&] {
    for (int i = 0; i < messages; ++i) oneRaw();
  });
  std::printf("streams, %d of each: ingest %.1f messages/s, raw %.1f writes/s, ingest/raw %.3f\n", messages,
              n / streamMsg, n / streamRaw, streamRaw / streamMsg);

  const int concurrent = benchConcurrent(*sp, countingFs, frame, connections, runs);

  const int stored = sp->count(bridge::kPending) - rawSerial;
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
