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
#include "bridge/order_log.h"
#include "bridge/records.h"
#include "bridge/spool.h"
#include "bridge/worklist/xray.h"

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
  std::chrono::milliseconds xrayRetry{0};    // 15 s when zero: wait after the worklist port failed
  // Orders on an analyser's own connection: how long its link may take to pick one up, and then
  // to report how the sending went. Tests shorten them.
  std::chrono::milliseconds orderHandOver{2'000};
  std::chrono::milliseconds orderReplyWait{60'000};
  // How long the answer to a device's order query for one tube is reused.
  std::chrono::milliseconds queryCacheFor{20'000};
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

// What the cloud knows about a tube barcode: its queue, the queue's checks and the specimen code
// the barcode carries after the queue code. found is false when no queue matches.
struct lookupAnswer {
  queueRef ref;
  std::vector<check> checks;
  std::string specimen;
  bool found = false;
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
  // Records a device's (or the worklist's) connection state for the console.
  void setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail)
      EXCLUDES(mu);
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
  // One pass over the pending items, oldest first; the first cloud failure ends the pass.
  void uploadPending(const ContextPtr& ctx) EXCLUDES(spoolMu, mu);
  // Matches and saves the unsettled results of one item, setting their states and details in
  // place; an error (from the cloud) leaves what was reached so far in the item.
  Status processItem(const ContextPtr& ctx, spoolItem& item, const Config& cfg) REQUIRES(spoolMu);
  // Finds the queue of a tube barcode and its checks; also used to answer device order queries.
  orva::Result<lookupAnswer> lookup(const ContextPtr& ctx, const std::string& barcode);

 private:
  // Sets the lab analyst and inspector of a queue that just received values; failures are logged.
  void setSigners(const ContextPtr& ctx, const queueRef& ref, const Config& cfg, const std::string& deviceID,
                  const std::string& operatorName, const std::string& verifierName);

 public:
  // --- Orders for devices (orders.cpp) ---
  // The push worker: a push pass at once, then on every tick until ctx ends.
  void pushLoop(const ContextPtr& ctx);
  // One push pass: today's open laboratory queues as orders to every device that takes them.
  Status pushOrders(const ContextPtr& ctx) EXCLUDES(mu, orderMu);
  // The order for the tube as this device should receive it (none when nothing is open for it).
  orva::Result<std::vector<Order>> ordersFor(const ContextPtr& ctx, const std::string& deviceID,
                                             const std::string& barcode, const Config& cfg);
  // Hands the order to the device: over its order port, or through its outbox to the link that
  // serves the analyser's own connection. errNotConnected when no link takes it in time.
  Status deliver(const ContextPtr& ctx, const Device& device, const Order& order) EXCLUDES(mu);
  // "The device has not connected": the order could not be handed over; not counted as a failure.
  static Error errNotConnected();

  // Sent-marks of pushed orders; saveSent drops marks older than 7 days and writes sent.json.
  bool wasSent(const std::string& key) EXCLUDES(mu);
  void markSent(const std::string& key) EXCLUDES(mu);
  void saveSent() EXCLUDES(mu);

  // Appends one entry to orders.jsonl (kind "query" or "push"); failures are ignored.
  void logOrder(std::string_view kind, const std::string& deviceID, const std::string& barcode,
                const std::optional<Error>& err, const std::vector<Order>& orders) EXCLUDES(orderMu);
  // The entries of the range word's days from both generations of the log, newest first; at most
  // n when n > 0.
  std::vector<OrderLog> orderLogs(std::string_view rangeWord, int n) EXCLUDES(orderMu);

  // --- X-ray worklist (worklist/) ---
  // The worklist listener (xray must be defaulted); reports under the device id "__xray" and
  // returns when ctx ends, after every association and signer task it started has ended.
  void runMWL(const ContextPtr& ctx, const XrayConfig& xray) EXCLUDES(mu);
  // The worklist service: its items, query record and picks for the console. Its lock is taken
  // after mu (apply makes it forget its items under mu).
  WorklistService& worklist() { return *worklist_; }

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
  std::unique_ptr<WorklistService> worklist_;  // after api_, which it uses until it ends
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
