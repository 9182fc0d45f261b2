// The trial clinic of scripts/run (scripts/trial) end to end, with free ports: the stand-in cloud
// receives the values of both simulated analysers, DCMTK's findscu lists the trial's X-ray checks,
// the console says it is a trial, and SIGINT to the script ends every process it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <curl/curl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

constexpr char kPublicKey[] = "trial-public-key-0001";
constexpr char kPrivateKey[] = "trial-private-key-0001";

// One JSON request to the stand-in cloud; the answer's body, or "" when none came.
std::string cloudCall(const std::string& url, const std::string& method, const std::string& bearer,
                      const std::string& body = "") {
  CURL* curl = curl_easy_init();
  if (!curl) return "";
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? out : "";
}

// The values the stand-in holds for a queue's checks, by check code.
std::map<std::string, std::string> savedValues(const std::string& cloud, int queueID) {
  std::map<std::string, std::string> out;
  json login = json::parse(cloudCall(cloud + "/auth/oauth", "POST", kPublicKey,
                                     json{{"public_key", kPublicKey}, {"private_key", kPrivateKey}}.dump()),
                           nullptr, false);
  if (login.is_discarded() || !login.contains("data")) return out;
  const std::string token = login["data"].value("access_token", "");
  json checks = json::parse(cloudCall(cloud + "/queue/check/" + std::to_string(queueID), "GET", token), nullptr, false);
  if (checks.is_discarded() || !checks.contains("data") || !checks["data"].is_array()) return out;
  for (const auto& c : checks["data"]) out[c.value("chk_code", "")] = c.value("chk_value", "");
  return out;
}

struct ToolRun {
  int rc = -1;
  std::string out, err;
};

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun r;
  auto p = Process::start(program, args);
  if (!p) return r;
  auto rc = (*p)->wait(seconds(30));
  r.rc = rc ? *rc : (*p)->stop();
  r.out = (*p)->stdoutText();
  r.err = (*p)->stderrText();
  return r;
}

// The accession numbers findscu is handed for DX items, or none when the query failed.
std::set<std::string> worklistAccessions(const std::string& dir, int port) {
  static int queries = 0;
  const std::string out = dir + "/find" + std::to_string(++queries);
  fs::create_directories(out);
  ToolRun find = runTool("findscu", {"-W", "-aet", "TRIALTEST", "-aec", "ORVA", "-X", "-od", out, "-k", "PatientName",
                                     "-k", "PatientID", "-k", "AccessionNumber", "-k",
                                     "ScheduledProcedureStepSequence[0].Modality=DX", "127.0.0.1",
                                     std::to_string(port)});
  std::set<std::string> found;
  if (find.rc != 0) return found;
  static const std::regex re(R"(\(0008,0050\) SH \[([^\]]*)\])");
  for (const auto& e : fs::directory_iterator(out)) {
    std::string dump = runTool("dcmdump", {"+L", e.path().string()}).out;
    std::smatch m;
    if (std::regex_search(dump, m, re)) found.insert(m[1].str());
  }
  return found;
}

bool ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(TrialE2E, AnalysersSaveTheWorklistAnswersAndSigintStopsEverything) {
  if (runTool("findscu", {"--version"}).rc != 0) GTEST_SKIP() << "findscu (dcmtk) is not installed";
  auto dir = TempDir::create("trial-e2e");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string data = dir->path() + "/data";

  std::set<int> ports;
  while (ports.size() < 5) {
    auto p = freeTcpPort();
    ASSERT_TRUE(p) << p.error().message();
    ports.insert(*p);
  }
  auto it = ports.begin();
  const int port = *it++, cloudPort = *it++, xrayPort = *it++, astmPort = *it++, hl7Port = *it++;

  auto trial = Process::start("bash", {ORVA_SOURCE_DIR "/scripts/trial", "--bin", ORVA_BINARY_DIR, "--data", data,
                                       "--port", std::to_string(port), "--cloud-port", std::to_string(cloudPort),
                                       "--xray-port", std::to_string(xrayPort), "--astm-port", std::to_string(astmPort),
                                       "--hl7-port", std::to_string(hl7Port), "--every", "2", "--no-browser"});
  ASSERT_TRUE(trial) << trial.error().message();
  Process& script = **trial;
  auto diagnostics = [&] {
    std::string logs;
    for (const char* name : {"cloud.log", "astm-sim.log", "hl7-sim.log"}) {
      logs += fmt::format("--- {}\n{}\n", name, readFile(data + "/logs/" + name).value_or("(none)"));
    }
    return fmt::format("script stdout:\n{}\nscript stderr:\n{}\n{}", script.stdoutText(), script.stderrText(), logs);
  };

  const std::string cloud = "http://127.0.0.1:" + std::to_string(cloudPort);
  // Queue LN1001: GLU comes from the ASTM analyser as FBS, HB from the HL7 analyser as HGB (both
  // through the code map); WBC keeps its code.
  std::map<std::string, std::string> values;
  bool saved = waitUntil(
      [&] {
        values = savedValues(cloud, 101);
        return values["GLU"] == "92" && values["HB"] == "14.2" && values["WBC"] == "6.8";
      },
      seconds(120), std::chrono::milliseconds(500));
  EXPECT_TRUE(saved) << "GLU=" << values["GLU"] << " HB=" << values["HB"] << " WBC=" << values["WBC"] << "\n"
                     << diagnostics();
  EXPECT_EQ(values["CHOL"], "185");
  EXPECT_EQ(values["URIC"], "") << "UA is not mapped, so its value must wait for a mapping";

  std::set<std::string> accessions;
  EXPECT_TRUE(waitUntil(
      [&] {
        accessions = worklistAccessions(dir->path(), xrayPort);
        return accessions == std::set<std::string>{"10403", "10501", "10601", "10602"};
      },
      seconds(60), std::chrono::milliseconds(500)))
      << accessions.size() << " item(s)\n" << diagnostics();

  // The console says it is a trial, and shows the unmapped UA as a result waiting to be matched.
  json overview;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto a = httpRequest("http://127.0.0.1:" + std::to_string(port) + "/bridge/api/overview");
        overview = a ? json::parse(a->body, nullptr, false) : json();
        return overview.is_object() && overview.value("/counts/unmatched"_json_pointer, 0) > 0;
      },
      seconds(60), std::chrono::milliseconds(500)))
      << overview.dump();
  EXPECT_EQ(overview.value("trial", false), true) << overview.dump();

  // Every process the script started, as it reported them.
  std::vector<pid_t> children;
  const std::string out = script.stdoutText();
  static const std::regex pidRe(R"(\(pid (\d+))");
  for (auto m = std::sregex_iterator(out.begin(), out.end(), pidRe); m != std::sregex_iterator(); ++m) {
    children.push_back(static_cast<pid_t>(std::stoi((*m)[1].str())));
  }
  EXPECT_EQ(children.size(), 4u) << out;  // the stand-in, two analysers, the service

  ASSERT_EQ(::kill(script.pid(), SIGINT), 0);
  auto rc = script.wait(seconds(30));
  ASSERT_TRUE(rc.has_value()) << "the trial did not end within 30 s of SIGINT\n" << diagnostics();
  EXPECT_EQ(*rc, 130);
  for (pid_t pid : children) EXPECT_TRUE(ended(pid)) << "pid " << pid << " still runs";
}

}  // namespace
}  // namespace orva::test
