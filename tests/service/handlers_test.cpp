#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_pcsc.h"
#include "jsonx/jsonx.h"
#include "service/reader.h"

namespace orva::service {
namespace {

net::Response call(void (*handler)(const net::Request&, net::Response&), std::string method, std::string remote) {
  net::Request req;
  req.method = std::move(method);
  req.path = "/reader";
  req.remoteAddr = std::move(remote);
  net::Response res;
  ::testing::internal::CaptureStdout();
  handler(req, res);
  ::testing::internal::GetCapturedStdout();
  return res;
}

void expectCorsHeaders(const net::Response& res, const char* methods) {
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), methods);
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

TEST(ReaderHandlerTest, OptionsAnswersTheHeadersWithoutTouchingTheCard) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  net::Response res = call(readerHandler, "OPTIONS", "127.0.0.1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  expectCorsHeaders(res, "GET, POST, OPTIONS");
  EXPECT_EQ(sys.contexts, 0);
}

TEST(ReaderHandlerTest, AnotherComputerIsRefusedBeforeTheCardIsTouched) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  for (const char* remote : {"10.213.9.2", "192.168.1.20", "fe80::1", ""}) {
    net::Response res = call(readerHandler, "GET", remote);
    EXPECT_EQ(res.status, 403) << remote;
    EXPECT_THAT(res.body, ::testing::EndsWith("\n"));
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(sys.contexts, 0);
  for (const char* remote : {"127.0.0.1", "::1", "127.0.0.2"}) {
    EXPECT_EQ(call(readerHandler, "GET", remote).status, 200) << remote;
  }
  EXPECT_EQ(sys.contexts, 3);
}

TEST(ReaderHandlerTest, ErrorAnswerIsCompactJSONWithEveryCardMemberEmpty) {
  testing::FakeSystem sys;
  sys.readers.clear();
  testing::UseFakeSystem use(sys);
  net::Response res = call(readerHandler, "POST", "127.0.0.1");
  EXPECT_EQ(res.status, 200);
  expectCorsHeaders(res, "GET, POST, OPTIONS");
  EXPECT_EQ(res.body,
            R"({"status":"error","message":"Error card readers not found.","card_data":{"card_use":"",)"
            R"("citizen_code":"","en_prefix":"","en_firstname":"","en_lastname":"","th_prefix":"","th_firstname":"",)"
            R"("th_lastname":"","birth_date":"","gender":"","address":"","issue_date":"","regis_date":"",)"
            R"("expire_date":"","photo":"","issuer":""}})");
}

TEST(VersionHandlerTest, AnswersTheVersionToEveryoneAndOptionsEmpty) {
  net::Response res = call(versionHandler, "GET", "10.213.9.2");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"version":"1.7.5"})");
  expectCorsHeaders(res, "GET, OPTIONS");

  net::Response options = call(versionHandler, "OPTIONS", "127.0.0.1");
  EXPECT_EQ(options.body, "");
  expectCorsHeaders(options, "GET, OPTIONS");
}

}  // namespace
}  // namespace orva::service
