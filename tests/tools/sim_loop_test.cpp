// The simulated analysers' loop: samples from the command line, sending them in turn, and
// connecting again after a refused dial, a failed send or a lost line.
#include "sim-loop/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orva::simloop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseSample, BarcodeAndTests) {
  auto s = parseSample("LN100101:FBS=92,CHO=185,UA=");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->barcode, "LN100101");
  EXPECT_THAT(s->tests, ElementsAre(std::pair<std::string, std::string>{"FBS", "92"},
                                    std::pair<std::string, std::string>{"CHO", "185"},
                                    std::pair<std::string, std::string>{"UA", ""}));
  for (const char* bad : {"LN100101", ":FBS=1", "LN1:", "LN1:FBS", "LN1:=5", "LN1:FBS=1,,CHO=2"}) {
    auto r = parseSample(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr("CODE=VALUE")) << bad;
    }
  }
}

// What the loop asked of its sessions, in order: "dial", "send <barcode>", "idle".
struct Script {
  std::vector<std::string> calls;
  int refuseDials = 0;     // the first dials fail
  int failSendNo = 0;      // this send (counted from 1) fails
  int loseLineAtIdle = 0;  // this idle (counted from 1) fails
  int sends = 0, idles = 0;
};

class ScriptedSession final : public Session {
 public:
  explicit ScriptedSession(Script& s) : s_(s) {}
  Status sendResults(const Sample& sample) override {
    s_.calls.push_back("send " + sample.barcode);
    if (++s_.sends == s_.failSendNo) return fail("no acknowledgement");
    return {};
  }
  Status idle(milliseconds) override {
    s_.calls.push_back("idle");
    if (++s_.idles == s_.loseLineAtIdle) return fail("connection reset");
    return {};
  }

 private:
  Script& s_;
};

TEST(RunLoop, SendsInTurnAndConnectsAgainAfterEveryFailure) {
  Script script;
  script.refuseDials = 2;
  script.failSendNo = 2;
  script.loseLineAtIdle = 3;
  LoopOptions o;
  o.name = "test-sim";
  o.address = "127.0.0.1:1";
  o.every = o.retry = milliseconds(1);
  o.samples = {{"A", {{"X", "1"}}}, {"B", {{"Y", "2"}}}};
  o.rounds = 2;
  int rc = runLoop(o, [&](const std::string& address) -> Result<std::unique_ptr<Session>> {
    EXPECT_EQ(address, "127.0.0.1:1");
    script.calls.push_back("dial");
    if (script.refuseDials-- > 0) return fail("connection refused");
    return std::unique_ptr<Session>(std::make_unique<ScriptedSession>(script));
  });
  EXPECT_EQ(rc, 0);
  // Two refused dials; B's first send fails and is sent again on a new line; the third idle loses
  // the line; the loop ends after the second pass through A and B.
  EXPECT_THAT(script.calls, ElementsAre("dial", "dial", "dial", "send A", "idle", "send B", "dial", "send B", "idle",
                                        "send A", "idle", "dial", "send B"));
}

TEST(RunLoop, NothingToSendIsAUsageError) {
  bool dialled = false;
  LoopOptions o;
  o.name = "test-sim";
  EXPECT_EQ(runLoop(o,
                    [&](const std::string&) -> Result<std::unique_ptr<Session>> {
                      dialled = true;
                      return fail("unused");
                    }),
            2);
  EXPECT_FALSE(dialled);
}

}  // namespace
}  // namespace orva::simloop
