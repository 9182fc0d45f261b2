#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "net/listen_loop.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::net {
namespace {

using namespace std::chrono_literals;
using orva::test::FakeClock;
using orva::test::waitUntil;

constexpr auto kWait = 10s;  // upper bound of every wait in these tests

// A fake clock that also counts the pauses taken on it.
class CountingClock final : public platform::Clock {
 public:
  SysTime now() const override { return fake.now(); }
  Mono monotonic() const override { return fake.monotonic(); }
  bool waitUntil(Context& ctx, Mono t) override {
    ++waits;
    return fake.waitUntil(ctx, t);
  }
  FakeClock fake;
  std::atomic<int> waits{0};
};

// Reads until the peer ends the connection; what arrived before that.
std::string readToEnd(TcpConn& c) {
  c.setReadDeadline(Clock::now() + kWait);
  std::string got;
  char buf[64];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n) return got;
    got.append(buf, *n);
  }
}

// Serves a listener on a thread of its own; ends it and waits for it on destruction.
struct Running {
  Running(TcpListener& ln, const ListenLoop& loop) : thread([this, &ln, &loop] { serveListener(ctx, ln, loop); }) {}
  ~Running() {
    ctx->cancel();
    thread.join();
  }
  ContextPtr ctx = Context::withCancel(Context::background());
  std::thread thread;
};

// Linux only: Windows has no per-process limit on sockets that a test could lower to make accept fail.
#if !defined(_WIN32)
// Keeps every descriptor of the process in use but those closed by release(), under a soft limit
// lowered just above what is open now; restores the limit at the end.
class DescriptorHog {
 public:
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, static_cast<rlim_t>(probe) + 64);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 256; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorHog() {
    releaseAll();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool exhausted() const { return ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE; }
  void releaseOne() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  void releaseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  rlimit old_{};
  std::vector<int> fds_;
};

TEST(ListenLoopTest, AcceptFailuresPauseAndAreReportedOncePerRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors for its own checks, and this test uses them all up";
#endif
  CountingClock clock;
  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln) << ln.error().message();
  std::atomic<int> failures{0};
  std::string firstFailure;
  ListenLoop loop;
  loop.clock = &clock;
  loop.acceptFailed = [&](const Error& e) {
    if (failures++ == 0) firstFailure = e.message();
  };
  loop.serve = [](TcpConn& c) { (void)c.writeAll("served"); };
  Running running(*ln, loop);

  std::optional<TcpConn> client;
  {
    DescriptorHog hog;
    ASSERT_TRUE(hog.exhausted());
    hog.releaseOne();  // for the client's socket: the loop's accept then has none
    auto dialed = TcpConn::dial(joinHostPort("127.0.0.1", ln->port()), kWait);
    ASSERT_TRUE(dialed) << dialed.error().message();
    client = std::move(*dialed);
    // Each failed accept is followed by a pause on the clock; move time on through several.
    ASSERT_TRUE(waitUntil(
        [&] {
          if (clock.fake.sleepers() > 0) clock.fake.advance(1s);
          return clock.waits >= 4;
        },
        kWait));
    EXPECT_EQ(failures, 1) << "a run of failures is reported once";
    EXPECT_NE(firstFailure.find("too many open files"), std::string::npos) << firstFailure;
  }
  // Descriptors are back: the waiting connection is served after the next pause.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      if (clock.fake.sleepers() > 0) clock.fake.advance(1s);
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(readToEnd(*client), "served");
  stop = true;
  ticker.join();
  EXPECT_EQ(failures, 1);
}
#endif

TEST(ListenLoopTest, ConnectionsOverTheCapAreClosedAtOnce) {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string address = joinHostPort("127.0.0.1", ln->port());
  std::atomic<int> serving{0};
  std::mutex refusedMu;
  std::vector<std::string> refused;
  ListenLoop loop;
  loop.maxConnections = 2;
  loop.serve = [&](TcpConn& c) {
    ++serving;
    (void)c.writeAll("hi");
    readToEnd(c);  // a silent peer holds its connection until it hangs up
    --serving;
  };
  loop.serveFailed = [&](const std::string&, const std::string& why) {
    std::lock_guard lock(refusedMu);
    refused.push_back(why);
  };
  Running running(*ln, loop);

  std::vector<TcpConn> held;
  for (int i = 0; i < 2; ++i) {
    auto c = TcpConn::dial(address, kWait);
    ASSERT_TRUE(c) << c.error().message();
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(waitUntil([&] { return serving == 2; }, kWait));

  auto over = TcpConn::dial(address, kWait);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(readToEnd(*over), "") << "the third connection is closed unserved";
  // Reported right after the close the peer has just seen.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(refusedMu);
        return !refused.empty();
      },
      kWait));
  {
    std::lock_guard lock(refusedMu);
    EXPECT_EQ(refused, std::vector<std::string>{"too many open connections (2)"});
  }

  // A peer that hangs up frees its place.
  held[0].close();
  ASSERT_TRUE(waitUntil([&] { return serving == 1; }, kWait));
  ASSERT_TRUE(waitUntil(
      [&] {
        auto c = TcpConn::dial(address, kWait);
        if (!c) return false;
        c->setReadDeadline(Clock::now() + kWait);
        char buf[2];
        return c->readFull(buf, 2).has_value();
      },
      kWait));
}

}  // namespace
}  // namespace orva::net
