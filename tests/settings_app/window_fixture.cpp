#include "window_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>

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
  int argc_ = 1;
  char name_[20] = "settings_app_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

int bindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Listener::Listener() {
  fd_ = bindLoopback(&port_);
  if (fd_ < 0 || ::listen(fd_, 8) != 0) ADD_FAILURE() << "cannot listen on 127.0.0.1";
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int freePort() {
  int port = 0;
  int fd = bindLoopback(&port);
  if (fd < 0) ADD_FAILURE() << "cannot bind on 127.0.0.1";
  ::close(fd);
  return port;
}

void WindowTest::SetUp() {
  if (const char* old = std::getenv("ProgramData")) savedProgramData_ = old;
  char tmpl[] = "/tmp/settings-window-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  ::setenv("ProgramData", root_.c_str(), 1);
}

void WindowTest::TearDown() {
  window_.reset();
  if (savedProgramData_) {
    ::setenv("ProgramData", savedProgramData_->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void WindowTest::openWindow(bool elevated) {
  auto w = SettingsWindow::create(svc_, messenger_, {.serviceName = "RUDORuduReader", .elevated = elevated});
  ASSERT_TRUE(w.has_value()) << w.error().message();
  window_ = std::move(*w);
  window_->emphasizeTitle();
  window_->selectPort(appconfig::Load());
  window_->refreshStatus();
}

void WindowTest::selectCustom(const QString& text) {
  c().portCombo->setCurrentIndex(c().portCombo->count() - 1);
  c().customEdit->clear();
  QTest::keyClicks(c().customEdit, text);
}

std::string WindowTest::configText() const { return readFile(appconfig::Path()).value_or("<none>"); }

}  // namespace orva::settings::test
