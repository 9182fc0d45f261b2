#include "bridge/bridge.h"

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "bridge/links/link.h"
#include "platform/firewall.h"

namespace orva::bridge {
namespace {

constexpr auto kUploadEvery = std::chrono::seconds(20);
constexpr auto kPushEvery = std::chrono::seconds(30);
constexpr std::string_view kXrayDeviceID = "__xray";  // the worklist's entry among the device states

// The links and loops of this build. Each kind is filled in where it is implemented. log is the
// bridge's log (Options.Logf), which the device links write to.
Workers defaultWorkers(Bridge& b, const LogFn& log) {
  Workers w;
  w.deviceLink = [log](const ContextPtr& ctx, deviceHost& host, const Device& device) { run(device, ctx, host, log); };
  w.uploadLoop = [&b](const ContextPtr& ctx) { b.uploadLoop(ctx); };
  w.pushLoop = [&b](const ContextPtr& ctx) { b.pushLoop(ctx); };
  w.worklist = [&b](const ContextPtr& ctx, const XrayConfig& xray) { b.runMWL(ctx, xray); };
  return w;
}

Options withDefaults(Options o) {
  if (o.uploadEvery <= std::chrono::milliseconds::zero()) o.uploadEvery = kUploadEvery;
  if (o.pushEvery <= std::chrono::milliseconds::zero()) o.pushEvery = kPushEvery;
  if (!o.syncFirewall) {
    o.syncFirewall = [log = o.Logf](const std::vector<int>& ports) {
      if (auto st = platform::syncFirewall(ports); !st && log) {
        std::vector<std::string> texts;
        for (int p : ports) texts.push_back(std::to_string(p));
        log(fmt::format("[BRIDGE] เปิด Windows Firewall พอร์ต {} ไม่สำเร็จ: {} — เครื่องตรวจอาจต่อเข้ามาไม่ได้",
                        joinWith(texts, ","), st.error()));
      }
    };
  }
  return o;
}

}  // namespace

Bridge::Bridge(Options o, spool sp)
    : opts(std::move(o)),
      api_(std::make_unique<apiClient>(opts.BaseURL, opts.Version)),
      spool_(std::move(sp)) {
  workers_ = opts.workers ? *opts.workers : defaultWorkers(*this, opts.Logf);
  WorklistService::Deps worklistDeps;
  worklistDeps.api = api_.get();
  worklistDeps.settings = [this] { return config(); };
  worklistDeps.log = opts.Logf;
  worklistDeps.reportState = [this](const std::string& state, const std::string& detail) {
    setDeviceState(std::string(kXrayDeviceID), state, detail);
  };
  if (opts.xrayRetry > std::chrono::milliseconds::zero()) worklistDeps.listenRetry = opts.xrayRetry;
  worklist_ = std::make_unique<WorklistService>(std::move(worklistDeps));
}

Bridge::~Bridge() {
  std::jthread last;
  {
    MutexLock lock(mu);
    if (stop) stop->cancel();
    last = std::move(supervisor);
  }
}

orva::Result<std::unique_ptr<Bridge>> Bridge::New(Options o) {
  o = withDefaults(std::move(o));
  auto sp = newSpool(o.SpoolDir);
  if (!sp) return fail(sp.error());
  std::unique_ptr<Bridge> b(new Bridge(std::move(o), std::move(*sp)));

  // Sent-marks of pushed orders survive restarts; a missing or damaged file just starts afresh.
  if (auto text = readFile(joinPath(b->opts.SpoolDir, "sent.json"))) {
    std::map<std::string, Time> marks;
    if (jsonx::unmarshal(*text, marks)) {
      MutexLock lock(b->mu);
      b->sent = std::move(marks);
    }
  }
  // Run reports a damaged file; here it only decides what the console shows before Run.
  if (auto cfg = LoadConfig(b->opts.ConfigPath)) {
    MutexLock lock(b->mu);
    b->cfg = *cfg;
    b->api_->setConfig(*cfg);
  }
  return b;
}

void Bridge::logf(std::string_view line) const {
  if (opts.Logf) opts.Logf(line);
}

void Bridge::Run(const ContextPtr& ctx) {
  Config loaded;
  if (auto cfg = LoadConfig(opts.ConfigPath)) {
    loaded = std::move(*cfg);
  } else {
    // The damaged file stays as it is until the console saves new settings; meanwhile the bridge idles.
    logf(fmt::format("[BRIDGE] {}", cfg.error()));
  }
  {
    MutexLock lock(mu);
    parent = ctx;
  }
  apply(std::move(loaded));
  ctx->wait();

  MutexLock serial(applyMu);
  std::jthread last;
  {
    MutexLock lock(mu);
    if (stop) stop->cancel();
    last = std::move(supervisor);
  }
  // Joining `last` here waits until every worker has stopped.
}

void Bridge::apply(Config next) {
  MutexLock serial(applyMu);
  std::jthread previous;
  {
    MutexLock lock(mu);
    if (stop) stop->cancel();
    previous = std::move(supervisor);
  }
  if (previous.joinable()) previous.join();  // every worker of the old settings has ended

  MutexLock lock(mu);
  cfg = next;
  api_->setConfig(next);
  queries.clear();
  devState.clear();
  outboxes.clear();
  pushFail.clear();
  worklist_->forgetItems();  // new settings: the next worklist query refreshes from the cloud
  stop.reset();
  active = false;
  if (!parent || parent->done()) return;

  std::vector<int> ports;
  const XrayConfig xray = next.Xray.withDefaults();
  if (next.Enabled) {
    for (const Device& d : next.Devices) {
      if (d.Enabled && d.Mode == "listen") ports.push_back(d.Port);
    }
    if (xray.Enabled) ports.push_back(xray.Port);
  }
  if (opts.Firewall) opts.syncFirewall(ports);
  if (!next.Enabled) return;

  stop = Context::withCancel(parent);
  bool pushOrders = false;
  for (const Device& d : next.Devices) {
    if (!d.Enabled || d.Mode == "folder" || (d.OrderHost.empty() && !d.SendOrders)) continue;
    pushOrders = true;
    if (d.SendOrders && d.OrderHost.empty()) outboxes[d.ID] = std::make_shared<OrderQueue>(0);
  }
  supervisor = std::jthread([this, ctx = stop, next, pushOrders] { supervise(ctx, next, pushOrders); });
}

void Bridge::supervise(ContextPtr ctx, Config settings, bool pushOrders) {
  ContextPtr child = Context::withCancel(ctx);
  deviceHost host(*this, child);
  {
    MutexLock lock(mu);
    active = true;
  }
  std::vector<std::jthread> tasks;
  const Workers& w = workers_;
  for (const Device& d : settings.Devices) {
    if (d.Enabled && w.deviceLink) tasks.emplace_back([&w, child, &host, d] { w.deviceLink(child, host, d); });
  }
  if (w.uploadLoop) tasks.emplace_back([&w, child] { w.uploadLoop(child); });
  const XrayConfig xray = settings.Xray.withDefaults();
  if (xray.Enabled && w.worklist) tasks.emplace_back([&w, child, xray] { w.worklist(child, xray); });
  if (pushOrders && w.pushLoop) tasks.emplace_back([&w, child] { w.pushLoop(child); });

  ctx->wait();
  child->cancel();
  tasks.clear();  // joins every worker
  MutexLock lock(mu);
  active = false;
  devState.clear();
}

Config Bridge::config() {
  MutexLock lock(mu);
  return cfg;
}

void Bridge::seen(const std::string& deviceID) {
  MutexLock lock(mu);
  lastSeen[deviceID] = std::chrono::system_clock::now();
}

void Bridge::setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  MutexLock lock(mu);
  devState[deviceID] = devStatus{state, detail, std::chrono::system_clock::now()};
}

void Bridge::setError(const std::optional<Error>& err) {
  MutexLock lock(mu);
  if (err) {
    lastErrMsg = err->message();
    lastErrAt = std::chrono::system_clock::now();
  } else {
    lastErrMsg.clear();
    lastErrAt = {};
    lastOK = std::chrono::system_clock::now();
  }
}

std::string Bridge::lastErrorText(SysTime now) {
  if (lastErrMsg.empty()) return "";
  const bool today = localDate(lastErrAt) == localDate(now);
  return fmt::format("{} {}", today ? formatLocal(lastErrAt, "%H:%M:%S") : localDateTime(lastErrAt), lastErrMsg);
}

void Bridge::retryNow() { (void)wake_.trySend(true); }

void Bridge::runMWL(const ContextPtr& ctx, const XrayConfig& xray) { worklist_->run(ctx, xray); }

}  // namespace orva::bridge
