// orva-hl7-sim: an HL7 analyser on the command line, for local runs and demos. It connects to the
// bridge's HL7 port (a device in listen mode) and either sends one result message or, in a loop,
// sends results every few seconds and answers the orders the bridge pushes.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "hl7-sim/sim.h"
#include "sim-loop/loop.h"

namespace orva::hl7sim {
namespace {

// Printed through data() as a C string, so it has to stay a NUL-terminated literal.
constexpr std::string_view kUsage =
    "usage: orva-hl7-sim send|loop --connect HOST:PORT [options]\n"
    "  send   send one ORU^R01 for --sample BARCODE:CODE=VALUE,... and print the answer's MSA code\n"
    "  loop   every --every SECONDS (default 5) send the next --sample (repeatable, sent in turn),\n"
    "         answer the orders (ORM^O01) the bridge pushes in between with AA, and connect again\n"
    "         when the line drops; runs until stopped\n";

// Filled by parseArgs. The send command uses only the first sample and ignores everySeconds; loop
// uses all the fields.
struct Options {
  std::string command, connect;
  int everySeconds = 5;
  std::vector<simloop::Sample> samples;
};

// Everything after the command is read in pairs of name and value, so the loop moves two places
// per turn: --connect at index 2 has its value at 3, and the next name is at 4. A repeated
// --connect or --every replaces the earlier value, while --sample adds to the list.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) return fail("missing command");
  o.command = argv[1];
  if (o.command != "send" && o.command != "loop") return fail(fmt::format("unknown command {}", quote(o.command)));
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    // This comes before the name is looked at, so a lone last argument is reported as needing a
    // value even if it is unknown.
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", a));
    std::string_view v = argv[++i];
    if (a == "--connect") {
      o.connect = v;
    } else if (a == "--sample") {
      auto s = simloop::parseSample(v);
      if (!s) return fail(s.error());
      o.samples.push_back(std::move(*s));
    } else if (a == "--every") {
      auto n = parseInt64(v);
      // The range also makes the narrowing to int below lossless.
      if (!n || *n < 1 || *n > 3600) return fail(fmt::format("bad number {}", quote(v)));
      o.everySeconds = static_cast<int>(*n);
    } else {
      return fail(fmt::format("unknown argument {}", quote(a)));
    }
  }
  if (o.connect.empty()) return fail("--connect is missing");
  if (o.samples.empty()) return fail("give at least one --sample");
  return o;
}

// Keeps the order of the sample's tests, which becomes the order and numbering of the OBX
// segments.
std::vector<TestValue> testsOf(const simloop::Sample& s) {
  std::vector<TestValue> tests;
  for (const auto& [code, value] : s.tests) tests.push_back({code, value});
  return tests;
}

// One line per order: the tube and the code^name of every test (one OBR each).
void printOrders(const std::vector<std::string>& orders) {
  for (const auto& m : orders) {
    std::string tests;
    for (auto seg : splitOn(m, "\r")) {
      if (!seg.starts_with("OBR|")) continue;
      auto fields = splitOn(seg, "|");
      // Index 0 is the segment name, so index 4 is OBR-4. "OBR|1|T7|T7|GLU^Glucose" splits into
      // five fields and adds GLU^Glucose; a shorter segment adds nothing.
      if (fields.size() > 4) tests += fmt::format("{}{}", tests.empty() ? "" : ", ", fields[4]);
    }
    std::fprintf(stderr, "orva-hl7-sim: order for tube %s: %s (answered AA)\n", field(m, "OBR", 3).c_str(),
                 tests.c_str());
  }
  std::fflush(stderr);
}

// Owns one connection. The connect callback in run builds a new session each time it is called, so
// the control IDs start again at R1 with every connection.
class LoopSession final : public simloop::Session {
 public:
  explicit LoopSession(Analyser a) : a_(std::move(a)) {}

  Status sendResults(const simloop::Sample& sample) override {
    std::vector<std::string> orders;
    auto code = a_.send(resultMessage(fmt::format("R{}", ++count_), sample.barcode, testsOf(sample)), &orders);
    // Printed before the result is checked, because orders may have been answered even when the
    // send then failed.
    printOrders(orders);
    if (!code) return fail(code.error());
    if (*code != "AA" && *code != "CA") return fail(fmt::format("the bridge answered {}", *code));
    return {};
  }

  // Spends the wait answering orders; a quiet line for that whole time counts as success.
  Status idle(std::chrono::milliseconds wait) override {
    auto orders = a_.answerOrders(wait);
    if (!orders) return fail(orders.error());
    printOrders(*orders);
    return {};
  }

 private:
  Analyser a_;
  int count_ = 0;
};

// Returns the exit status: 0 for help or an accepted result, 1 when connecting or sending fails or
// the answer is not AA or CA, 2 for bad arguments. The loop command returns whatever runLoop
// gives.
int run(int argc, char** argv) {
  // Help is looked for before parsing, so it works without the required options.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  auto o = parseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "orva-hl7-sim: %s\n%s", o.error().message().c_str(), kUsage.data());
    return 2;
  }
  if (o->command == "loop") {
    simloop::LoopOptions lo;
    lo.name = "orva-hl7-sim";
    lo.address = o->connect;
    lo.every = std::chrono::seconds(o->everySeconds);
    lo.samples = o->samples;
    return simloop::runLoop(lo, [](const std::string& address) -> Result<std::unique_ptr<simloop::Session>> {
      auto a = Analyser::connect(address);
      if (!a) return fail(a.error());
      return std::unique_ptr<simloop::Session>(std::make_unique<LoopSession>(std::move(*a)));
    });
  }
  auto a = Analyser::connect(o->connect);
  if (!a) {
    std::fprintf(stderr, "orva-hl7-sim: %s\n", a.error().message().c_str());
    return 1;
  }
  // No order list is passed, so an order that arrives before the acknowledgement is answered but
  // not printed.
  auto code = a->send(resultMessage("R1", o->samples.front().barcode, testsOf(o->samples.front())));
  if (!code) {
    std::fprintf(stderr, "orva-hl7-sim: %s\n", code.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", code->c_str());
  return *code == "AA" || *code == "CA" ? 0 : 1;
}

}  // namespace
}  // namespace orva::hl7sim

int main(int argc, char** argv) { return orva::hl7sim::run(argc, argv); }
