// The service object: starts and stops the local HTTP server with the card endpoint (and, later,
// everything else the service runs), and switches the HTTP port live. It owns the route table its
// servers answer from; nothing else in the process registers routes behind its back.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "net/http.h"
#include "platform/fs.h"
#include "platform/service_manager.h"
#include "service/card_events.h"
#include "service/reader_origins.h"
#include "service/hooks.h"
#include "updater/updater.h"

namespace orva::service {

// The self-updater's settings for this program: its version and build-time manifest URL and keys,
// the folder "update" beside the executable, the marker file "no-auto-update" of the settings
// folder, and no installer launch while a card is being read.
updater::Options updaterOptions();

class Program : public platform::ServiceProgram {
 public:
  // interactive: started by hand rather than by the service manager. config.json is read and
  // written through fs (tests pass a fault-injecting one).
  explicit Program(bool interactive, platform::Fs& fs = platform::Fs::system());
  ~Program() override;

  void start() override;
  Status stop() override;

  // Moves the HTTP server to another port while it runs; the old port keeps answering for a short
  // while so the request that asked for the switch still gets its answer. Refused once Stop began.
  Status setPort(int port) EXCLUDES(mu);
  int currentPort() EXCLUDES(mu);

  bool testMode() const { return testMode_; }

 private:
  void run();
  // Builds the lab bridge and runs it until Stop; without it the card reader still works.
  void startBridge();
  void spawn(std::function<void()> task) EXCLUDES(tasksMu);
  // updaterOptions(), with the manifest a test run may name instead (RUDORUDU_UPDATE_URL).
  updater::Options hookUpdaterOptions() const;

  // Constant after construction.
  const bool interactive_;
  platform::Fs& fs_;

  // Set by run before the server exists, read-only afterwards.
  bool testMode_ = false;
  std::string dataDir_;
  std::unique_ptr<ServiceHooks> hooks_;  // lent to the bridge, so made before it and outliving it
  std::unique_ptr<bridge::Bridge> bridge_;  // none when it could not be built
  std::unique_ptr<bridge::console::Console> console_;  // with the bridge; its routes use it

  ContextPtr ctx_ = Context::withCancel(Context::background());  // ended by Stop (cancelUpdate)

  // The card endpoint's trusted origins (made by run before the routes) and card events; the
  // routes use them, so they are declared before the route table and outlive it.
  std::unique_ptr<ReaderOrigins> origins_;
  CardEvents events_;

  // Filled by run before the first server exists; the router is thread-safe on its own. Declared
  // before the servers so it outlives them.
  net::Router routes_;

  Mutex mu;
  std::shared_ptr<net::HttpServer> server GUARDED_BY(mu);
  int port GUARDED_BY(mu) = 0;

  Mutex tasksMu;
  std::vector<std::jthread> tasks GUARDED_BY(tasksMu);  // run, serving tasks, delayed closers
};

}  // namespace orva::service
