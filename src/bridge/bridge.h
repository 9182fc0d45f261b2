// The lab bridge's central object: owns the settings, the cloud API client, the spool and the
// workers (device links, upload loop, push loop, worklist), restarts the workers whenever settings
// are applied, and keeps the small live state the console shows.
//
// Threads: Run runs on the service's bridge task; apply runs there and on console handlers, never on
// a worker (it waits for the workers to end). Lock order: spoolMu, then mu, then the API client's
// own lock; orderMu is taken alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/host.h"
#include "bridge/records.h"
#include "bridge/spool.h"

namespace orva::bridge {

// The tasks the supervisor starts. Each runs until its context ends. A member left empty is a kind
// of worker this build does not run.
struct Workers {
  std::function<void(const ContextPtr&, deviceHost&, const Device&)> deviceLink;
  std::function<void(const ContextPtr&)> uploadLoop;
  std::function<void(const ContextPtr&, const XrayConfig&)> worklist;
  std::function<void(const ContextPtr&)> pushLoop;
};

struct Options {
  std::string ConfigPath;  // bridge.json
  std::string SpoolDir;    // spool folder; also holds sent.json and orders.jsonl
  std::string BaseURL;     // cloud API
  std::string Version;
  std::function<void(std::string_view line)> Logf;  // the service log; discards when empty
  bool Firewall = false;  // keep the firewall rule for the listening ports in step
  std::string Logo, Icon;  // images the console serves

  std::chrono::milliseconds uploadEvery{0};  // 20 s when zero
  std::chrono::milliseconds pushEvery{0};    // 30 s when zero
  // What the supervisor starts; the defaults are this build's links and loops.
  std::optional<Workers> workers;
  // Brings the firewall rule in line with the listening ports; the platform's when empty.
  std::function<void(const std::vector<int>& ports)> syncFirewall;
};

// One cached answer of OrdersForBarcode.
struct queryCache {
  SysTime at{};
  std::vector<Order> orders;
};

// Failure state of one push key.
struct pushRetry {
  int n = 0;
  SysTime next{};
};

class Bridge {
 public:
  static orva::Result<std::unique_ptr<Bridge>> New(Options opts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loads bridge.json, applies it and serves until ctx ends and every worker has stopped.
  void Run(const ContextPtr& ctx) EXCLUDES(mu, applyMu);
  // Takes new settings and restarts the workers; never from a worker task.
  void apply(Config cfg) EXCLUDES(mu, applyMu);

  Config config() EXCLUDES(mu);
  void seen(const std::string& deviceID) EXCLUDES(mu);
  // With an error: remember it as the last error; with none: clear it and note a success.
  void setError(const std::optional<Error>& err) EXCLUDES(mu);
  std::string lastErrorText(SysTime now = std::chrono::system_clock::now()) REQUIRES(mu);
  // Wakes the upload loop without blocking.
  void retryNow();

  const Options& options() const { return opts; }
  apiClient& api() { return *api_; }
  spool& resultSpool() { return spool_; }
  // Wake-ups for the upload loop (room for one).
  Chan<bool>& wake() { return wake_; }

  // --- Result upload (upload.cpp) ---
  // The upload worker: a pass at once, then on every tick or wake-up until ctx ends.
  void uploadLoop(const ContextPtr& ctx);

  // --- Orders for devices (orders.cpp) ---
  // The push worker: a push pass at once, then on every tick until ctx ends.
  void pushLoop(const ContextPtr& ctx);

  // --- X-ray worklist (worklist/) ---
  // The worklist listener; returns when ctx ends.
  void runMWL(const ContextPtr& ctx, const XrayConfig& xray);

  // Live state read by the console under mu.
  Mutex mu;
  std::map<std::string, SysTime> lastSeen GUARDED_BY(mu);
  std::optional<SysTime> lastOK GUARDED_BY(mu);
  std::string lastErrMsg GUARDED_BY(mu);
  SysTime lastErrAt GUARDED_BY(mu){};
  std::map<std::string, queryCache> queries GUARDED_BY(mu);
  std::map<std::string, Time> sent GUARDED_BY(mu);
  std::map<std::string, devStatus> devState GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<OrderQueue>> outboxes GUARDED_BY(mu);
  std::map<std::string, pushRetry> pushFail GUARDED_BY(mu);
  bool active GUARDED_BY(mu) = false;

  Mutex spoolMu;  // held while a spool item is loaded, changed and filed
  Mutex orderMu;  // the order log

 private:
  Bridge(Options opts, spool sp);

  void supervise(ContextPtr ctx, Config cfg, bool pushOrders);
  void startWorkers(const ContextPtr& ctx, WaitGroup& tasks, bool pushOrders, const Config& cfg,
                    std::vector<std::jthread>& threads);
  void logf(std::string_view line) const;

  // Constant after construction.
  const Options opts;
  Workers workers_;
  std::unique_ptr<apiClient> api_;
  spool spool_;
  Chan<bool> wake_{1};

  // Serialises apply calls so that there is never more than one supervisor.
  Mutex applyMu ACQUIRED_BEFORE(mu);

  Config cfg GUARDED_BY(mu);
  ContextPtr parent GUARDED_BY(mu);
  ContextPtr stop GUARDED_BY(mu);  // cancels the current workers
  std::jthread supervisor GUARDED_BY(mu);
};

}  // namespace orva::bridge
