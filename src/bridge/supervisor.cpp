/*
 * Runs one generation of bridge workers at a time and keeps the state reported for them. apply
 * ends the running generation, stores the new settings and starts a supervising thread, which
 * spawns the workers, waits for its context to end and joins them. run supplies the parent
 * context; without a live one, apply starts nothing. Joins happen outside mu_, since supervise
 * takes that lock on its way out.
 */
#include "bridge/supervisor.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace orva::bridge {

std::string BridgeStatus::lastErrorText(SysTime now) const {
  if (lastError.empty()) return "";
  const bool today = localDate(lastErrorAt) == localDate(now);
  return fmt::format("{} {}", today ? formatLocal(lastErrorAt, "%H:%M:%S") : localDateTime(lastErrorAt), lastError);
}

bool pushesOrders(const Config& cfg) {
  for (const Device& d : cfg.devices) {
    // A device in "folder" mode never counts, even with sendOrders set.
    if (d.enabled && d.mode != "folder" && (!d.orderHost.empty() || d.sendOrders)) return true;
  }
  return false;
}

Supervisor::Supervisor(Hooks hooks, platform::Clock& clock, Config initial)
    : hooks_(std::move(hooks)), clock_(clock), cfg_(std::move(initial)) {}

Supervisor::~Supervisor() { stop(); }

void Supervisor::stop() {
  // The jthread's destructor joins here, after takeCurrent has released mu_; an empty one returns
  // at once.
  std::jthread last = takeCurrent();
}

std::jthread Supervisor::takeCurrent() {
  MutexLock lock(mu_);
  if (stop_) stop_->cancel();
  return std::move(current_);
}

void Supervisor::run(const ContextPtr& ctx, Config initial) {
  {
    MutexLock lock(mu_);
    parent_ = ctx;
  }
  apply(std::move(initial));
  ctx->wait();

  // An apply that saw the context still live may be starting workers; waiting for applyMu_ lets it
  // finish, so its thread is taken too. Later applies find the parent done and start none.
  MutexLock serial(applyMu_);
  std::jthread last = takeCurrent();
  // Joining `last` here waits until every worker has stopped.
}

void Supervisor::apply(Config next) {
  MutexLock serial(applyMu_);
  {
    std::jthread previous = takeCurrent();
  }  // joined: every worker of the old settings has ended

  ContextPtr parent;
  {
    MutexLock lock(mu_);
    cfg_ = next;
    devState_.clear();
    stop_.reset();
    active_ = false;
    parent = parent_;
  }
  // The parent is null before run and done once run's context ends.
  const bool live = parent && !parent->done();
  if (hooks_.adopt) hooks_.adopt(next, live && next.enabled);
  if (!live) return;

  std::vector<int> ports;
  const XrayConfig xray = next.xray.withDefaults();
  if (next.enabled) {
    for (const Device& d : next.devices) {
      if (d.enabled && d.mode == "listen") ports.push_back(d.port);
    }
    if (xray.enabled) ports.push_back(xray.port);
  }
  // Firewall commands can take seconds: the console keeps reading the state meanwhile.
  if (hooks_.syncFirewall) hooks_.syncFirewall(ports);
  if (!next.enabled) return;

  MutexLock lock(mu_);
  stop_ = Context::withCancel(parent);
  current_ = std::jthread([this, ctx = stop_, next = std::move(next)] { supervise(ctx, next); });
}

void Supervisor::supervise(const ContextPtr& ctx, const Config& settings) {
  // Cancelling the child ends the workers, whose contexts all derive from it.
  ContextPtr child = Context::withCancel(ctx);
  std::unique_ptr<Host> host = hooks_.makeHost ? hooks_.makeHost(child) : nullptr;
  {
    MutexLock lock(mu_);
    active_ = true;
  }
  // Declared after host, so the device link threads, which hold a reference to it, are joined
  // before it is destroyed.
  std::vector<std::jthread> tasks;
  const Workers& w = hooks_.workers;
  for (const Device& d : settings.devices) {
    if (d.enabled && w.deviceLink && host) {
      tasks.emplace_back([&w, child, &host, d] { w.deviceLink(child, *host, d); });
    }
  }
  if (w.uploadLoop) tasks.emplace_back([&w, child] { w.uploadLoop(child); });
  const XrayConfig xray = settings.xray.withDefaults();
  if (xray.enabled && w.worklist) tasks.emplace_back([&w, child, xray] { w.worklist(child, xray); });
  if (pushesOrders(settings) && w.pushLoop) tasks.emplace_back([&w, child] { w.pushLoop(child); });

  ctx->wait();
  child->cancel();
  tasks.clear();  // joins every worker
  MutexLock lock(mu_);
  active_ = false;
  // Cleared only after the joins, so no ending worker can leave a stale entry; lastSeen_ survives
  // restarts.
  devState_.clear();
}

void Supervisor::replaceSettings(Config next) {
  MutexLock lock(mu_);
  cfg_ = std::move(next);
}

Config Supervisor::config() const {
  MutexLock lock(mu_);
  return cfg_;
}

void Supervisor::seen(const std::string& deviceID) {
  const SysTime now = clock_.now();
  MutexLock lock(mu_);
  lastSeen_[deviceID] = now;
}

void Supervisor::setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  const SysTime now = clock_.now();
  MutexLock lock(mu_);
  devState_[deviceID] = DevStatus{state, detail, now};
}

void Supervisor::setError(const std::optional<Error>& err) {
  const SysTime now = clock_.now();
  MutexLock lock(mu_);
  if (err) {
    lastErrMsg_ = err->message();
    lastErrAt_ = now;
  } else {
    lastErrMsg_.clear();
    lastErrAt_ = {};
    lastOK_ = now;
  }
}

BridgeStatus Supervisor::status() const {
  MutexLock lock(mu_);
  BridgeStatus s;
  s.running = active_;
  // Can be true while active_ is still false, until the new thread reaches supervise's first lock.
  s.enabled = stop_ && !stop_->done();
  s.lastOK = lastOK_;
  s.lastError = lastErrMsg_;
  s.lastErrorAt = lastErrAt_;
  s.lastSeen = lastSeen_;
  s.devices = devState_;
  return s;
}

}  // namespace orva::bridge
