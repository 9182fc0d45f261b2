// orva-astm-sim: an ASTM analyser on the command line, for local runs and demos. It either
// connects to the bridge (a device in listen mode) or listens and waits for the bridge (a device
// in connect mode, or an order host), then does one job and exits 0 on success.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "astm-sim/sim.h"
#include "base/text.h"
#include "sim-loop/loop.h"

namespace orva::astmsim {
namespace {

constexpr std::string_view kUsage =
    "usage: orva-astm-sim send|query|orders|loop (--connect HOST:PORT | --listen [HOST:]PORT) [options]\n"
    "  send    send one result transfer: the records of --file (one per line), or a message built\n"
    "          from --patient, --barcode and --test CODE=VALUE (repeatable)\n"
    "          --frame-size N  record bytes per frame (longer records go out as ETB frames)\n"
    "          --corrupt N     frame N first goes out with a wrong checksum\n"
    "          --repeat N      frame N is sent twice, as after a lost ACK\n"
    "          --restart N     after N frames, ENQ and start the transfer over\n"
    "  query   ask for the orders of each --barcode and print the answer's records\n"
    "  orders  receive --count N (default 1) pushed order transfers and print their records;\n"
    "          --contend answers the first ENQ with ENQ and sends a result message first\n"
    "  loop    (with --connect) every --every SECONDS (default 5) send the next --sample\n"
    "          BARCODE:CODE=VALUE,... (repeatable, sent in turn), print the orders the host pushes\n"
    "          in between, and connect again when the line drops; runs until stopped\n"
    "  --wait SECONDS  how long to wait for the peer (default 30)\n"
    "  --listen prints \"listening on PORT\" once ready and serves one connection.\n";

// Holds the parsed command line with its defaults. A listenPort of -1 means --listen was not
// given, which parseArgs relies on, since 0 passes as a port.
struct Options {
  std::string command, connect, listenHost = "127.0.0.1", file, patient = "HN0001", barcode = "S0001";
  int listenPort = -1, count = 1, waitSeconds = 30, everySeconds = 5;
  bool contend = false;
  std::vector<std::string> barcodes;
  std::vector<TestValue> tests;
  std::vector<simloop::Sample> samples;
  SendOptions send;
};

// Takes whole numbers from 0 to 1000000, so the cast to int cannot lose anything; "-5" and
// "1000001" both fail.
Result<int> number(std::string_view s) {
  auto n = parseInt64(s);
  if (!n || *n < 0 || *n > 1000000) return fail(fmt::format("bad number {}", quote(s)));
  return static_cast<int>(*n);
}

// Walks the arguments as option and value pairs, then checks the combinations that no single
// option can judge. The first error ends parsing, and a repeated single-value option keeps its
// last value.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) return fail("missing command");
  o.command = argv[1];
  if (o.command != "send" && o.command != "query" && o.command != "orders" && o.command != "loop") {
    return fail(fmt::format("unknown command {}", quote(o.command)));
  }
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    // The one option without a value, so it must be handled before the check below, which would
    // otherwise swallow the next argument.
    if (a == "--contend") {
      o.contend = true;
      continue;
    }
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", a));
    std::string_view v = argv[++i];
    // Parses the current value v into out and leaves out untouched on failure. The error travels
    // through s to the shared check at the end of the loop body.
    auto num = [&](int& out) -> Status {
      auto n = number(v);
      if (!n) return fail(n.error());
      out = *n;
      return {};
    };
    Status s;
    if (a == "--connect") {
      o.connect = v;
    } else if (a == "--listen") {
      std::string_view port = v;
      if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
        o.listenHost = std::string(v.substr(0, colon));
        port = v.substr(colon + 1);
      }
      auto n = number(port);
      if (!n || *n > 65535) return fail(fmt::format("bad port {}", quote(v)));
      o.listenPort = *n;
    } else if (a == "--file") {
      o.file = v;
    } else if (a == "--patient") {
      o.patient = v;
    } else if (a == "--barcode") {
      // Stored twice: a result message carries one barcode, the last given, while a query asks for
      // all of them in order.
      o.barcode = v;
      o.barcodes.emplace_back(v);
    } else if (a == "--test") {
      auto eq = v.find('=');
      if (eq == std::string_view::npos) return fail(fmt::format("--test wants CODE=VALUE, not {}", quote(v)));
      // Splits at the first '=', so the value may itself contain one. The code doubles as the test
      // name: "GLU=5.4" becomes GLU, GLU, 5.4 with empty unit and range and the flag N.
      o.tests.push_back({std::string(v.substr(0, eq)), std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)),
                         "", "", "N"});
    } else if (a == "--sample") {
      auto sample = simloop::parseSample(v);
      if (!sample) return fail(sample.error());
      o.samples.push_back(std::move(*sample));
    } else if (a == "--every") {
      s = num(o.everySeconds);
    } else if (a == "--frame-size") {
      // frameText is a size_t, which num cannot fill, so the number goes through an int; it is
      // never negative here because number rejects that.
      int n = 0;
      s = num(n);
      o.send.frameText = static_cast<std::size_t>(n);
    } else if (a == "--corrupt") {
      s = num(o.send.corruptFrame);
    } else if (a == "--repeat") {
      s = num(o.send.repeatFrame);
    } else if (a == "--restart") {
      s = num(o.send.restartAfter);
    } else if (a == "--count") {
      s = num(o.count);
    } else if (a == "--wait") {
      s = num(o.waitSeconds);
    } else {
      return fail(fmt::format("unknown argument {}", quote(a)));
    }
    if (!s) return fail(s.error());
  }
  // The two tests are equal when both options are given (false, false) or neither is (true, true),
  // so one comparison catches both mistakes.
  if (o.connect.empty() == (o.listenPort < 0)) return fail("give exactly one of --connect and --listen");
  if (o.command == "query" && o.barcodes.empty()) return fail("query needs --barcode");
  if (o.command == "loop" && (o.connect.empty() || o.samples.empty())) return fail("loop needs --connect and --sample");
  return o;
}

// Picks the records to send: those of --file if one is given, otherwise a message built from the
// patient, barcode and tests. With a file, those three options have no effect.
Result<std::vector<std::string>> messageOf(const Options& o) {
  if (o.file.empty()) {
    // Works on a copy because the options are const and an empty list gets a sample glucose result
    // added.
    auto tests = o.tests;
    if (tests.empty()) tests.push_back({"GLU", "Glucose", "5.4", "mmol/L", "3.9-6.1", "N"});
    return resultMessage(o.patient, o.barcode, tests);
  }
  std::ifstream in(o.file, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: cannot read", o.file));
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> recs;
  for (auto line : splitOn(ss.str(), "\n")) {
    for (auto rec : splitOn(line, "\r")) {
      // Splitting on both LF and CR accepts either line ending. A CRLF pair or a blank line leaves
      // empty pieces, which must not go out as records.
      if (!rec.empty()) recs.emplace_back(rec);
    }
  }
  return recs;
}

void printRecords(const Received& r) {
  for (const auto& rec : r.records) std::printf("%s\n", rec.c_str());
  std::fflush(stdout);
}

// Does the one job of send, query or orders over an open connection and stops at the first
// failure. Records go to stdout and progress notes to stderr, so the output can be piped.
Status runJob(const Options& o, Analyser& a) {
  const milliseconds wait = std::chrono::seconds(o.waitSeconds);
  if (o.command == "send") {
    auto msg = messageOf(o);
    if (!msg) return fail(msg.error());
    auto rep = a.send(*msg, o.send);
    if (!rep) return fail(rep.error());
    std::fprintf(stderr, "sent %zu records in %d frames (%d NAKs)\n", msg->size(), rep->frames, rep->naks);
    return {};
  }
  if (o.command == "query") {
    auto r = a.query(o.barcodes, wait);
    if (!r) return fail(r.error());
    printRecords(*r);
    return {};
  }
  // Only orders gets this far, as run sends loop elsewhere. A count of 0 skips the body and
  // succeeds without receiving anything.
  for (int i = 0; i < o.count; ++i) {
    // Only the first transfer is contended; our own message goes out first, and the receive below
    // then takes the host's orders.
    if (o.contend && i == 0) {
      auto msg = messageOf(o);
      if (!msg) return fail(msg.error());
      if (auto rep = a.contend(*msg, wait); !rep) return fail(rep.error());
      std::fprintf(stderr, "contended and sent %zu records\n", msg->size());
    }
    auto r = a.receive(wait);
    if (!r) return fail(r.error());
    printRecords(*r);
  }
  return {};
}

// The loop's connection: results as one transfer each, pushed orders printed as they come.
class LoopSession final : public simloop::Session {
 public:
  explicit LoopSession(Analyser a) : a_(std::move(a)) {}

  Status sendResults(const simloop::Sample& sample) override {
    std::vector<TestValue> tests;
    // As with --test, the code also serves as the name, and the barcode below stands in for the
    // patient id too.
    for (const auto& [code, value] : sample.tests) tests.push_back({code, code, value, "", "", "N"});
    auto rep = a_.send(resultMessage(sample.barcode, sample.barcode, tests));
    if (!rep) return fail(rep.error());
    return {};
  }

  // Spends the wait between two samples listening, so that orders pushed meanwhile are taken and
  // printed. An error is returned to the caller, while a quiet line counts as success.
  Status idle(milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (auto left = wait; left.count() > 0;
         left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now())) {
      auto got = a_.receiveIfAny(left);
      if (!got) return fail(got.error());
      // An empty optional means that nothing arrived, which ends the wait without an error.
      if (!*got) return {};
      std::fprintf(stderr, "orva-astm-sim: the host sent:\n");
      for (const auto& rec : (*got)->records) std::fprintf(stderr, "  %s\n", rec.c_str());
      std::fflush(stderr);
    }
    return {};
  }

 private:
  Analyser a_;
};

int runLoop(const Options& o) {
  simloop::LoopOptions lo;
  lo.name = "orva-astm-sim";
  lo.address = o.connect;
  lo.every = std::chrono::seconds(o.everySeconds);
  lo.samples = o.samples;
  // Opens a new connection on each call and hands its ownership to the session, so every session
  // starts with its own Analyser.
  return simloop::runLoop(lo, [](const std::string& address) -> Result<std::unique_ptr<simloop::Session>> {
    auto a = Analyser::connect(address);
    if (!a) return fail(a.error());
    return std::unique_ptr<simloop::Session>(std::make_unique<LoopSession>(std::move(*a)));
  });
}

int run(int argc, char** argv) {
  // Looked for before parsing, so help is shown even when the other arguments are incomplete or
  // wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "orva-astm-sim: %s\n%s", o.error().message().c_str(), kUsage.data());
    // Exit code 2 marks a usage error; failures to listen, connect or do the job return 1.
    return 2;
  }
  // Must come before the connection code below, because the loop opens its own connections through
  // the factory in runLoop.
  if (o->command == "loop") return runLoop(*o);
  // Starts as an error only so that both branches can assign to it; the check after them handles a
  // failed connect and a failed accept alike.
  Result<Analyser> a = fail("no connection");
  if (!o->connect.empty()) {
    a = Analyser::connect(o->connect);
  } else {
    auto srv = Server::listen(o->listenHost, o->listenPort);
    if (!srv) {
      std::fprintf(stderr, "orva-astm-sim: %s\n", srv.error().message().c_str());
      return 1;
    }
    std::printf("listening on %d\n", srv->port());
    // stdout may be buffered when piped, so without the flush a script waiting for this line might
    // not see it before accept blocks.
    std::fflush(stdout);
    a = srv->accept(std::chrono::seconds(o->waitSeconds));
  }
  if (!a) {
    std::fprintf(stderr, "orva-astm-sim: %s\n", a.error().message().c_str());
    return 1;
  }
  if (auto s = runJob(*o, *a); !s) {
    std::fprintf(stderr, "orva-astm-sim: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orva::astmsim

int main(int argc, char** argv) { return orva::astmsim::run(argc, argv); }
