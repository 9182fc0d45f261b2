/*
 * Builds the bridge from its parts and forwards the console's and the service's calls to them.
 * Settings enter through run or apply and go to the supervisor, whose adopt hook passes them on to
 * the API client, the order desk and the worklist. The API client and the supervisor are built
 * first because the later parts take references or callbacks to them. Destruction runs the other
 * way: the supervisor is stopped while every part still exists.
 */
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

// Fills the gaps in the caller's options. An interval of zero or less counts as not set.
Options withDefaults(Options o) {
  if (o.uploadEvery <= std::chrono::milliseconds::zero()) o.uploadEvery = kUploadEvery;
  if (o.pushEvery <= std::chrono::milliseconds::zero()) o.pushEvery = kPushEvery;
  if (!o.clock) o.clock = &platform::Clock::system();
  if (!o.syncFirewall) {
    // The sink is copied into the lambda, so the lambda does not depend on o, which is moved on
    // afterwards.
    o.syncFirewall = [log = o.logSink](const std::vector<int>& ports) {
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

// The links and loops of this build. The device links write to the bridge's log (Options.logSink).
Workers Bridge::defaultWorkers() {
  Workers w;
  w.deviceLink = [log = opts.logSink](const ContextPtr& ctx, Host& host, const Device& device) {
    bridge::run(device, ctx, host, log);
  };
  // The loops capture this and not the parts: uploader_, desk_ and worklist_ are still null when
  // the constructor calls defaultWorkers, and are read only when a loop is called.
  w.uploadLoop = [this](const ContextPtr& ctx) { uploader_->uploadLoop(ctx); };
  w.pushLoop = [this](const ContextPtr& ctx) { desk_->pushLoop(ctx); };
  w.worklist = [this](const ContextPtr& ctx, const XrayConfig& xray) { runMWL(ctx, xray); };
  return w;
}

// Expects options that went through withDefaults, since it dereferences opts.clock. The
// initializers read opts and not o, which has been moved from by then; this works because opts is
// declared as the first member.
Bridge::Bridge(Options o, Spool sp, Config initial)
    : opts(std::move(o)), clock_(*opts.clock), api_(std::make_unique<ApiClient>(opts.baseURL, opts.version)) {
  // The client gets its copy here, before initial is moved into the supervisor below.
  api_->setConfig(initial);
  Supervisor::Hooks hooks;
  hooks.workers = opts.workers ? *opts.workers : defaultWorkers();
  hooks.makeHost = [this](ContextPtr ctx) -> std::unique_ptr<Host> {
    return std::make_unique<DeviceHost>(*this, std::move(ctx));
  };
  hooks.adopt = [this](const Config& cfg, bool starting) { adopt(cfg, starting); };
  // Without the firewall option the hook stays empty, even though withDefaults has always filled
  // opts.syncFirewall.
  if (opts.firewall) hooks.syncFirewall = opts.syncFirewall;
  supervisor_ = std::make_unique<Supervisor>(std::move(hooks), clock_, std::move(initial));
  uploader_ = std::make_unique<Uploader>(std::move(sp), *api_, *supervisor_, clock_, opts.uploadEvery, opts.logSink);
  OrderDesk::Timing timing{opts.pushEvery, opts.orderHandOver, opts.orderReplyWait, opts.queryCacheFor};
  desk_ = std::make_unique<OrderDesk>(opts.spoolDir, *api_, *supervisor_, clock_, timing, opts.logSink);
  WorklistService::Deps worklistDeps;
  worklistDeps.api = api_.get();
  // The worklist asks for the settings through this callback, so it gets the supervisor's current
  // ones and not a copy from construction time.
  worklistDeps.settings = [this] { return config(); };
  worklistDeps.log = opts.logSink;
  worklistDeps.reportState = [this](const std::string& state, const std::string& detail) {
    setDeviceState(std::string(kXrayDeviceID), state, detail);
  };
  // A zero here leaves the default that WorklistService::Deps brings along.
  if (opts.xrayRetry > std::chrono::milliseconds::zero()) worklistDeps.listenRetry = opts.xrayRetry;
  worklist_ = std::make_unique<WorklistService>(std::move(worklistDeps));
}

Bridge::~Bridge() {
  // The workers use every part: they end before any part goes away.
  supervisor_->stop();
}

// Only a spool that cannot be opened makes this fail. An unreadable bridge.json leaves initial at
// its defaults, and run loads the file again.
orva::Result<std::unique_ptr<Bridge>> Bridge::create(Options o) {
  o = withDefaults(std::move(o));
  auto sp = newSpool(o.spoolDir);
  if (!sp) return fail(sp.error());
  // Run reports a damaged file; here it only decides what the console shows before Run.
  Config initial;
  if (auto cfg = loadConfig(o.configPath)) initial = std::move(*cfg);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Bridge>(new Bridge(std::move(o), std::move(*sp), std::move(initial)));
}

void Bridge::logf(std::string_view line) const {
  if (opts.logSink) opts.logSink(line);
}

void Bridge::run(const ContextPtr& ctx) {
  // Stays at its defaults when loading fails, and the supervisor is still run with it, so the
  // console can hand over new settings later.
  Config loaded;
  if (auto cfg = loadConfig(opts.configPath)) {
    loaded = std::move(*cfg);
  } else {
    // The damaged file stays as it is until the console saves new settings; meanwhile the bridge idles.
    logf(fmt::format("[BRIDGE] {}", cfg.error()));
  }
  supervisor_->run(ctx, std::move(loaded));
}

// The client comes first, so that requests made after this step use the new keys. Its setConfig
// waits for the client's lock, which a running cloud call holds to its end; with a request timeout
// of 30 s this step can take a while.
void Bridge::adopt(const Config& cfg, bool starting) {
  api_->setConfig(cfg);
  desk_->reset(cfg, starting);
  worklist_->forgetItems();  // new settings: the next worklist query refreshes from the cloud
}

BridgeStatus Bridge::status() const {
  BridgeStatus s = supervisor_->status();
  // The version lives in the options, so it is added to the copy the supervisor returned.
  s.version = opts.version;
  return s;
}

void Bridge::apply(Config cfg) { supervisor_->apply(std::move(cfg)); }
void Bridge::retryNow() { uploader_->retryNow(); }
Status Bridge::discard(const std::string& itemName, int index) { return uploader_->discard(itemName, index); }
void Bridge::adoptInPlace(Config cfg) {
  supervisor_->replaceSettings(std::move(cfg));
}

Config Bridge::config() const { return supervisor_->config(); }
void Bridge::seen(const std::string& deviceID) { supervisor_->seen(deviceID); }
void Bridge::setDeviceState(const std::string& deviceID, const std::string& state, const std::string& detail) {
  supervisor_->setDeviceState(deviceID, state, detail);
}
void Bridge::setError(const std::optional<Error>& err) { supervisor_->setError(err); }

void Bridge::runMWL(const ContextPtr& ctx, const XrayConfig& xray) { worklist_->run(ctx, xray); }

}  // namespace orva::bridge
