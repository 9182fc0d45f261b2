// A service for the Service Control Manager test: it notes each start and stop, and whether it saw
// itself started by the manager, in a file beside its own program.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/service_manager.h"

namespace {

std::string eventsPath() {
  char path[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n) + ".events";
}

void note(const std::string& line) {
  if (FILE* f = std::fopen(eventsPath().c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

class NotingProgram : public orva::platform::ServiceProgram {
 public:
  void start() override { note(std::string("start interactive=") + (orva::platform::runsInteractively() ? "1" : "0")); }
  orva::Status stop() override {
    note("stop");
    return {};
  }
};

}  // namespace

int main() {
  NotingProgram program;
  auto logger = orva::platform::newServiceLogger({"OrvaScmTestService", "", ""}, orva::platform::runsInteractively());
  logger->info("the test service runs");
  auto st = orva::platform::runService(program);
  if (!st) note("run failed: " + st.error().message());
  return 0;
}
