#include "service/program.h"

#include <cstdlib>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "service/build_info.h"
#include "service/origin_routes.h"
#include "service/artwork.h"
#include "service/reader.h"

namespace orva::service {
namespace {

constexpr auto kOldPortGrace = std::chrono::milliseconds(1500);

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

updater::Options updaterOptions() {
  updater::Options o;
  o.currentVersion = build::kVersion;
  o.manifestURL = build::kUpdateManifestURL;
  o.publicKeys = updater::decodePublicKeys(build::kUpdatePublicKeys);
  auto exe = platform::executablePath();
  o.dir = joinPath(exe ? dirName(*exe) : appconfig::configDir(), "update");
  o.disableFile = autoUpdateFile();
  o.serviceName = build::kServiceName;
  o.beforeInstall = [] { MutexLock wait(readerLock()); };  // waits out a card read in progress
  o.logSink = [](std::string_view line) { logLine(line); };
  return o;
}

Program::Program(bool interactive, platform::Fs& fs) : interactive_(interactive), fs_(fs) {
  hooks_ = std::make_unique<ServiceHooks>(ServiceHooks::Setup{
      .version = build::kVersion,
      .supported = !interactive_,
      .markerFile = autoUpdateFile(),
      .updaterOptions = [this] { return hookUpdaterOptions(); },
      .ctx = ctx_,
  });
}

updater::Options Program::hookUpdaterOptions() const {
  updater::Options o = updaterOptions();
  // Only a test run may aim the hooks at another manifest; the built-in keys still decide.
  if (std::string url = envValue("RUDORUDU_UPDATE_URL"); testMode_ && !url.empty()) o.manifestURL = url;
  return o;
}

Program::~Program() {
  (void)stop();
}

void Program::spawn(std::function<void()> task) {
  MutexLock lock(tasksMu);
  tasks.emplace_back(std::move(task));
}

void Program::start() {
  spawn([this] { run(); });
}

void Program::run() {
  std::vector<std::string> builtInOrigins;
  for (auto o : splitOn(build::kReaderOrigins, ";")) builtInOrigins.emplace_back(trimSpace(o));
  origins_ = std::make_unique<ReaderOrigins>(std::move(builtInOrigins), fs_, platform::Clock::system());
  registerRoutes(routes_, *origins_, events_);
  bridge::console::Routes consoleRoutes(routes_);
  registerOriginRoutes(consoleRoutes, *origins_);

  int listenPort = appconfig::load(fs_);
  // Only a service updates itself; a run by hand is a test or a demonstration.
  if (!interactive_) spawn([this] { updater::run(ctx_, updaterOptions()); });
  dataDir_ = appconfig::configDir();

  std::string testDir = envValue("RUDORUDU_DATA_DIR");
  if (!testDir.empty() && interactive_) {
    testMode_ = true;
    dataDir_ = testDir;
    if (auto p = appconfig::parsePort(envValue("RUDORUDU_PORT")); p) listenPort = *p;
  }

  startBridge();

  if (ctx_->done()) return;  // stopped before it began
  logPrintf("RUDORudu Reader Service started on http://localhost:{}\n", listenPort);
  auto created = net::HttpServer::listen(listenPort, routes_);
  if (!created) {
    logPrintf("Error starting server: {}\n", created.error().message());
    return;
  }
  std::shared_ptr<net::HttpServer> srv = std::move(*created);
  {
    MutexLock lock(mu);
    // Stopped meanwhile, or a port switch already put its own server in place.
    if (ctx_->done() || server) {
      (void)srv->close();
      return;
    }
    server = srv;
    port = listenPort;
  }
  // Once the port is taken: the watcher's first look at the smart-card system can wait.
  events_.start();
  if (auto st = srv->serve(); !st) logPrintf("Error starting server: {}\n", st.error().message());
}

void Program::startBridge() {
  bridge::Options o;
  o.configPath = joinPath(dataDir_, "bridge.json");
  o.spoolDir = joinPath(dataDir_, "bridge");
  o.baseURL = build::kDefaultAPIBaseURL;
  // Only a test run may aim the bridge at another cloud (the stand-in platform of the tests).
  if (std::string url = envValue("RUDORUDU_API_URL"); testMode_ && !url.empty()) o.baseURL = url;
  // A trial (scripts/run's trial clinic) says so in the log and in the console, so nobody takes
  // the stand-in cloud for the real platform.
  o.trial = testMode_ && envValue("RUDORUDU_TRIAL") == "1";
  if (o.trial) {
    logPrintf("==================================================================");
    logPrintf("  TRIAL: a trial clinic against a stand-in cloud at {}", o.baseURL);
    logPrintf("  Not the real platform: the patients, queues and results are made up.");
    logPrintf("==================================================================");
  }
  o.version = build::kVersion;
  o.logSink = [](std::string_view line) { logLine(line); };
  o.firewall = !interactive_;
  o.logo = std::string(artwork::logoPNG());
  o.icon = std::string(artwork::appIcon());
  o.hooks = hooks_->hooks();
  o.hooks.port = [this] { return currentPort(); };
  o.hooks.setPort = [this](int newPort) { return setPort(newPort); };
  auto built = bridge::Bridge::create(std::move(o));
  if (!built) {
    logPrintf("[BRIDGE] disabled: {}", built.error().message());
    return;
  }
  bridge_ = std::move(*built);
  console_ = std::make_unique<bridge::console::Console>(*bridge_);
  console_->registerHTTP(routes_);
  spawn([this] { bridge_->run(ctx_); });
}

Status Program::stop() {
  if (!ctx_->done()) logPrintf("RUDORudu Reader Service stopping...");
  ctx_->cancel();
  Status closed;
  {
    MutexLock lock(mu);
    if (server) closed = server->close();
  }
  events_.stop();
  std::vector<std::jthread> finished;
  {
    MutexLock lock(tasksMu);
    finished.swap(tasks);
  }
  finished.clear();  // joins: every task ends once its server is closed or the context ended
  return closed;
}

int Program::currentPort() {
  MutexLock lock(mu);
  return port;
}

Status Program::setPort(int newPort) {
  if (newPort < 1024 || newPort > 65535) return fail("พอร์ตต้องอยู่ระหว่าง 1024-65535");
  MutexLock lock(mu);
  // Stop ends ctx_ before it closes the server under mu, so a server made after that would never
  // be closed and Stop would wait for its serving task forever.
  if (ctx_->done()) return fail("บริการกำลังหยุดทำงาน เปลี่ยนพอร์ตไม่ได้");
  if (newPort == port) return {};
  auto created = net::HttpServer::listen(newPort, routes_);
  if (!created) return fail(fmt::format("พอร์ต {} มีโปรแกรมอื่นใช้อยู่", newPort));
  std::shared_ptr<net::HttpServer> next = std::move(*created);
  if (!testMode_) {
    if (auto st = appconfig::save(newPort, fs_); !st) {
      if (!st.error().is(ErrorKind::not_durable)) {
        (void)next->close();
        return st;
      }
      // config.json already names the new port: serve it, so disk and running state agree.
      logPrintf("Port {} is saved but may not survive a power cut: {}", newPort, st.error().message());
    }
  }
  std::shared_ptr<net::HttpServer> old = std::exchange(server, next);
  port = newPort;
  spawn([next] {
    if (auto st = next->serve(); !st) logPrintf("Error serving on new port: {}", st.error().message());
  });
  logPrintf("RUDORudu Reader Service moved to http://localhost:{}", newPort);
  if (old) {
    ContextPtr ctx = ctx_;
    spawn([old, ctx] {
      ctx->waitFor(kOldPortGrace);  // a stop closes it at once
      (void)old->close();
    });
  }
  return {};
}

}  // namespace orva::service
