// The paced loop of the simulated analysers (`orva-astm-sim loop`, `orva-hl7-sim loop`): connect
// to the bridge, send the next sample's results every few seconds, answer whatever the bridge
// pushes in between (orders), and connect again whenever the line drops. The protocol is the
// caller's Session; this file owns only the pacing, the samples and the reconnecting.
// Single-threaded: runLoop runs on the caller's thread until the process is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orva::simloop {

using std::chrono::milliseconds;

// One tube's results: "BARCODE:CODE=VALUE,CODE=VALUE" on the command line.
struct Sample {
  std::string barcode;
  std::vector<std::pair<std::string, std::string>> tests;  // device test code, value
};
Result<Sample> parseSample(std::string_view text);

// One connection to the bridge, in the simulated analyser's protocol.
class Session {
 public:
  virtual ~Session() = default;
  // One result message for the sample, acknowledged by the bridge.
  virtual Status sendResults(const Sample& sample) = 0;
  // Answers what the bridge pushes (orders) until wait has passed; an error drops the connection.
  virtual Status idle(milliseconds wait) = 0;
};

struct LoopOptions {
  std::string name;     // the program's name, for the log lines on standard error
  std::string address;  // the bridge's host:port
  milliseconds every{5000};
  std::vector<Sample> samples;  // sent in turn, over and over
  int rounds = 0;               // stop after this many passes through the samples; 0: never
  milliseconds retry{2000};     // pause before connecting again
};
using Connect = std::function<Result<std::unique_ptr<Session>>(const std::string& address)>;

// Runs until `rounds` passes are done (never when 0); the exit code for the program.
int runLoop(const LoopOptions& options, const Connect& connect);

}  // namespace orva::simloop
