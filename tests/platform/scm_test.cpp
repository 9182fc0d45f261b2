// The Service Control Manager side of the service manager, against the system's own manager (Wine
// has one): a test service installed, started, stopped, restarted and removed, with the event-log
// source that install registers and uninstall removes.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/service_manager.h"
#include "platform/windows/scm.h"

namespace orva::platform {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

bool eventSourceExists(const std::string& name) {
  HKEY key = nullptr;
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = {fmt::format("OrvaScmTest{}", GetCurrentProcessId()), "ORVA SCM test service", "A service of the tests"};
    // The build names the program with a path from the root ("/work/..." under Wine, whose drive Z:
    // is the Unix root); the manager starts it from another folder, so it gets the full form.
    char full[MAX_PATH * 2];
    const DWORD n = GetFullPathNameA(ORVA_SCM_TEST_SERVICE, sizeof full, full, nullptr);
    ASSERT_GT(n, 0u);
    const std::string exe(full, n);
    events_ = exe + ".events";
    std::remove(events_.c_str());
    manager_ = newScmManager(identity_, {.executable = exe});
  }
  void TearDown() override {
    if (!manager_) return;
    // Leaves no test service behind when a check failed half-way.
    if (auto s = manager_->state(); s && *s != ServiceState::notInstalled) {
      (void)manager_->stop();
      (void)manager_->uninstall();
    }
  }
  std::string events() const { return readAll(events_); }

  ServiceIdentity identity_;
  std::string events_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ScmTest, ServiceLifecycle) {
  ASSERT_EQ(manager_->state().value(), ServiceState::notInstalled);

  ASSERT_TRUE(manager_->install()) << manager_->install().error().message();
  EXPECT_EQ(manager_->state().value(), ServiceState::stopped);
  EXPECT_TRUE(eventSourceExists(identity_.name));
  auto again = manager_->install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("service {} already exists", identity_.name));

  // start does not wait for the service to run; the service, started by the manager, knows it.
  auto started = manager_->start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(waitFor([&] { return manager_->state().value_or(ServiceState::unknown) == ServiceState::running; }, 20s));
  ASSERT_TRUE(waitFor([&] { return count(events(), "start interactive=0") == 1; }, 20s)) << events();

  // stop returns once the manager reports it stopped, after the program's stop ran.
  auto stopped = manager_->stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(manager_->state().value(), ServiceState::stopped);
  EXPECT_EQ(count(events(), "stop"), 1u) << events();
  EXPECT_TRUE(manager_->stop()) << "stopping a stopped service";

  auto restarted = manager_->restart();
  ASSERT_TRUE(restarted) << restarted.error().message();
  ASSERT_TRUE(waitFor([&] { return count(events(), "start interactive=0") == 2; }, 20s)) << events();
  ASSERT_TRUE(manager_->stop());
  EXPECT_EQ(count(events(), "stop"), 2u) << events();
  EXPECT_EQ(events().find("run failed"), std::string::npos) << events();

  auto removed = manager_->uninstall();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(manager_->state().value(), ServiceState::notInstalled);
  EXPECT_FALSE(eventSourceExists(identity_.name));
  const std::string missing = fmt::format("service {} is not installed", identity_.name);
  for (auto op : {&ServiceManager::uninstall, &ServiceManager::start, &ServiceManager::stop}) {
    auto st = ((*manager_).*op)();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), missing);
  }
}

TEST(ServiceRunTest, AProcessStartedByHandIsInteractive) { EXPECT_TRUE(runsInteractively()); }

}  // namespace
}  // namespace orva::platform
