// bench_spool: what storing a result batch durably costs against the disk's own floor, and how
// long the console's listing and counting take on a large folder.
//
// 1. put of a realistic batch (about 2 KB of JSON) against the raw sequence "write + fsync +
//    rename + fsync folder" of the same byte count, in the same folder, one of each in turn so
//    both see the same disk; prints both rates and put/raw (the goal is at least 0.9).
// 2. count and list (all, and the newest 50) on a folder of 10,000 items. That folder is filled
//    without fsync: only reading is timed there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.h"
#include "base/error.h"
#include "base/files.h"
#include "bridge/spool.h"
#include "jsonx/jsonx.h"

namespace orva::bench {
namespace {

using Clock = std::chrono::steady_clock;
using bridge::kPending;

constexpr char kUsage[] =
    "usage: bench_spool [-r ROUNDS] [-n OPS] [DIR]\n"
    "Times ROUNDS x OPS (default 5 x 40) puts and as many raw durable writes, one of each in turn, in a\n"
    "fresh folder under DIR (default: TMPDIR or /tmp; use a folder on the disk you want to measure),\n"
    "then count and list on 10,000 items. The folder is removed afterwards.\n";

bridge::ResultBatch realisticBatch() {
  bridge::ResultBatch b;
  b.deviceID = "XN-550";
  b.protocol = "hl7";
  b.receivedAt.at = std::chrono::system_clock::now();
  b.raw =
      "MSH|^~\\&|XN-550|LAB|LIS|CLINIC|20261215140307||ORU^R01|MSG00042|P|2.3.1\r"
      "PID|1||HN004211||สมชาย^ใจดี||19800101|M\r"
      "OBR|1|6912345001|6912345001|CBC^Complete blood count|||20261215135501\r";
  const char* codes[] = {"WBC", "RBC", "HGB", "HCT", "MCV", "PLT"};
  for (const char* code : codes) {
    b.raw += fmt::format("OBX|1|NM|{}^{}||7.25|10*3/uL|4.00-10.00|N|||F|||20261215135501\r", code, code);
    bridge::LabResult r;
    r.barcode = "6912345001";
    r.orderID = "6912345001";
    r.patientID = "HN004211";
    r.testCode = code;
    r.testName = code;
    r.value = "7.25";
    r.unit = "10*3/uL";
    r.refRange = "4.00-10.00";
    r.flag = "N";
    r.status = "F";
    r.observedAt = "20261215135501";
    b.results.push_back(r);
  }
  return b;
}

using orva::bench::median;
using orva::bench::rawDurableWrite;
using orva::bench::secondsOf;

int run(int rounds, int ops, const std::string& base) {
  const std::string root = fmt::format("{}/orva-spool-bench-{}", base, ::getpid());
  auto sp = bridge::newSpool(root);
  if (!sp) {
    std::fprintf(stderr, "newSpool: %s\n", sp.error().message().c_str());
    return 1;
  }
  const std::string pending = joinPath(root, kPending);

  bridge::ResultBatch batch = realisticBatch();
  bridge::SpoolItem probe;
  probe.batch = batch;
  probe.states.assign(batch.results.size(), "");
  probe.details.assign(batch.results.size(), "");
  const std::string bytes = jsonx::marshal(probe).value();
  std::printf("spool folder: %s\nitem size: %zu bytes of JSON, %zu results\n", root.c_str(), bytes.size(),
              batch.results.size());

  // One put and one raw write at a time, alternating which goes first, so that the moments when
  // the shared disk is slow fall on both sides alike.
  std::vector<double> putTimes, rawTimes;
  int rawSerial = 0;
  auto onePut = [&] {
    batch.receivedAt.at = std::chrono::system_clock::now();
    if (auto st = sp->put(batch); !st) {
      std::fprintf(stderr, "put: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  };
  auto oneRaw = [&] {
    if (auto st = rawDurableWrite(pending, fmt::format("raw-{}.json", rawSerial++), bytes); !st) {
      std::fprintf(stderr, "raw: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < rounds * ops; ++i) {
    if (i % 2 == 0) {
      putTimes.push_back(secondsOf(onePut));
      rawTimes.push_back(secondsOf(oneRaw));
    } else {
      rawTimes.push_back(secondsOf(oneRaw));
      putTimes.push_back(secondsOf(onePut));
    }
  }
  // What put adds on the processor: building and encoding the item.
  const double encodeSeconds = secondsOf([&] {
    for (int i = 0; i < 1000; ++i) {
      bridge::SpoolItem it;
      it.batch = batch;
      it.states.assign(batch.results.size(), "");
      it.details.assign(batch.results.size(), "");
      if (jsonx::marshal(it).value().empty()) std::exit(1);
    }
  }) / 1000;
  const double total = double(putTimes.size());
  const double putRate = total / std::accumulate(putTimes.begin(), putTimes.end(), 0.0);
  const double rawRate = total / std::accumulate(rawTimes.begin(), rawTimes.end(), 0.0);
  const double putMedian = median(putTimes), rawMedian = median(rawTimes);
  std::printf("put:            %8.1f items/s  (mean %.3f ms, median %.3f ms, %d items)\n", putRate, 1000 / putRate,
              1000 * putMedian, int(total));
  std::printf("raw durable:    %8.1f writes/s (mean %.3f ms, median %.3f ms, %d writes)\n", rawRate, 1000 / rawRate,
              1000 * rawMedian, int(total));
  // The disk is shared: the median ratio is the one that other processes' bursts disturb least.
  std::printf("put/raw ratio:  %8.3f by total time, %.3f by median time  (goal >= 0.9)\n", putRate / rawRate,
              rawMedian / putMedian);
  std::printf("encoding one item: %.1f us\n", encodeSeconds * 1e6);

  // A large folder for reading: same item bytes under distinct names, written without fsync.
  const std::string bigRoot = root + "/big";
  auto big = bridge::newSpool(bigRoot);
  if (!big) {
    std::fprintf(stderr, "newSpool: %s\n", big.error().message().c_str());
    return 1;
  }
  constexpr int kItems = 10000;
  const std::string bigPending = joinPath(bigRoot, kPending);
  bridge::SpoolItem item = probe;
  const auto t0 = std::chrono::system_clock::now();
  for (int i = 0; i < kItems; ++i) {
    item.batch.receivedAt.at = t0 + std::chrono::milliseconds(i);
    item.name = bridge::itemName(item.batch);
    const std::string data = jsonx::marshal(item).value();
    int fd = ::open(joinPath(bigPending, item.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::fprintf(stderr, "filling the large folder failed\n");
      return 1;
    }
    ::close(fd);
  }
  std::vector<double> countT, listAllT, list50T;
  size_t listed = 0, listed50 = 0;
  int counted = 0;
  for (int rep = 0; rep < 5; ++rep) {
    countT.push_back(secondsOf([&] { counted = big->count(kPending); }));
    listAllT.push_back(secondsOf([&] { listed = big->list(kPending, 0).size(); }));
    list50T.push_back(secondsOf([&] { listed50 = big->list(kPending, 50).size(); }));
  }
  std::printf("count, %d items:        %8.2f ms (median of 5)\n", counted, 1000 * median(countT));
  std::printf("list all, %zu items:    %8.2f ms (median of 5)\n", listed, 1000 * median(listAllT));
  std::printf("list newest %zu of %d: %8.2f ms (median of 5)\n", listed50, kItems, 1000 * median(list50T));

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return counted == kItems && listed == size_t(kItems) && listed50 == 50 ? 0 : 1;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) {
  int rounds = 5, ops = 40;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-r" || a == "-n") && i + 1 < argc) {
      (a == "-r" ? rounds : ops) = std::max(1, std::atoi(argv[++i]));
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      std::fputs(orva::bench::kUsage, stderr);
      return 2;
    }
  }
  if (dir.empty()) dir = orva::bench::defaultBenchDir();
  return orva::bench::run(rounds, ops, dir);
}
