// bench_astm_ingest: what the ASTM link costs against its floor.
//
// One loopback connection carries result transfers (ENQ, one frame per record, EOT, each step
// waiting for its ACK as an E1381 instrument does) to serveASTM; the host stores each message
// durably in a real spool before the ACK of its last frame. The instrument writes prepared bytes
// over a plain blocking socket, so that its own cost is as small as it can be (as the HL7
// benchmark's client is); the simulator, which builds every frame as it goes, appears in the
// breakdown. Compared in the same run with two anchors, in turn (all see the same moments of the
// shared disk), then each as a stream:
// - the raw sequence "write + fsync + rename + fsync folder" of the spool item's size in the same
//   folder; the goal is ingest/raw >= 0.8, as for HL7;
// - the same raw write inside a bare E1381 exchange: the same frame bytes over plain blocking
//   sockets, each answered with ACK by a host that only looks for the frame's end and does the raw
//   write before acknowledging the last one. What the protocol's round trips cost on their own.
// Before that, the breakdown: the link with nothing stored, driven by the simulator and by a plain
// instrument, against the bare exchange; and the host's text work for one message.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
    "Times where a transfer's time goes with nothing stored, then sends MESSAGES (default 200) ASTM\n"
    "result messages of 20 results through serveASTM into a spool, in turn with as many raw durable\n"
    "writes and bare exchanges with a raw write, then each as a stream, in a fresh folder under DIR\n"
    "(default: TMPDIR or /tmp; use a folder on the disk you want to measure). The folder is removed\n"
    "afterwards.\n";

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
    if (!sp_) return {};
    Status st;
    putSeconds.push_back(secondsOf([&] { st = sp_->put(batch); }));
    return st;
  }
  std::vector<bridge::Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }

  // Of every put, in order; written by the link's thread, read once its last ACK has been seen.
  std::vector<double> putSeconds;

 private:
  const bridge::Spool* sp_;
};

// The instrument's frames of a transfer, as the simulator writes them: ENQ, one frame per record
// (STX, number, record and CR, ETX, checksum, CR LF), EOT.
std::vector<std::string> e1381Bytes(const std::vector<std::string>& records) {
  std::vector<std::string> out{"\x05"};
  int number = 1;
  for (const auto& r : records) {
    std::string f = fmt::format("{}{}\r\x03", number, r);
    unsigned sum = 0;
    for (char c : f) sum += static_cast<unsigned char>(c);
    out.push_back(fmt::format("\x02{}{:02X}\r\n", f, sum % 256));
    number = (number + 1) % 8;
  }
  out.push_back("\x04");
  return out;
}

// A loopback connection over plain blocking sockets with TCP_NODELAY: nothing between the caller
// and the kernel.
struct PlainSocket {
  int fd = -1;
  PlainSocket() = default;
  PlainSocket(PlainSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PlainSocket& operator=(PlainSocket&&) = delete;
  ~PlainSocket() {
    if (fd >= 0) ::close(fd);
  }
  void noDelay() const {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  void write(const std::string& bytes) const {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
      die("send", Error(systemError("send", "loopback", errno)));
    }
  }
};

PlainSocket plainDial(int port) {
  PlainSocket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die("connect", Error(systemError("connect", "loopback", errno)));
  }
  s.noDelay();
  return s;
}

// The instrument without the simulator: writes the prepared bytes, each frame and the ENQ waiting
// for the host's ACK.
class PlainInstrument {
 public:
  PlainInstrument(int port, std::vector<std::string> bytes) : s_(plainDial(port)), bytes_(std::move(bytes)) {}
  void transfer() const {
    for (size_t i = 0; i + 1 < bytes_.size(); ++i) {
      s_.write(bytes_[i]);
      char reply = 0;
      if (::recv(s_.fd, &reply, 1, 0) != 1 || reply != 0x06) {
        std::fprintf(stderr, "no ACK for step %zu\n", i);
        std::exit(1);
      }
    }
    s_.write(bytes_.back());
  }
  void close() { ::shutdown(s_.fd, SHUT_RDWR); }

 private:
  PlainSocket s_;
  std::vector<std::string> bytes_;
};

// The host side of the bare exchange: ACK to ENQ and to every frame end (LF), the frame that ends
// an L record acknowledged only after onLast(). No checksum, no parsing, no store of its own.
class BareHost {
 public:
  explicit BareHost(std::function<void()> onLast) : onLast_(std::move(onLast)) {
    listener_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.fd, 1) != 0 ||
        ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("listen", Error(systemError("listen", "loopback", errno)));
    }
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~BareHost() { server_.join(); }
  int port() const { return port_; }

 private:
  void serve() {
    PlainSocket c;
    c.fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c.fd < 0) return;
    c.noDelay();
    const std::string ack = "\x06";
    char buf[4096];
    int sinceSTX = -1;  // bytes of the current frame after its STX; -1 between frames
    bool lastRecord = false;
    for (;;) {
      const ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
      if (k <= 0) return;
      for (ssize_t i = 0; i < k; ++i) {
        const char b = buf[i];
        if (b == 0x02) {
          sinceSTX = 0;
        } else if (sinceSTX >= 0) {
          if (++sinceSTX == 2) lastRecord = b == 'L';  // the record type, after the frame number
          if (b == '\n') {
            if (lastRecord) onLast_();
            c.write(ack);
            sinceSTX = -1;
          }
        } else if (b == 0x05) {
          c.write(ack);
        }
      }
    }
  }

  std::function<void()> onLast_;
  PlainSocket listener_;
  int port_ = 0;
  std::thread server_;
};

// One instrument connection to serveASTM on loopback, served by a thread of its own; the
// instrument is the simulator, or with `plain` the prepared bytes over a plain socket.
class Link {
 public:
  Link(const bridge::Spool* sp, const std::vector<std::string>& records, bool plain = false)
      : host_(sp), records_(records) {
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
    if (plain) {
      plain_.emplace(listener_.port(), e1381Bytes(records));
      return;
    }
    auto client = astmsim::Analyser::connect(fmt::format("127.0.0.1:{}", listener_.port()));
    if (!client) die("connect", client.error());
    client_.emplace(std::move(*client));
  }
  const std::vector<double>& putSeconds() const { return host_.putSeconds; }

  ~Link() {
    if (client_) client_->conn().close();
    if (plain_) plain_->close();
    listener_.close();
    server_.join();
  }

  // One transfer, every frame acknowledged; the last one only after the store.
  void transfer() {
    if (plain_) {
      plain_->transfer();
      return;
    }
    auto sent = client_->send(records_);
    if (!sent) die("send", sent.error());
    if (sent->naks != 0) {
      std::fprintf(stderr, "the host refused %d frame(s)\n", sent->naks);
      std::exit(1);
    }
  }

 private:
  SpoolHost host_;
  std::vector<std::string> records_;
  bridge::Device device_;
  net::TcpListener listener_;
  std::thread server_;
  std::optional<astmsim::Analyser> client_;
  std::optional<PlainInstrument> plain_;
};

// Median microseconds of one call of f, over `count` calls after a few to warm up.
template <typename F>
double medianMicros(int count, F&& f) {
  for (int i = 0; i < 20; ++i) f();
  std::vector<double> t;
  for (int i = 0; i < count; ++i) t.push_back(1e6 * secondsOf(f));
  return median(t);
}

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

  // Where a transfer's time goes when nothing is stored: the three kinds take turns per transfer.
  {
    constexpr int kTransfers = 1000;
    Link bySim(nullptr, records), byPlain(nullptr, records, true);
    BareHost bare([] {});
    PlainInstrument toBare(bare.port(), e1381Bytes(records));
    std::vector<double> sim, plain, floor;
    for (int i = 0; i < 20; ++i) bySim.transfer(), byPlain.transfer(), toBare.transfer();
    for (int i = 0; i < kTransfers; ++i) {
      sim.push_back(1e6 * secondsOf([&] { bySim.transfer(); }));
      plain.push_back(1e6 * secondsOf([&] { byPlain.transfer(); }));
      floor.push_back(1e6 * secondsOf([&] { toBare.transfer(); }));
    }
    toBare.close();
    const double rt = double(records.size() + 1);
    std::printf("transfer with nothing stored, median of %d each in turn (%zu round trips each):\n", kTransfers,
                records.size() + 1);
    // The tenth percentile too: on a busy machine it shows the cost of a transfer nobody interrupted.
    auto line = [&](const char* what, std::vector<double> us) {
      std::sort(us.begin(), us.end());
      std::printf("  %-31s %7.1f us (%.1f us per round trip); tenth percentile %.1f us\n", what, median(us),
                  median(us) / rt, us[us.size() / 10]);
    };
    line("simulator -> serveASTM:", sim);
    line("plain instrument -> serveASTM:", plain);
    line("plain instrument -> bare host:", floor);
  }
  {
    // The host's text work for one message, all before the ACK of its last frame.
    const std::string raw = text;
    const double decode = medianMicros(2000, [&] { (void)bridge::decodeText(raw, "utf-8"); });
    const double parse = medianMicros(2000, [&] {
      auto m = bridge::astmParse(raw);
      (void)bridge::astmExtract(m.delims, m.records);
    });
    std::printf("host text work per message: decodeText %.1f us, astmParse + astmExtract %.1f us\n", decode, parse);
  }

  int transfers = 0, stored = 0;
  {
    Link link(&*sp, records, true);
    int rawSerial = 0;
    auto oneRaw = [&] {
      if (auto st = rawDurableWrite(pending, fmt::format("raw-{}.json", rawSerial++), itemBytes); !st) {
        die("raw", st.error());
      }
    };
    BareHost bare(oneRaw);
    PlainInstrument toBare(bare.port(), e1381Bytes(records));
    auto oneMessage = [&] {
      link.transfer();
      ++transfers;
    };
    for (int i = 0; i < 5; ++i) oneMessage(), toBare.transfer();  // warm-up: connection, spool folders, caches

    const std::string steps = fmt::format("ENQ, {} frames, spool put, ACK, EOT", records.size());
    const auto f = compareInTurn(
        messages, {{"ingest (" + steps + ")", "ingest", "messages", oneMessage, ""},
                   {"raw durable write", "raw", "writes", oneRaw, "goal >= 0.8"},
                   {"bare exchange + raw write (ENQ, frames, raw write, ACK, EOT)", "bare", "messages",
                    [&] { toBare.transfer(); }, "no goal: the same round trips with nothing else"}});
    toBare.close();
    // The link's thread has stored the last message before acknowledging its last frame.
    stored = sp->count(bridge::kPending) - rawSerial;
    // The puts of the link in turn (after the warm-up), against the raw writes of the same rounds.
    const auto& puts = link.putSeconds();
    std::printf("spool put inside the link: median %.3f ms; raw durable write in turn: median %.3f ms\n",
                1000 * median(std::vector<double>(puts.begin() + 5, puts.begin() + 5 + messages)), 1000 * f[1].median);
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
