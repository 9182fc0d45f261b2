// orva-cloud-standin: the cloud platform stand-in as a program, for local runs and demos.
// Serves on 127.0.0.1, prints its base URL on standard output, logs each request's method and
// path (never headers or bodies, which carry keys and tokens) and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "cloud/standin.h"

namespace orva::cloudstandin {
namespace {

constexpr std::string_view kUsage =
    "usage: orva-cloud-standin [--port N] [--fixture FILE]\n"
    "  --port N        port on 127.0.0.1 (0 or none: a free one)\n"
    "  --fixture FILE  queues, staff, catalogue and account keys (see tools/cloud/fixture.json)\n";

struct Options {
  int port = 0;
  std::string fixture;
};

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return fail(fmt::format("{} needs a value", a));
      return std::string_view(argv[++i]);
    };
    if (a == "--port") {
      auto v = value();
      if (!v) return fail(v.error());
      auto n = parseInt64(*v);
      if (!n || *n < 0 || *n > 65535) return fail(fmt::format("bad port {}", quote(*v)));
      o.port = static_cast<int>(*n);
    } else if (a == "--fixture") {
      auto v = value();
      if (!v) return fail(v.error());
      o.fixture = std::string(*v);
    } else {
      return fail(fmt::format("unknown argument {}", quote(a)));
    }
  }
  return o;
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "orva-cloud-standin: %s\n%s", opts.error().message().c_str(), kUsage.data());
    return 2;
  }
  Fixture data;
  if (!opts->fixture.empty()) {
    auto f = loadFixture(opts->fixture);
    if (!f) {
      logPrintf("orva-cloud-standin: {}", f.error());
      return 1;
    }
    data = std::move(*f);
  }

  // The signals are taken by sigwait below, so every thread started from here on has them blocked.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  CloudStandIn cloud(std::move(data));
  cloud.onRequest([](const RecordedRequest& r) {
    logPrintf("[CLOUD] {} {}{}{}", r.method, r.path, r.query.empty() ? "" : "?", r.query);
  });
  if (auto st = cloud.start(opts->port); !st) {
    logPrintf("orva-cloud-standin: {}", st.error());
    return 1;
  }
  std::printf("%s\n", cloud.url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&mask, &sig);
  logPrintf("orva-cloud-standin: stopping ({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
  cloud.stop();
  return 0;
}

}  // namespace
}  // namespace orva::cloudstandin

int main(int argc, char** argv) { return orva::cloudstandin::run(argc, argv); }
