// The console's service-host routes on the real orva-service in test mode: the card reader's state
// through a real pcscd with the virtual card, the live port switch, the auto-update marker, the
// update information with its cache, and the manual check of a run by hand.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/http_client.h"
#include "support/pcsc_env.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The service in test mode on a data folder of its own, which is also its settings folder's root.
class ServiceHost {
 public:
  // Picks a free port and an own folder, starts the service and returns once /version answers. The
  // caller's environment is taken by value; the entries set here replace equal names in it.
  Status start(std::map<std::string, std::string> env) {
    auto dir = TempDir::create("orva-e2e-host");
    if (!dir) return fail(dir.error());
    data_ = std::make_unique<TempDir>(std::move(*dir));
    auto port = freeTcpPort();
    if (!port) return fail(port.error());
    port_ = *port;
    // Where the update manifest would be: a loopback port nothing listens on, so no check leaves
    // this computer whatever keys the build trusts.
    auto nowhere = freeTcpPort();
    if (!nowhere) return fail(nowhere.error());
    // Both folder variables lead to the same place, which is why settingsFile can find the
    // service's settings below data_.
    env["RUDORUDU_DATA_DIR"] = data_->path();
    env["RUDORUDU_PORT"] = std::to_string(port_);
    env["ProgramData"] = data_->path();
    env["RUDORUDU_UPDATE_URL"] = fmt::format("https://127.0.0.1:{}/latest.json", *nowhere);
    auto svc = Process::start(ORVA_SERVICE_PATH, {}, {.env = env});
    if (!svc) return fail(svc.error());
    service_ = std::move(*svc);
    // The wait also ends when the process does, so a failed start is reported at once and not
    // after ten seconds. The check that follows tells the two cases apart.
    if (!waitUntil([&] { return !service_->running() || get("/version").has_value(); }, seconds(10))) {
      return fail("the service did not answer; log:\n" + service_->stderrText());
    }
    if (!service_->running()) return fail("the service ended at start; log:\n" + service_->stderrText());
    return {};
  }
  // Gives 0 when no service was started, so TearDown also passes after a skipped SetUp.
  int stop() { return service_ ? service_->stop() : 0; }

  std::optional<HttpAnswer> get(const std::string& path) const {
    return httpRequest(fmt::format("http://127.0.0.1:{}{}", port_, path));
  }
  // The JSON answer of a console read route; null when there was none.
  json api(const std::string& route) const {
    auto a = get("/bridge/api/" + route);
    // Null stands for no answer or a status other than 200, while an answer that is not JSON gives
    // a discarded value.
    if (!a || a->status != 200) return nullptr;
    return json::parse(a->body, nullptr, false);
  }
  // A refusal such as a bad port still arrives as a 200 with "status": false, so it comes back as
  // JSON and not as null.
  json post(const std::string& route, const std::string& body) const {
    auto a = consoleCall(port_, "POST", route, body);
    if (!a || a->status != 200) return nullptr;
    return json::parse(a->body, nullptr, false);
  }

  int port() const { return port_; }
  // Changes just where this helper sends its requests; the service itself moves through the
  // card/port route.
  void setPort(int port) { port_ = port; }
  std::string settingsFile(const std::string& name) const { return data_->path() + "/ORVA/RUDORuduReader/" + name; }
  // Holds everything written since the start, so counts taken from it grow over a test and do not
  // restart.
  std::string log() const { return service_->stderrText(); }

 private:
  // Declared before service_ and so destroyed after it: the folder is still there while the
  // process object goes away.
  std::unique_ptr<TempDir> data_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CardRouteTest : public PcscTest {
 protected:
  void SetUp() override {
    PcscTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here before the service is started.
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = host_.start(pcsc().env());
    ASSERT_TRUE(started) << started.error().message();
  }
  // The reverse of SetUp: the service ends, with exit code 0, before the card environment it uses
  // is taken down.
  void TearDown() override {
    EXPECT_EQ(host_.stop(), 0);
    PcscTest::TearDown();
  }
  ServiceHost host_;
};

TEST_F(CardRouteTest, ReadersCardAndTodaysReads) {
  json got = host_.api("card");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["available"], true);
  EXPECT_EQ(got["version"], "1.7.5");
  EXPECT_EQ(got["port"], host_.port());
  EXPECT_EQ(got["card"]["readers"], json::array({pcsc().readerName(0), pcsc().readerName(1)}));
  EXPECT_EQ(got["card"]["card_present"], false);
  EXPECT_EQ(got["card"]["error"], "");
  EXPECT_EQ(got["card"]["today"], 0);
  EXPECT_EQ(got["card"]["last_ok"], "");
  // Compares the whole object, so an additional field fails too. Updates are switched on by
  // default even though this run does not support them.
  EXPECT_EQ(got["update"], json::parse(R"({"auto":true,"supported":false,"last":""})"));

  ASSERT_TRUE(pcsc().insertCard(1));
  // The service notices the card in its own time, hence the polling.
  EXPECT_TRUE(waitUntil([&] { return host_.api("card")["card"]["card_present"] == true; }, seconds(10)));
  // It is this read that counts: "today" goes from 0 to 1 and last_ok is filled, while the status
  // requests before it left both untouched.
  auto read = host_.get("/reader");
  ASSERT_TRUE(read);
  ASSERT_THAT(read->body, HasSubstr(R"("status":"success")"));

  got = host_.api("card");
  EXPECT_EQ(got["card"]["today"], 1);
  EXPECT_THAT(got["card"]["last_ok"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(got["card"]["card_present"], true) << "the status check leaves the card in place";
}

// The same host without a card environment, for the routes that need no reader.
class HostRoutesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = host_.start({});
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override { EXPECT_EQ(host_.stop(), 0); }
  ServiceHost host_;
};

TEST_F(HostRoutesE2ETest, PortSwitchAnswersOnTheOldPortThenServesOnTheNew) {
  // Kept aside because setPort below replaces the port the helper knows.
  const int oldPort = host_.port();
  auto next = freeTcpPort();
  ASSERT_TRUE(next);
  json answer = host_.post("card/port", fmt::format(R"({{"port":{}}})", *next));
  // This answer still travels over the old port, so the service may not close that listener before
  // it has replied.
  EXPECT_EQ(answer, json({{"status", true}, {"message", "เปลี่ยนพอร์ตแล้ว"}, {"port", *next}}));

  host_.setPort(*next);
  // Asked without waiting: the new port must already serve when the switch reports success.
  EXPECT_EQ(host_.api("card")["port"], *next);
  // The old port closes with a delay, so it is polled, each try limited to 1000 milliseconds,
  // until no answer comes.
  EXPECT_TRUE(waitUntil([&] { return !httpRequest(fmt::format("http://127.0.0.1:{}/version", oldPort), "GET", 1000); },
                        seconds(10)))
      << "the old port must close after its grace";
  EXPECT_FALSE(fileExists(host_.settingsFile("config.json"))) << "a test run does not store its port";
  EXPECT_THAT(host_.log(), HasSubstr(fmt::format("RUDORudu Reader Service moved to http://localhost:{}", *next)));
}

TEST_F(HostRoutesE2ETest, PortSwitchRefusals) {
  // A port another program holds on every interface.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  // Zeroed, the address means every interface and the port 0 lets the kernel choose a free one;
  // getsockname reads back which it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const int takenPort = ntohs(addr.sin_port);

  struct Case {
    std::string body, message;
  };
  // One case for each kind of refusal: 80 lies below the allowed 1024 to 65535, the second port is
  // held by the socket above, and "port=9000" is not JSON and gets the general refusal.
  const Case cases[] = {
      {R"({"port":80})", "พอร์ตต้องอยู่ระหว่าง 1024-65535"},
      {fmt::format(R"({{"port":{}}})", takenPort), fmt::format("พอร์ต {} มีโปรแกรมอื่นใช้อยู่", takenPort)},
      {"port=9000", "เปลี่ยนพอร์ตจากหน้านี้ไม่ได้"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_.post("card/port", c.body), json({{"status", false}, {"message", c.message}})) << c.body;
  }
  ::close(taken);
  EXPECT_EQ(host_.api("card")["port"], host_.port()) << "a refused switch leaves the service where it was";
}

TEST_F(HostRoutesE2ETest, AutoUpdateSwitchWritesAndRemovesTheMarker) {
  // The file's existence is the switch: present means that automatic updates are off. Its content
  // stays empty.
  const std::string marker = host_.settingsFile("no-auto-update");
  const json saved = {{"status", true}, {"message", "บันทึกแล้ว"}};
  EXPECT_EQ(host_.post("card/auto-update", R"({"auto":false})"), saved);
  // The fallback text keeps an absent file apart from an existing empty one.
  EXPECT_EQ(readFile(marker).value_or("<missing>"), "");
  EXPECT_EQ(host_.api("card")["update"]["auto"], false);
  EXPECT_EQ(host_.api("update")["info"]["auto"], false);

  EXPECT_EQ(host_.post("card/auto-update", R"({"auto":true})"), saved);
  // Sent twice on purpose: switching on when there is no marker to remove must succeed as well.
  EXPECT_EQ(host_.post("card/auto-update", R"({"auto":true})"), saved);
  EXPECT_FALSE(fileExists(marker));
  EXPECT_EQ(host_.api("card")["update"]["auto"], true);
}

TEST_F(HostRoutesE2ETest, UpdateInformationIsCachedUntilRefreshIsAskedFor) {
  // The first request makes the one fetch, which fails because nothing listens on the manifest's
  // port. The failure still comes back as an answer, with its error text and the time of the
  // check.
  json got = host_.api("update");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["available"], true);
  const json& info = got["info"];
  EXPECT_EQ(info["version"], "1.7.5");
  EXPECT_EQ(info["latest"], "");
  EXPECT_EQ(info["newer"], false);
  EXPECT_EQ(info["downloads"], json::object());
  EXPECT_EQ(info["download_url"], "");
  EXPECT_EQ(info["error"], "ติดต่อเซิร์ฟเวอร์อัปเดตไม่ได้ — ตรวจอินเทอร์เน็ตของเครื่องนี้");
  EXPECT_THAT(info["checked_at"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(info["supported"], false);
  EXPECT_EQ(info["installing"], false);
  // Each fetch attempt that fails writes one log line.
  EXPECT_EQ(count(host_.log(), "[UPDATE] latest: "), 1);

  host_.api("update");
  // Neither a plain request nor refresh=0 fetches again, so the count stays at 1; refresh=1 raises
  // it to 2. The failed result is thus cached like any other.
  host_.api("update?refresh=0");
  EXPECT_EQ(count(host_.log(), "[UPDATE] latest: "), 1);
  host_.api("update?refresh=1");
  EXPECT_EQ(count(host_.log(), "[UPDATE] latest: "), 2);
}

TEST_F(HostRoutesE2ETest, RunByHandAnswersThatItCannotUpdateItself) {
  // The status is true although nothing gets updated: the request was handled, and the message
  // points to the download button instead.
  EXPECT_EQ(host_.post("card/check-update", "{}"),
            json({{"status", true},
                  {"message", "โปรแกรมกำลังรันแบบทดสอบ (ไม่ใช่ service) จึงอัปเดตตัวเองไม่ได้ — ใช้ปุ่มดาวน์โหลดแทน"}}));
  // An empty "last" shows that the request left no record of an update.
  EXPECT_EQ(host_.api("update")["info"]["last"], "");
}

}  // namespace
}  // namespace orva::test
