// A scripted Backend for the settings window's presenter and views: the settings store, the port
// probes and the service manager as fields, and the order of the calls that change something.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "settings_app/presenter.h"

namespace orva::settings {

class FakeBackend : public Backend {
 public:
  int configured = 8008;
  Status saveResult;
  std::set<int> inUse;      // other programs' listeners
  std::set<int> answering;  // ports where a connection opens
  Result<platform::ServiceState> state = platform::ServiceState::stopped;
  Status restartResult;
  std::function<void()> onRestart;
  std::vector<std::string> calls;  // save, state, restart, in the order they happened

  int configuredPort() override { return configured; }
  Status savePort(int port) override {
    calls.push_back(fmt::format("save {}", port));
    if (saveResult) configured = port;
    return saveResult;
  }
  // Digits only, like the store's rule in short; the store's own messages are tested with it.
  Result<int> parsePort(std::string_view text) override {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fail("not digits");
    return std::stoi(std::string(text));
  }
  bool portInUse(int port) override { return inUse.contains(port); }
  bool portIsAnswering(int port) override { return answering.contains(port); }
  Result<platform::ServiceState> serviceState() override {
    calls.push_back("state");
    return state;
  }
  Status restartService() override {
    calls.push_back("restart");
    if (onRestart) onRestart();
    return restartResult;
  }
};

}  // namespace orva::settings
