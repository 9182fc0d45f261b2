// The lab bridge: composes its parts and is what the service and the console talk to.
//   - the supervisor (supervisor.h): settings, apply, Run, the workers, the live state;
//   - the uploader (upload.h): the result spool and the upload loop;
//   - the order desk (orders.h): order queries, outboxes, the push loop and the order log;
//   - the X-ray worklist (below and worklist/).
// Each part owns its state and its lock; Bridge itself keeps none besides the worklist's. The
// console reads status() (a copy) and issues commands (apply, retryNow, discard), none of which
// waits on a cloud call of another task for more than one spool item.
//
// Threads: Run runs on the service's bridge task; apply runs there and on console handlers, never on
// a worker (it waits for the workers to end).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/hooks.h"
#include "bridge/host.h"
#include "bridge/order_log.h"
#include "bridge/orders.h"
#include "bridge/records.h"
#include "bridge/spool.h"
#include "bridge/supervisor.h"
#include "bridge/upload.h"
#include "bridge/worklist/xray.h"
#include "platform/clock.h"
#include "platform/fs.h"

#ifdef ORVA_LAYER_DEVICE_LINKS
#error "device links reach the bridge only through bridge/host.h"
#endif

namespace orva::bridge {

struct Options {
  std::string configPath;  // bridge.json
  std::string spoolDir;    // spool folder; also holds sent.json and orders.jsonl
  std::string baseURL;     // cloud API
  std::string version;
  bool trial = false;  // a trial run against a stand-in cloud; the console says so
  std::function<void(std::string_view line)> logSink;  // the service log; discards when empty
  bool firewall = false;  // keep the firewall rule for the listening ports in step
  std::string logo, icon;  // images the console serves
  Hooks hooks;             // what the service host lends the console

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
  // Time for ticks, caches, back-offs and stamps; the system clock when null. Must outlive the bridge.
  platform::Clock* clock = nullptr;
  // The file system the console stores bridge.json through; the computer's when null. Must outlive
  // the bridge.
  platform::Fs* settingsFs = nullptr;
};

// The worklist's entry among the device states.
inline constexpr std::string_view kXrayDeviceID = "__xray";

class Bridge;

// The host of one generation of device links: the bridge's parts behind the Host interface.
class DeviceHost final : public Host {
 public:
  DeviceHost(Bridge& bridge, ContextPtr ctx) : bridge_(bridge), ctx_(std::move(ctx)) {}

  Status onResults(const ResultBatch& batch) override;
  std::vector<Order> ordersForBarcode(const std::string& deviceID, const std::string& barcode) override;
  std::shared_ptr<OrderQueue> outbox(const std::string& deviceID) override;
  void deviceState(const std::string& deviceID, const std::string& state, const std::string& detail) override;

  // Ends when the workers this host serves are stopped.
  const ContextPtr& context() const { return ctx_; }

 private:
  Bridge& bridge_;
  const ContextPtr ctx_;
};

class Bridge {
 public:
  static orva::Result<std::unique_ptr<Bridge>> create(Options opts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Loads bridge.json, applies it and serves until ctx ends and every worker has stopped.
  void run(const ContextPtr& ctx);

  // ---- For the console: a snapshot and commands; never a lock held by the caller. ----
  BridgeStatus status() const;
  // Takes new settings and restarts the workers; never from a worker task.
  void apply(Config cfg);
  // Makes new settings the running ones without restarting anything (code map and signer edits).
  void adoptInPlace(Config cfg);
  // Wakes the upload loop without blocking.
  void retryNow();
  // Drops one waiting result of a spool item (see Uploader::discard).
  Status discard(const std::string& itemName, int index);

  Config config() const;
  void seen(const std::string& deviceID);
  // Records a device's (or the worklist's) connection state for the console.
  void setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail);
  // With an error: remember it as the last error; with none: clear it and note a success.
  void setError(const std::optional<Error>& err);

  const Options& options() const { return opts; }
  ApiClient& api() { return *api_; }
  platform::Clock& clock() const { return clock_; }
  // Reading the spool and storing new batches need no lock (see upload.h).
  const Spool& resultSpool() const { return uploader_->resultSpool(); }
  Uploader& uploader() { return *uploader_; }
  OrderDesk& orders() { return *desk_; }

  // --- X-ray worklist (worklist/) ---
  // The worklist listener (xray must be defaulted); reports under the device id "__xray" and
  // returns when ctx ends, after every association and signer task it started has ended.
  void runMWL(const ContextPtr& ctx, const XrayConfig& xray);
  // The worklist service: its items, query record and picks for the console.
  WorklistService& worklist() { return *worklist_; }


 private:
  Bridge(Options opts, Spool sp, Config initial);

  // New settings reach the parts (the supervisor calls this without its locks).
  void adopt(const Config& cfg, bool starting);
  Workers defaultWorkers();
  void logf(std::string_view line) const;

  // Constant after construction.
  const Options opts;
  platform::Clock& clock_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<Uploader> uploader_;
  std::unique_ptr<OrderDesk> desk_;
  std::unique_ptr<WorklistService> worklist_;  // uses api_ and supervisor_, so it ends before them
};

}  // namespace orva::bridge
