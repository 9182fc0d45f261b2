// Which web pages may use the card reader, and the card events stream, through the real
// orva-service, a real pcscd and the virtual Thai ID card: pages of trusted origins read the card,
// others are refused and listed in the console, where allowing them takes effect at once and is
// kept in config.json beside the other settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "net/tcp.h"
#include "support/pcsc_env.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = seconds(15);  // upper bound of every wait here
constexpr char kTrusted[] = "http://localhost:5173";
constexpr char kStranger[] = "http://127.0.0.1:5174";

struct Answer {
  int status = 0;
  std::map<std::string, std::string, std::less<>> headers;  // names lower-cased
  std::string body;
  std::string head;  // status line and headers as received
};

// The head of an answer: status and headers (names lower-cased).
std::optional<Answer> parseHead(std::string_view head) {
  Answer a;
  a.head = std::string(head);
  auto lines = splitOn(head, "\r\n");
  auto statusLine = splitOn(lines.at(0), " ");
  if (statusLine.size() < 2) return std::nullopt;
  a.status = static_cast<int>(parseInt64(statusLine[1]).value_or(0));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    a.headers[toLowerASCII(lines[i].substr(0, colon))] = std::string(trimSpace(lines[i].substr(colon + 1)));
  }
  return a;
}

// One request with exactly these headers on a connection of its own; the answer ends with the
// connection.
std::optional<Answer> request(int port, std::string_view method, std::string_view path,
                              const std::vector<std::string>& headers, std::string_view body = "") {
  auto c = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(5000));
  if (!c) return std::nullopt;
  c->setDeadline(net::Clock::now() + kWait);
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n", method, path, port);
  for (const auto& h : headers) text += h + "\r\n";
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  if (!c->writeAll(text)) return std::nullopt;
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = c->read(buf, sizeof buf);
    if (!n) break;
    all.append(buf, *n);
  }
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  auto a = parseHead(std::string_view(all).substr(0, end));
  if (a) a->body = all.substr(end + 4);
  return a;
}

// A page listening to /reader/events over a raw connection.
class EventClient {
 public:
  // Connects and reads the head of the answer.
  static std::unique_ptr<EventClient> open(int port, std::string_view origin) {
    auto c = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(5000));
    if (!c) return nullptr;
    auto client = std::unique_ptr<EventClient>(new EventClient(std::move(*c)));
    client->conn_.setDeadline(net::Clock::now() + kWait);
    if (!client->conn_.writeAll(fmt::format("GET /reader/events HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: {}\r\n"
                                            "Accept: text/event-stream\r\n\r\n",
                                            port, origin))) {
      return nullptr;
    }
    if (!client->readUntil("\r\n\r\n")) return nullptr;
    size_t end = client->text_.find("\r\n\r\n");
    auto head = parseHead(std::string_view(client->text_).substr(0, end));
    if (!head) return nullptr;
    client->answer_ = std::move(*head);
    client->text_.erase(0, end + 4);
    return client;
  }

  const Answer& answer() const { return answer_; }
  // Everything received after the head.
  const std::string& text() const { return text_; }
  // True once the text holds want (bounded wait).
  bool readUntil(std::string_view want) {
    conn_.setReadDeadline(net::Clock::now() + kWait);
    char buf[1024];
    while (text_.find(want) == std::string::npos) {
      auto n = conn_.read(buf, sizeof buf);
      if (!n) return false;
      text_.append(buf, *n);
    }
    return true;
  }
  void close() { conn_.close(); }

 private:
  explicit EventClient(net::TcpConn c) : conn_(std::move(c)) {}
  net::TcpConn conn_;
  Answer answer_;
  std::string text_;
};

std::string cardEvent(const std::string& reader, const char* state) {
  return fmt::format("event: card\ndata: {{\"reader\":\"{}\",\"state\":\"{}\"}}\n\n", reader, state);
}

class CardOriginsTest : public PcscTest {
 protected:
  void SetUp() override {
    PcscTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto dir = TempDir::create("orva-origins");
    ASSERT_TRUE(dir);
    data_ = std::make_unique<TempDir>(std::move(*dir));
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    port_ = *port;
    // The settings as the service writes them, with one page the clinic already trusts.
    configPath_ = data_->path() + "/ORVA/RUDORuduReader/config.json";
    ASSERT_TRUE(makeDirs(dirName(configPath_)));
    ASSERT_TRUE(writeFileAtomic(configPath_, kConfig));
    ProcessOptions options{.env = pcsc().env()};
    options.env["RUDORUDU_DATA_DIR"] = data_->path();
    options.env["RUDORUDU_PORT"] = std::to_string(port_);
    options.env["ProgramData"] = data_->path();
    auto svc = Process::start(ORVA_SERVICE_PATH, {}, options);
    ASSERT_TRUE(svc) << svc.error().message();
    service_ = std::move(*svc);
    ASSERT_TRUE(waitUntil([&] { return request(port_, "GET", "/version", {}).has_value(); }, seconds(10)))
        << service_->stderrText();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << "the service must end cleanly, open streams or not";
    }
    PcscTest::TearDown();
  }

  std::optional<Answer> readFrom(std::string_view origin, std::string_view method = "GET") {
    return request(port_, method, "/reader", {fmt::format("Origin: {}", origin)});
  }
  // A console change, as the console's own page sends it.
  nlohmann::json console(std::string_view route, std::string_view origin) {
    auto a = request(port_, "POST", fmt::format("/bridge/api/card/origins/{}", route),
                     {fmt::format("Origin: http://localhost:{}", port_), "Content-Type: application/json"},
                     fmt::format(R"({{"origin":"{}"}})", origin));
    if (!a || a->status != 200) return {};
    return nlohmann::json::parse(a->body, nullptr, false);
  }
  nlohmann::json originsView() {
    auto a = request(port_, "GET", "/bridge/api/card/origins", {});
    if (!a || a->status != 200) return {};
    return nlohmann::json::parse(a->body, nullptr, false);
  }

  static constexpr char kConfig[] = "{\n  \"port\": 9123,\n  \"reader_origins\": [\n    \"http://localhost:5173\"\n  ]\n}\n";
  std::unique_ptr<TempDir> data_;
  std::string configPath_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

TEST_F(CardOriginsTest, TrustedPagesReadTheCardOthersAreRefusedUntilTheConsoleAllowsThem) {
  std::string log = data_->path() + "/apdu.log";
  ASSERT_TRUE(pcsc().insertCard(0, {"--log", log}));

  // A trusted page: its own origin back, never "*", and the card read.
  auto preflight = readFrom(kTrusted, "OPTIONS");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  auto trusted = readFrom(kTrusted);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->status, 200);
  for (const Answer* a : {&*preflight, &*trusted}) {
    EXPECT_EQ(a->headers.at("access-control-allow-origin"), kTrusted) << a->head;
    EXPECT_EQ(a->headers.at("vary"), "Origin") << a->head;
    EXPECT_EQ(a->headers.at("access-control-allow-methods"), "GET, POST, OPTIONS") << a->head;
    EXPECT_EQ(a->headers.at("access-control-allow-headers"), "Content-Type") << a->head;
    EXPECT_EQ(a->headers.at("access-control-allow-private-network"), "true") << a->head;
  }
  EXPECT_THAT(trusted->body, HasSubstr(R"("status":"success")"));
  size_t exchanges = splitOn(readFile(log).value_or(""), "\n").size();

  // Another page: refused in the reader's own shape, the card untouched, and listed in the console.
  for (const char* method : {"OPTIONS", "GET"}) {
    auto refused = readFrom(kStranger, method);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << method;
    EXPECT_FALSE(refused->headers.contains("access-control-allow-origin")) << refused->head;
    EXPECT_FALSE(refused->headers.contains("access-control-allow-private-network")) << refused->head;
    auto body = nlohmann::json::parse(refused->body, nullptr, false);
    EXPECT_EQ(body["status"], "error") << refused->body;
    EXPECT_EQ(body["message"], "เว็บไซต์นี้ไม่ได้รับอนุญาตให้อ่านบัตรประชาชน ผู้ดูแลอนุญาตได้ที่หน้าตั้งค่าของโปรแกรม (เครื่องอ่านบัตร)");
    EXPECT_EQ(body["card_data"]["citizen_code"], "");
  }
  EXPECT_EQ(splitOn(readFile(log).value_or(""), "\n").size(), exchanges) << "the card was spoken to";
  EXPECT_THAT(service_->stdoutText(), HasSubstr("[E11] Reader response error.\n"));

  nlohmann::json view = originsView();
  ASSERT_TRUE(view.is_object());
  ASSERT_EQ(view["refused"].size(), 1u) << view.dump();
  EXPECT_EQ(view["refused"][0]["origin"], kStranger);
  EXPECT_EQ(view["refused"][0]["count"], 2);
  ASSERT_FALSE(view["allowed"].empty());
  EXPECT_EQ(view["allowed"].back(), (nlohmann::json{{"origin", kTrusted}, {"builtin", false}}));

  // A page of another site cannot allow itself: the console's write rule holds.
  auto selfAllow = request(port_, "POST", "/bridge/api/card/origins/allow",
                           {fmt::format("Origin: {}", kStranger), "Content-Type: application/json"},
                           fmt::format(R"({{"origin":"{}"}})", kStranger));
  ASSERT_TRUE(selfAllow);
  EXPECT_EQ(selfAllow->status, 403);

  // Allowed from the console: the next read succeeds without a restart, and config.json gains the
  // origin beside everything it held.
  nlohmann::json allowed = console("allow", kStranger);
  EXPECT_EQ(allowed["status"], true) << allowed.dump();
  EXPECT_EQ(allowed["message"], "อนุญาตให้ http://127.0.0.1:5174 อ่านบัตรประชาชนแล้ว");
  auto now = readFrom(kStranger);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200);
  EXPECT_EQ(now->headers["access-control-allow-origin"], kStranger);
  EXPECT_THAT(now->body, HasSubstr(R"("status":"success")"));
  EXPECT_EQ(readFile(configPath_).value_or(""),
            "{\n  \"port\": 9123,\n  \"reader_origins\": [\n    \"http://localhost:5173\",\n"
            "    \"http://127.0.0.1:5174\"\n  ]\n}\n");
  EXPECT_TRUE(originsView()["refused"].empty());

  // Removed again: refused at once, and config.json is byte for byte what it was.
  nlohmann::json removed = console("remove", kStranger);
  EXPECT_EQ(removed["status"], true) << removed.dump();
  auto again = readFrom(kStranger);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(readFile(configPath_).value_or(""), kConfig);

  // Programs on this computer (no Origin) are answered as they always were.
  auto program = request(port_, "GET", "/reader", {});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->headers["access-control-allow-origin"], "*");
  EXPECT_THAT(program->body, HasSubstr(R"("status":"success")"));
}

TEST_F(CardOriginsTest, EventsFollowTheCardAndCarryNoPersonalData) {
  auto refused = EventClient::open(port_, kStranger);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->answer().status, 403);

  auto events = EventClient::open(port_, kTrusted);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->answer().status, 200) << events->answer().head;
  EXPECT_EQ(events->answer().headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(events->answer().headers.at("access-control-allow-origin"), kTrusted);
  // The readers present are announced first.
  for (int i = 0; i < PcscEnv::kReaders; ++i) {
    EXPECT_TRUE(events->readUntil(fmt::format("event: reader\ndata: {{\"reader\":\"{}\",\"state\":\"attached\"}}\n\n",
                                              pcsc().readerName(i))))
        << events->text();
  }
  ASSERT_TRUE(pcsc().insertCard(1));
  EXPECT_TRUE(events->readUntil(cardEvent(pcsc().readerName(1), "inserted"))) << events->text();
  ASSERT_TRUE(pcsc().removeCard(1));
  EXPECT_TRUE(events->readUntil(cardEvent(pcsc().readerName(1), "removed"))) << events->text();

  // A read in between is seen as nothing more than the card's presence.
  ASSERT_TRUE(pcsc().insertCard(0));
  EXPECT_TRUE(events->readUntil(cardEvent(pcsc().readerName(0), "inserted"))) << events->text();
  auto read = request(port_, "GET", "/reader", {fmt::format("Origin: {}", kTrusted)});
  ASSERT_TRUE(read);
  auto card = nlohmann::json::parse(read->body, nullptr, false);
  std::string cid = card["card_data"]["citizen_code"];
  ASSERT_FALSE(cid.empty());
  // A late subscriber learns of the card already in the reader.
  auto late = EventClient::open(port_, kTrusted);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->readUntil(cardEvent(pcsc().readerName(0), "inserted"))) << late->text();
  EXPECT_THAT(events->text() + late->text(), Not(HasSubstr(cid)));
}

TEST_F(CardOriginsTest, ThirtyTwoSubscribersAtMostAndThoseThatLeaveAreReleased) {
  std::vector<std::unique_ptr<EventClient>> clients;
  for (int i = 0; i < 32; ++i) {
    auto c = EventClient::open(port_, kTrusted);
    ASSERT_TRUE(c) << i;
    ASSERT_EQ(c->answer().status, 200) << i << c->answer().head;
    clients.push_back(std::move(c));
  }
  auto extra = EventClient::open(port_, kTrusted);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->answer().status, 503);

  // Five pages close: as many newcomers get in once the service has noticed, and no more.
  for (int i = 0; i < 5; ++i) clients[static_cast<size_t>(i)]->close();
  int admitted = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto c = EventClient::open(port_, kTrusted);
        if (!c || c->answer().status != 200) return false;
        clients.push_back(std::move(c));
        return ++admitted == 5;
      },
      kWait, std::chrono::milliseconds(50)));
  auto more = EventClient::open(port_, kTrusted);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->answer().status, 503);

  // Every open stream still hears a change.
  ASSERT_TRUE(pcsc().insertCard(0));
  for (size_t i = 5; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->readUntil(cardEvent(pcsc().readerName(0), "inserted"))) << i;
  }
}

}  // namespace
}  // namespace orva::test
