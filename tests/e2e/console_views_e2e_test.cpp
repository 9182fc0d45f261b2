// The console's views through the real service over HTTP: results that an analyser sent with
// mllp_send and the stand-in cloud saved or could not match, listed by overview and results, their
// raw message, a discard and a retry from the page's origin, the order log and the devices, each
// behind the guard (loopback peer, Host naming this computer, same-origin JSON POSTs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "bridge/config.h"
#include "bridge/console/views.h"
#include "bridge/spool.h"
#include "cloud/standin.h"
#include "platform/http_client.h"
#include "support/process.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using namespace std::chrono_literals;
using bridge::console::Overview;
using bridge::console::ResultPage;
using cloudstandin::CloudStandIn;
using cloudstandin::Queue;
using ::testing::HasSubstr;

// Upper bound for what the service reaches at its own pace, such as opening its listener or filing
// an upload.
constexpr auto kWait = 20s;
const std::string kPub = "pub-views";
const std::string kPriv = "priv-views";

// A waiting queue with one GLU check, whose id is derived from the queue's: queue 7 gets check 71.
Queue labQueue(int id, std::string code) {
  Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = "pending";
  q.date = "2026-12-15";
  cloudstandin::Check c;
  c.id = id * 10 + 1;
  c.code = "GLU";
  q.checks.push_back(c);
  return q;
}

// Builds one result message with HL7's carriage return between segments. The control ID goes into
// MSH-10 and, behind "ORD", into OBR-2, and the barcode into OBR-3, so "M2" with "ZZ001" gives the
// "OBR|1|ORDM2|ZZ001" that the raw view is searched for.
std::string oru(const std::string& controlID, const std::string& barcode, const std::string& code) {
  return joinWith({"MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|" + controlID + "|P|2.5",
                   "PID|1||HN42||Somchai^Jaidee", "OBR|1|ORD" + controlID + "|" + barcode,
                   "OBX|1|NM|" + code + "^Test||5.5|mg/dL|3.5-5.0|H|||F"},
                  "\r");
}

struct Reply {
  long status = 0;
  std::string body;
};

class ConsoleViewsE2ETest : public ::testing::Test {
 protected:
  // The order matters: keys, queue, bridge.json and the order log are all in place before the
  // service starts, so its first look at them already finds them.
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    ASSERT_TRUE(cloud.start());
    cloud.addQueue(labQueue(7, "Q7"));
    auto h = ServiceHarness::create("views-e2e");
    ASSERT_TRUE(h) << h.error().message();
    svc = std::move(*h);
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    hl7Port = *port;

    bridge::Config c;
    c.enabled = true;
    c.publicKey = kPub;
    c.privateKey = kPriv;
    bridge::Device d;
    d.id = "xn1";
    d.name = "XN analyser";
    d.enabled = true;
    d.protocol = "hl7";
    d.mode = "listen";
    d.port = hl7Port;
    d.encoding = "utf-8";
    c.devices = {d};
    // Writes the settings through the bridge's own Config type, so the file has the field names
    // that type defines.
    auto text = jsonx::marshalIndent(c, "", "  ");
    ASSERT_TRUE(text);
    ASSERT_TRUE(svc->writeBridgeConfig(*text));
    // One order query answered earlier today, as the order desk logs it.
    ASSERT_TRUE(makeDirs(svc->spoolDir()));
    // Stamped with the current time so that it falls within range=today; the overview's count of
    // one order query comes from this line.
    ASSERT_TRUE(writeFileAtomic(svc->spoolDir() + "/orders.jsonl",
                                R"({"time":")" + localDateTime(std::chrono::system_clock::now()) +
                                    R"(","kind":"query","device":"xn1","barcode":"Q7001","tests":["GLU"],"ok":true})"
                                    "\n"));
    ASSERT_TRUE(svc->start(cloud.url()));
    // The analyser's sender would be refused if it connected before the listener is open.
    ASSERT_TRUE(waitForTcpPort(hl7Port, kWait)) << svc->log();
  }

  std::string url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(svc->servicePort()) + "/bridge/api/" + route;
  }
  // Sets no Host, Origin or content type by itself, so each test decides what the guard gets to
  // see. A request without an answer gives status 0 and fails the caller's checks.
  Reply send(const std::string& method, const std::string& route, std::vector<std::string> headers,
             const std::string& body = "") {
    platform::HttpRequest req{.method = method, .url = url(route), .headers = std::move(headers), .timeout = 10s};
    if (method == "POST") req.body = body;
    auto answer = platform::httpExchange(Context::background(), req);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? Reply{answer->status, answer->body} : Reply{};
  }
  Reply get(const std::string& route) { return send("GET", route, {}); }
  // A POST as the console page sends it.
  Reply post(const std::string& route, const std::string& body) {
    const std::string host = "localhost:" + std::to_string(svc->servicePort());
    return send("POST", route, {"Host: " + host, "Origin: http://" + host, "Content-Type: application/json"}, body);
  }
  // Reads the answer into the console's own view types. A wrong status or unreadable JSON is
  // recorded as a failure, and the test goes on with whatever was filled in.
  template <typename T>
  T decode(const Reply& r) {
    T out;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(jsonx::unmarshal(r.body, out)) << r.body;
    return out;
  }
  // Sends the messages with the external tool and returns how many were accepted. They go into one
  // file, joined by a carriage return so that each MSH starts a new segment.
  int mllpSend(const std::vector<std::string>& messages) {
    const std::string file = joinPath(svc->dataDir(), "send.hl7");
    EXPECT_TRUE(writeFileAtomic(file, joinWith(messages, "\r")));
    // "timeout" ends a stuck sender after 20 seconds, before the 30-second wait below gives up, so
    // the exit code tells of it.
    auto p = Process::start("timeout", {"20", "mllp_send", "--loose", "-p", std::to_string(hl7Port), "-f", file, "127.0.0.1"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return 0;
    EXPECT_EQ((*p)->wait(30s), 0) << (*p)->stderrText();
    const std::string out = (*p)->stdoutText();
    int acks = 0;
    // "MSA|AA|" is HL7's positive acknowledgement, one for each accepted message; M1 and M2
    // therefore give 2.
    for (size_t at = out.find("MSA|AA|"); at != std::string::npos; at = out.find("MSA|AA|", at + 1)) ++acks;
    return acks;
  }

  // Destroyed after svc, because members go in reverse order, so the cloud outlives the service's
  // harness.
  CloudStandIn cloud;
  std::unique_ptr<ServiceHarness> svc;
  int hl7Port = 0;
};

TEST_F(ConsoleViewsE2ETest, ResultsFromAnAnalyserThroughEveryView) {
  // Q7001 begins with the queue code Q7 and will be saved; ZZ001 belongs to no queue and stays
  // unmatched. The acknowledgement confirms receipt, not the upload, which is why the overview is
  // polled next.
  ASSERT_EQ(mllpSend({oru("M1", "Q7001", "GLU"), oru("M2", "ZZ001", "GLU")}), 2);

  // The overview settles once the upload pass has filed both batches.
  Overview o;
  ASSERT_TRUE(waitUntil(
      [&] {
        // Assigned to the outer variable, so the checks below look at the same answer that ended
        // the wait.
        o = decode<Overview>(get("overview"));
        return o.counts["saved"] == 1 && o.counts["unmatched"] == 1;
      },
      kWait))
      << svc->log();
  EXPECT_TRUE(o.running);
  EXPECT_TRUE(o.enabled);
  EXPECT_TRUE(o.configured);
  EXPECT_EQ(o.counts["all"], 2);
  EXPECT_EQ(o.ordersQuery, 1);
  EXPECT_EQ(o.recent.size(), 2u);
  EXPECT_NE(o.lastOK, "");
  ASSERT_EQ(o.devices.size(), 1u);
  EXPECT_EQ(o.devices[0].id, "xn1");
  EXPECT_EQ(o.devices[0].today, 2);

  ResultPage unmatched = decode<ResultPage>(get("results?range=today&state=unmatched"));
  ASSERT_EQ(unmatched.rows.size(), 1u);
  EXPECT_EQ(unmatched.rows[0].barcode, "ZZ001");
  // The counts cover the whole range and not just the filtered state: one row is listed, yet "all"
  // is 2.
  EXPECT_EQ(unmatched.counts["all"], 2);
  const std::string file = unmatched.rows[0].file;
  // The query is URL-decoded: "q7+001" becomes "q7 001", which matches nothing, while "Q7%30"
  // becomes "Q70" and finds Q7001.
  EXPECT_EQ(decode<ResultPage>(get("results?range=7d&q=q7+001")).total, 0);
  EXPECT_EQ(decode<ResultPage>(get("results?range=7d&q=Q7%30")).total, 1);

  // Raw message of that batch; a name that leaves the spool reads nothing.
  auto raw = decode<std::map<std::string, std::string>>(get("result/raw?file=" + file));
  EXPECT_THAT(raw["raw"], HasSubstr("OBR|1|ORDM2|ZZ001"));
  // In the URL the escapes decode to slashes and a NUL byte; in the JSON body below the same names
  // arrive literally. The last one shows that a valid name followed by a NUL is not cut back to
  // the valid name.
  for (const std::string& bad : std::vector<std::string>{"..%2Fbridge.json", "..%2F..%2Fbridge.json", "%2Fetc%2Fpasswd", file + "%00"}) {
    EXPECT_EQ(get("result/raw?file=" + bad).body, R"({"raw":""})") << bad;
    EXPECT_EQ(post("result/discard", R"({"file":")" + bad + R"(","index":0})").body,
              R"({"status":false,"message":"ไม่พบรายการ"})");
  }

  // Writes come only from the page's own origin.
  const std::string discard = R"({"file":")" + file + R"(","index":0})";
  // The same body succeeds further down through post, so the absent Origin alone is what gets this
  // one refused.
  Reply noOrigin = send("POST", "result/discard", {"Content-Type: application/json"}, discard);
  EXPECT_EQ(noOrigin.status, 403);
  EXPECT_EQ(noOrigin.body, "forbidden\n");
  EXPECT_EQ(send("POST", "retry", {"Origin: http://evil.example", "Content-Type: application/json"}).status, 403);
  EXPECT_EQ(get("retry").status, 403);
  EXPECT_EQ(send("PUT", "overview", {}).status, 405);
  Reply rebound = send("GET", "overview", {"Host: rebind.example:8008"});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "เปิดหน้านี้ได้จากเครื่องที่ติดตั้งโปรแกรมเท่านั้น (http://localhost)\n");

  EXPECT_EQ(post("result/discard", discard).body, R"({"status":true,"message":"ทิ้งผลนี้แล้ว"})");
  ResultPage after = decode<ResultPage>(get("results?range=today"));
  EXPECT_EQ(after.counts["discarded"], 1);
  EXPECT_EQ(after.counts["unmatched"], 0);
  // Loaded straight from the spool folder: the batch was moved to the done state under the same
  // name, not deleted.
  EXPECT_TRUE(bridge::Spool(svc->spoolDir()).load(bridge::kDone, file));
  // A second discard finds the batch no longer waiting. The message adds that it may already have
  // gone through, unlike the one for names that are not in the spool.
  EXPECT_EQ(post("result/discard", discard).body,
            R"j({"status":false,"message":"ไม่พบรายการ (อาจเข้าระบบไปแล้ว)"})j");

  // Confirms that a new attempt is under way; it says nothing about the outcome.
  EXPECT_EQ(post("retry", "").body, R"({"status":true,"message":"กำลังลองส่งใหม่"})");

  Reply orders = get("orders?range=today");
  EXPECT_EQ(orders.status, 200);
  EXPECT_THAT(orders.body, HasSubstr(R"("barcode":"Q7001","tests":["GLU"],"ok":true)"));

  Reply devices;
  ASSERT_TRUE(waitUntil(
      [&] {
        devices = get("devices");
        return devices.body.find(R"("state":"listening")") != std::string::npos;
      },
      kWait))
      << devices.body;
  // Compares text, so it also depends on the order of the fields and on "unmapped" being the last
  // of its object.
  EXPECT_THAT(devices.body, HasSubstr(R"("today":2,"unmapped":0})"));
  EXPECT_THAT(devices.body, HasSubstr(R"("local_ips":[)"));
  EXPECT_THAT(devices.body, HasSubstr(R"("default_folder":")"));
  // Stopping is part of the test: the service has to end with exit code 0 after all of this.
  EXPECT_EQ(svc->stop(), 0);
}

}  // namespace
}  // namespace orva::test
