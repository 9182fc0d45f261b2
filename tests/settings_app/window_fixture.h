// Shared pieces of the settings window tests: one off-screen QApplication per test program, a
// temporary settings folder, a scripted service manager, a messenger that records its boxes and a
// loopback listener standing in for "another program on the port".
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "platform/service_manager.h"
#include "settings_app/qt/settings_window.h"
#include "settings_app/system_backend.h"
#include "support/wait.h"

namespace orva::settings::test {

class FakeServiceManager : public platform::ServiceManager {
 public:
  Result<platform::ServiceState> stateResult = platform::ServiceState::running;
  Status restartResult;
  std::function<void()> onRestart;  // runs inside restart(), to look at the window meanwhile
  int stateCalls = 0;
  int restartCalls = 0;

  Status install() override { return fail("not used by the window"); }
  Status uninstall() override { return fail("not used by the window"); }
  Status start() override { return fail("not used by the window"); }
  Status stop() override { return fail("not used by the window"); }
  Status restart() override {
    ++restartCalls;
    if (onRestart) onRestart();
    return restartResult;
  }
  Result<platform::ServiceState> state() override {
    ++stateCalls;
    return stateResult;
  }
};

class RecordingMessenger : public Messenger {
 public:
  struct Shown {
    QWidget* owner;
    Message message;
  };
  std::vector<Shown> shown;
  void show(QWidget* owner, const Message& message) override { shown.push_back({owner, message}); }
};

// A TCP listener on 127.0.0.1 at an ephemeral port; closed by the destructor.
class Listener {
 public:
  Listener();
  int port() const { return listener_ ? listener_->port() : 0; }

 private:
  std::optional<net::TcpListener> listener_;
};

// A loopback port nobody listens on a moment ago.
int freePort();

// ProgramData pointed at a fresh folder for each test, the fakes, and a window built on them with
// the real backend (config.json, loopback probes) over the scripted service manager.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the window the way the program does at start: fonts, the configured port, the status.
  void openWindow(bool elevated = true);
  const SettingsWindow::Controls& c() const { return window_->controls(); }
  void selectCustom(const QString& text);
  std::string configText() const;

  std::optional<orva::test::TempDir> tmp_;
  std::string root_;  // tmp_'s path
  std::optional<std::string> savedProgramData_;
  FakeServiceManager svc_;
  SystemBackend backend_{svc_};
  RecordingMessenger messenger_;
  std::unique_ptr<SettingsWindow> window_;
};

}  // namespace orva::settings::test
