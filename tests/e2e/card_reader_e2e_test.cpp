// The real orva-service in test mode reading the virtual Thai ID card through a real pcscd.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "support/http_client.h"
#include "support/other_computer.h"
#include "support/pcsc_env.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the virtual card program with --dump to get the values a correct read must return, without
// going through pcscd or the service. A failed start, a timeout or a nonzero exit gives a null
// value, and unparsable output gives a discarded one instead of throwing, so callers can check
// is_object().
nlohmann::json cardDump() {
  auto p = Process::start(ORVA_VCARD_PATH, {"--dump"});
  if (!p || (*p)->wait(seconds(10)) != 0) return {};
  return nlohmann::json::parse((*p)->stdoutText(), nullptr, false);
}

// Starts a fresh service for each test on a free port and its own data folder, so settings and
// output never carry over between tests.
class CardReaderTest : public PcscTest {
 protected:
  void SetUp() override {
    PcscTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before pcsc() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto dir = TempDir::create("orva-e2e");
    ASSERT_TRUE(dir);
    data_ = std::make_unique<TempDir>(std::move(*dir));
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    port_ = *port;
    // Starting from the environment of the test's pcscd is what makes the service talk to the
    // virtual readers.
    ProcessOptions options{.env = pcsc().env()};
    options.env["RUDORUDU_DATA_DIR"] = data_->path();
    options.env["RUDORUDU_PORT"] = std::to_string(port_);
    options.env["ProgramData"] = data_->path();
    auto svc = Process::start(ORVA_SERVICE_PATH, {}, options);
    ASSERT_TRUE(svc) << svc.error().message();
    service_ = std::move(*svc);
    // A started process is not yet a listening one; without this wait the first request could be
    // refused.
    ASSERT_TRUE(waitUntil([&] { return get("/version").has_value(); }, seconds(10))) << service_->stderrText();
  }
  void TearDown() override {
    // Null when SetUp skipped or failed early. The service is stopped before the base class tears
    // down the card environment it uses.
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << "the service must end cleanly on SIGTERM";
    }
    PcscTest::TearDown();
  }

  std::optional<HttpAnswer> get(const std::string& path, const std::string& method = "GET") {
    return httpRequest(fmt::format("http://127.0.0.1:{}{}", port_, path), method);
  }
  // Card errors also arrive with HTTP 200, so callers must look at "status" and "message" in the
  // body. No answer at all gives a null value.
  nlohmann::json readCard() {
    auto a = get("/reader");
    if (!a) return {};
    EXPECT_EQ(a->status, 200);
    return nlohmann::json::parse(a->body, nullptr, false);
  }

  std::unique_ptr<TempDir> data_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

TEST_F(CardReaderTest, ReadsTheWholeCardMemberByMember) {
  nlohmann::json want = cardDump();
  ASSERT_TRUE(want.is_object());
  ASSERT_TRUE(pcsc().insertCard(0));
  nlohmann::json got = readCard();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["status"], "success");
  EXPECT_EQ(got["message"], "Reader successfully");
  const nlohmann::json& card = got["card_data"];
  for (const char* key : {"citizen_code", "th_prefix", "th_firstname", "th_lastname", "en_prefix", "en_firstname",
                          "en_lastname", "birth_date", "gender", "issuer", "issue_date", "expire_date", "address"}) {
    EXPECT_EQ(card[key], want[key]) << key;
  }
  // Compared as a bool so that a mismatch does not print two photos of several thousand base64
  // characters.
  EXPECT_TRUE(card["photo"] == want["photo"]) << "photo differs from the card's photo area";
  EXPECT_EQ(card["card_use"], "");
  EXPECT_EQ(card["regis_date"], "");
  EXPECT_THAT(want["address"].get<std::string>(), Not(HasSubstr("##")));
  EXPECT_THAT(service_->stdoutText(), HasSubstr("[OK] Reader response successfully.\n"));
}

// The card sits in reader 1 while reader 0 stays empty, so the read also depends on the service
// going past a reader without a card.
TEST_F(CardReaderTest, AtrBeginning3B67IsReadWithTheOtherGetResponse) {
  ASSERT_TRUE(pcsc().insertCard(1, {"--atr-3b67"}));
  nlohmann::json got = readCard();
  EXPECT_EQ(got["status"], "success") << got.dump();
  EXPECT_EQ(got["card_data"]["citizen_code"], cardDump()["citizen_code"]);
}

// The message is one prefix followed by "name: reason" for each reader, joined with "; ".
// StartsWith also pins reader 0 as the first one named.
TEST_F(CardReaderTest, NoCardNamesEveryReadersRefusal) {
  nlohmann::json got = readCard();
  EXPECT_EQ(got["status"], "error");
  std::string message = got["message"];
  EXPECT_THAT(message, StartsWith("Error Connect (no card inserted?): " + pcsc().readerName(0) + ": "));
  EXPECT_THAT(message, HasSubstr("; " + pcsc().readerName(1) + ": "));
  EXPECT_EQ(got["card_data"]["citizen_code"], "");
  EXPECT_THAT(service_->stdoutText(), HasSubstr("[E06] Reader response error.\n"));
}

// All three cards go through the same service process and the same reader, so an error that left
// the reader unusable would fail the next step.
TEST_F(CardReaderTest, ForeignCardsAndBrokenCardsAnswerErrorsAndTheServiceLivesOn) {
  ASSERT_TRUE(pcsc().insertCard(0, {"--not-thai"}));
  nlohmann::json foreign = readCard();
  EXPECT_EQ(foreign["message"], "Error card is not a Thai national ID card (SW 6a 82)");
  ASSERT_TRUE(pcsc().removeCard(0));

  ASSERT_TRUE(pcsc().insertCard(0, {"--short-responses"}));
  nlohmann::json shortAnswers = readCard();
  EXPECT_EQ(shortAnswers["message"], "Error read citizen id from card");
  ASSERT_TRUE(pcsc().removeCard(0));

  ASSERT_TRUE(pcsc().insertCard(0, {"--fail-photo-chunk", "19"}));
  nlohmann::json missingChunk = readCard();
  EXPECT_EQ(missingChunk["status"], "success");
  std::string full = cardDump()["photo"], partial = missingChunk["card_data"]["photo"];
  // The photo is 5100 bytes and loses one 255-byte chunk: 4845 bytes make 1615 groups of three, so
  // 6460 base64 characters instead of 6800.
  EXPECT_EQ(partial.size(), 4 * ((5100 - 255 + 2) / 3));
  // 1000 base64 characters cover the first 750 bytes, well before the missing chunk.
  EXPECT_EQ(full.substr(0, 1000), partial.substr(0, 1000));
  EXPECT_TRUE(service_->running());
}

TEST_F(CardReaderTest, SimultaneousReadsNeverInterleaveTheirCommands) {
  std::string log = data_->path() + "/apdu.log";
  ASSERT_TRUE(pcsc().insertCard(0, {"--log", log}));
  std::optional<HttpAnswer> a, b;
  std::thread first([&] { a = get("/reader"); });
  std::thread second([&] { b = get("/reader"); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(a->body, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(b->body, HasSubstr(R"("status":"success")"));

  auto text = readFile(log);
  ASSERT_TRUE(text);
  std::vector<std::string> commands;
  for (auto line : splitOn(*text, "\n")) {
    // Keeps only the text before the first space of each log line, the command; a line without a
    // space is kept whole.
    if (!line.empty()) commands.emplace_back(line.substr(0, line.find(' ')));
  }
  // Two complete reads of 59 exchanges each.
  ASSERT_EQ(commands.size(), 118u);
  for (size_t i = 0; i < 59; ++i) {
    EXPECT_EQ(commands[i], commands[i + 59]) << "exchange " << i << " differs between the two reads";
  }
  // Equal halves alone do not rule out a second read starting inside the first; the opening
  // command must not come back within the first 59.
  for (size_t i = 1; i < 59; ++i) EXPECT_NE(commands[i], commands[0]) << "a second dialogue began at " << i;
}

TEST_F(CardReaderTest, OptionsAndGarbageNeverReachTheCard) {
  std::string log = data_->path() + "/apdu.log";
  ASSERT_TRUE(pcsc().insertCard(0, {"--log", log}));
  auto options = get("/reader", "OPTIONS");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(options->headers["access-control-allow-private-network"], "true");

  // The explicit length 11 keeps the zero bytes; built from the bare literal, the string would end
  // after four bytes.
  for (std::string junk : {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                           std::string("GET /reader HTTP/1.1\r\nHost: x\r\n"),  // cut off before the headers end
                           std::string("NOT-HTTP\r\n\r\n"), std::string(70000, 'A')}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::write(fd, junk.data(), junk.size());
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    // Reads until the service closes or resets the connection, so each junk input is finished with
    // before the next is sent.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  EXPECT_TRUE(get("/version").has_value());
  EXPECT_TRUE(service_->running());
  // The card logs its exchanges here, so an empty or absent file means no command reached it.
  EXPECT_TRUE(readFile(log).value_or("").empty()) << "the card was spoken to";
}

TEST_F(CardReaderTest, AnotherComputerMayAskTheVersionButNeverReadTheCard) {
  if (auto why = OtherComputer::unavailable()) GTEST_SKIP() << *why;
  OtherComputer other;
  if (!other.ok()) GTEST_SKIP() << "a network namespace with a veth pair cannot be set up here";
  std::string log = data_->path() + "/apdu.log";
  // With a readable card inserted, the refusal below cannot be mistaken for a missing card.
  ASSERT_TRUE(pcsc().insertCard(0, {"--log", log}));

  std::string reader = other.curl(fmt::format("http://{}:{}/reader", other.hostAddr(), port_));
  // The curl helper returns the body, a newline and then the status code, as the full version
  // answer below shows.
  EXPECT_THAT(reader, EndsWith("\n403")) << reader;
  EXPECT_THAT(reader, HasSubstr("forbidden"));
  std::string version = other.curl(fmt::format("http://{}:{}/version", other.hostAddr(), port_));
  EXPECT_EQ(version, "{\"version\":\"1.7.5\"}\n200");
  EXPECT_TRUE(readFile(log).value_or("").empty()) << "the card must not be touched for another computer";
}

}  // namespace
}  // namespace orva::test
