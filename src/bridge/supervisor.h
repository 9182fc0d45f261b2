// The supervisor of the bridge: owns the settings, applies new ones (stopping every worker of the
// old settings before any new one starts), runs the workers, and keeps the live state the console
// shows (device states, when each device was last seen, the last success and the last error).
//
// Thread-safety: every public method may be called from any thread. apply and run are serialised
// by applyMu_; they are never called from a worker (apply waits for the workers to end). mu_ guards
// the settings and the live state only and is never held while calling out: the adopt hook, the
// firewall sync and joins of workers run without it. Lock order: applyMu_, then mu_.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/config.h"
#include "bridge/host.h"
#include "bridge/records.h"
#include "platform/clock.h"

#ifdef ORVA_LAYER_DEVICE_LINKS
#error "device links reach the bridge only through bridge/host.h"
#endif

namespace orva::bridge {

// The tasks the supervisor starts. Each runs until its context ends. A member left empty is a kind
// of worker this build does not run.
struct Workers {
  std::function<void(const ContextPtr&, Host&, const Device&)> deviceLink;
  std::function<void(const ContextPtr&)> uploadLoop;
  std::function<void(const ContextPtr&, const XrayConfig&)> worklist;
  std::function<void(const ContextPtr&)> pushLoop;
};

// A consistent copy of what the bridge is doing, taken under one lock.
struct BridgeStatus {
  bool running = false;  // workers are up
  bool enabled = false;  // apply started workers under enabled settings and they were not stopped since
  std::string version;
  std::optional<SysTime> lastOK;
  std::string lastError;  // empty when the last outcome was a success
  SysTime lastErrorAt{};
  std::map<std::string, SysTime> lastSeen;   // device id → last batch or query
  std::map<std::string, DevStatus> devices;  // device id (or "__xray") → live state

  // The last error for people: "HH:MM:SS text" when it happened on now's local day, else
  // "YYYY-MM-DD HH:MM:SS text"; empty when there is none.
  std::string lastErrorText(SysTime now) const;
};

// Whether these settings need the push loop: an enabled device that takes pushed orders.
bool pushesOrders(const Config& cfg);

class Supervisor {
 public:
  struct Hooks {
    Workers workers;
    // Makes the host the device links of one generation of workers report to; it ends with ctx.
    std::function<std::unique_ptr<Host>(ContextPtr ctx)> makeHost;
    // Called once per apply, without any supervisor lock, after the old workers have ended and
    // before new ones start; starting tells whether workers will run under cfg.
    std::function<void(const Config& cfg, bool starting)> adopt;
    // Brings the firewall rule in line with the listening ports; none: no firewall work.
    std::function<void(const std::vector<int>& ports)> syncFirewall;
  };

  Supervisor(Hooks hooks, platform::Clock& clock, Config initial);
  // Stops the workers and waits for them.
  ~Supervisor();
  // The same, for an owner whose other parts the workers use: call it before they go away.
  void stop() EXCLUDES(mu_);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Applies initial (the loaded settings) and serves until ctx ends and every worker has stopped.
  void run(const ContextPtr& ctx, Config initial) EXCLUDES(applyMu_, mu_);
  // Takes new settings and restarts the workers; before run, or after run has returned, it only
  // stores them. Never from a worker task.
  void apply(Config next) EXCLUDES(applyMu_, mu_);
  // Replaces the running settings without restarting the workers; they read them from config().
  void replaceSettings(Config next) EXCLUDES(mu_);
  Config config() const EXCLUDES(mu_);

  // Live state.
  void seen(const std::string& deviceID) EXCLUDES(mu_);
  // "connecting", "connected", "listening", "watching" or "error", with a peer, folder or error text.
  void setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail)
      EXCLUDES(mu_);
  // With an error: remember it as the last error; with none: clear it and note a success.
  void setError(const std::optional<Error>& err) EXCLUDES(mu_);
  // A copy of the live state (version left empty: the bridge fills it in).
  BridgeStatus status() const EXCLUDES(mu_);

 private:
  void supervise(const ContextPtr& ctx, const Config& settings);
  // Cancels the current workers and hands back their supervising thread to be joined.
  std::jthread takeCurrent() EXCLUDES(mu_);

  const Hooks hooks_;
  platform::Clock& clock_;

  Mutex applyMu_ ACQUIRED_BEFORE(mu_);  // one apply (or the end of run) at a time

  mutable Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  ContextPtr parent_ GUARDED_BY(mu_);   // run's context; none before run
  ContextPtr stop_ GUARDED_BY(mu_);     // cancels the current workers
  std::jthread current_ GUARDED_BY(mu_);  // supervises the current workers
  bool active_ GUARDED_BY(mu_) = false;
  std::map<std::string, SysTime> lastSeen_ GUARDED_BY(mu_);
  std::map<std::string, DevStatus> devState_ GUARDED_BY(mu_);
  std::optional<SysTime> lastOK_ GUARDED_BY(mu_);
  std::string lastErrMsg_ GUARDED_BY(mu_);
  SysTime lastErrAt_ GUARDED_BY(mu_){};
};

}  // namespace orva::bridge
