/*
 * Sets up what the settings window tests run on: a QApplication on the off-screen platform, a
 * loopback listener, and a window over a settings folder of its own. SetUp points ProgramData at a
 * fresh folder before openWindow builds the window and selects the port that appconfig::load()
 * gives. TearDown takes the window, the variable and the folder away again, in that order.
 */
#include "window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest/QTest>

#include <cstdlib>

#include "appconfig/appconfig.h"
#include "base/files.h"

namespace orva::settings::test {
namespace {

// One application object for the whole test program, on the off-screen platform so the tests
// need no display.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps references to argc and argv, so they are members declared before app_ and
  // outlive it.
  int argc_ = 1;
  char name_[20] = "settings_app_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

Listener::Listener() {
  auto l = net::TcpListener::listen("127.0.0.1", 0);
  if (!l) ADD_FAILURE() << "cannot listen on 127.0.0.1: " << l.error().message();
  else listener_ = std::move(*l);
}

int freePort() {
  auto port = orva::test::freeTcpPort();
  if (!port) ADD_FAILURE() << "no free port on 127.0.0.1: " << port.error().message();
  return port.value_or(0);
}

void WindowTest::SetUp() {
  if (const char* old = std::getenv("ProgramData")) savedProgramData_ = old;
  auto dir = orva::test::TempDir::create("settings-window-test");
  ASSERT_TRUE(dir) << dir.error().message();
  tmp_.emplace(std::move(*dir));
  root_ = tmp_->path();
  ::setenv("ProgramData", root_.c_str(), 1);
}

void WindowTest::TearDown() {
  // The window goes first, while the folder and the variable it was opened with still stand.
  window_.reset();
  if (savedProgramData_) {
    ::setenv("ProgramData", savedProgramData_->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
  tmp_.reset();
}

void WindowTest::openWindow(bool elevated) {
  auto w = SettingsWindow::create(backend_, messenger_, {.serviceName = "RUDORuduReader", .elevated = elevated});
  ASSERT_TRUE(w.has_value()) << w.error().message();
  window_ = std::move(*w);
  window_->emphasizeTitle();
  window_->selectPort(appconfig::load());
  window_->refreshStatus();
}

void WindowTest::selectCustom(const QString& text) {
  // The custom entry is the last in the list, whatever the number of fixed ports.
  c().portCombo->setCurrentIndex(c().portCombo->count() - 1);
  c().customEdit->clear();
  QTest::keyClicks(c().customEdit, text);
}

std::string WindowTest::configText() const { return readFile(appconfig::configPath()).value_or("<none>"); }

}  // namespace orva::settings::test
