// The winscard side of the card seam on a Windows system whose smart-card service is not running
// (no reader plugged in; Wine, whose smart-card API is a stub, always looks like that): a context
// without readers, whose watch ends on a timeout or a Cancel. On Linux the same seam is tested
// against pcscd with the virtual card.
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/pcsc.h"

namespace orva::service {
namespace {

using namespace std::chrono_literals;

class NoReaderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
      SCardReleaseContext(ctx);
      GTEST_SKIP() << "a smart-card service runs on this system";
    }
  }
};

TEST_F(NoReaderServiceTest, ContextHasNoReaders) {
  auto ctx = realContext();
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  auto readers = (*ctx)->listReaders();
  ASSERT_TRUE(readers.has_value()) << readers.error().message();
  EXPECT_TRUE(readers->empty());
  auto card = (*ctx)->connect("Any Reader 0", ShareMode::shared, Protocol::any);
  ASSERT_FALSE(card.has_value());
  EXPECT_FALSE(card.error().message().empty());
  EXPECT_TRUE((*ctx)->release().has_value());
}

TEST_F(NoReaderServiceTest, WatchEndsOnTimeoutWithNothingChanged) {
  auto ctx = realContext();
  ASSERT_TRUE(ctx.has_value());
  std::vector<ReaderWatch> watch{{kPnPNotification, kStateEmpty, 0}};
  auto changed = (*ctx)->GetStatusChange(watch, 200ms);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(watch[0].eventState, kStateEmpty);
}

TEST_F(NoReaderServiceTest, CancelEndsAWatch) {
  auto ctx = realContext();
  ASSERT_TRUE(ctx.has_value());
  std::vector<ReaderWatch> watch{{kPnPNotification}};
  const auto began = std::chrono::steady_clock::now();
  // Before or during the wait: a Cancel that comes first is kept for the next wait.
  std::jthread canceller([&] { (void)(*ctx)->Cancel(); });
  auto changed = (*ctx)->GetStatusChange(watch, 60s);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().is(ErrorKind::canceled)) << changed.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace orva::service
