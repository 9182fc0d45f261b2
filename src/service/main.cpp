// orva-service: the clinic workstation's background service and its command-line front end.
#include <csignal>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/log.h"
#include "platform/browser.h"
#include "platform/service_manager.h"
#include "service/build_info.h"
#include "service/cli.h"
#include "service/program.h"

int main(int argc, char** argv) {
  using namespace orva;
#if defined(SIGPIPE)
  // A peer that hangs up mid-answer must not end the process (Windows has no such signal).
  std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(__GLIBC__)
  // glibc gives threads up to 8 heaps per core, each keeping its own free pieces; with a thread
  // per connection, memory under load grew by about 1.4 kB per stored batch against the 0.5 kB
  // the service holds for it, and by about 0.8 kB with two heaps, enough for its few busy threads.
  mallopt(M_ARENA_MAX, 2);
#endif

  const platform::ServiceIdentity identity{
      .name = build::kServiceName,
      .displayName = "RUDORudu Reader Service",
      .description = "ORVA HTTP service for reading Thai national ID card data from smartcard readers",
  };
  auto manager = platform::newServiceManager(identity);
  if (!manager) {
    logLine(manager.error().message());
    return 1;
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto result = service::runCommand(args, **manager, platform::openBrowser)) {
    std::fwrite(result->output.data(), 1, result->output.size(), stdout);
    std::fflush(stdout);
    return result->exitCode;
  }

  const bool interactive = platform::runsInteractively();
  auto logger = platform::newServiceLogger(identity, interactive);
  service::Program prog(interactive);
  if (auto st = platform::runService(prog); !st) logger->error(st.error().message());
  return 0;
}
