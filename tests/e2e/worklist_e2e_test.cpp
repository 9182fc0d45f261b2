// The real service's X-ray worklist queried by DCMTK's echoscu and findscu, with today's X-ray
// checks served by the in-process cloud stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/cp874.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "cloud/standin.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using cloudstandin::CloudStandIn;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kPub[] = "pub-e2e-xray";
constexpr char kPriv[] = "priv-e2e-xray";
// Queue 1 holds these parts in separate customer fields. The UTF-8 test looks for these bytes in
// the raw answer, and the TIS-620 test checks that they are not there.
constexpr char kThaiName[] = "ใจดี^นายสมชาย";  // family^prefix+given

// rc stays -1 when the program could not be started, and err then holds the start error instead of
// the tool's own output.
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// Runs a command-line tool to its end and collects its output. A tool that cannot start is
// reported through the result, so callers see it as a failed rc check with the reason in err.
ToolRun run(const std::string& program, const std::vector<std::string>& args) {
  ToolRun r;
  auto p = Process::start(program, args);
  if (!p) {
    r.err = p.error().message();
    return r;
  }
  auto rc = (*p)->wait(seconds(30));
  // Without an exit code after 30 s the tool is stopped and the result of stop() becomes rc, so a
  // hanging tool cannot hang the test.
  r.rc = rc ? *rc : (*p)->stop();
  r.out = (*p)->stdoutText();
  r.err = (*p)->stderrText();
  return r;
}

// typeID 3 is what sets these apart from the lab check, which has 2. An empty modality leaves the
// choice to the service, whose settings say DX: checks 11 and 21 are found under DX that way.
cloudstandin::Check xray(int id, std::string name, std::string datetime, std::string modality = "") {
  cloudstandin::Check c;
  c.id = id;
  c.typeID = 3;
  c.name = std::move(name);
  c.datetime = std::move(datetime);
  c.modality = std::move(modality);
  return c;
}

// Today: queue 1 (Thai and English names) with a DX, a CT and an uploaded check plus a lab check;
// queue 2 (Thai name only) with one DX check.
cloudstandin::Fixture fixture() {
  cloudstandin::Fixture f;
  f.keys = {kPub, kPriv, ""};
  // Dates are taken from the clock at run time because the tests query for today, yesterday and
  // tomorrow relative to the same clock.
  const std::string today = localDate(std::chrono::system_clock::now());
  const std::string day = today + " ";
  cloudstandin::Queue q1;
  q1.id = 1;
  q1.code = "Q1";
  q1.status = "pending";
  q1.date = today;
  q1.customer = {"HN0001", "นาย", "สมชาย", "ใจดี", "John", "Smith", "ชาย", "1980-01-31"};
  cloudstandin::Check lab;
  lab.id = 10;
  lab.typeID = 2;
  lab.name = "Glucose";
  cloudstandin::Check uploaded = xray(13, "Knee", day + "07:00:00");
  // The upload address is what marks check 13 as done. It must not show up in any answer.
  uploaded.upload = "https://files.example/13.jpg";
  // The list order differs from the expected answer order on purpose: start times 09:00 (21),
  // 08:30 (11) and 08:00 (12) must come back as 21, 11, 12. The lower-case "ct" is expected back
  // as CT.
  q1.checks = {lab, xray(11, "เอกซเรย์ทรวงอก", day + "08:30:00"), xray(12, "Brain", day + "08:00:00", "ct"), uploaded};
  cloudstandin::Queue q2;
  q2.id = 2;
  q2.code = "Q2";
  q2.status = "partial";
  q2.date = today;
  // The empty English name makes the ASCII test fall back to the patient ID for this customer.
  q2.customer = {"HN0002", "นาง", "สมศรี", "มีสุข", "", "", "หญิง", "15-03-1975"};
  q2.checks = {xray(21, "Hand", day + "09:00:00")};
  f.queues = {q1, q2};
  return f;
}

class WorklistE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud = std::make_unique<CloudStandIn>(fixture());
    ASSERT_TRUE(cloud->start());
    auto dir = TempDir::create("orva-e2e-worklist");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<TempDir>(std::move(*dir));
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // Starts the service with the worklist on a free port in the given encoding.
  void start(const std::string& encoding) {
    // One port goes to the service's RUDORUDU_PORT, the other to the worklist. A failed assertion
    // in this helper only returns from the helper, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    auto http = freeTcpPort();
    auto dicom = freeTcpPort();
    ASSERT_TRUE(http && dicom);
    port_ = *dicom;
    // Doubled braces are literal braces to fmt. The four single pairs take the two keys, the
    // worklist port and the encoding, in that order.
    const std::string settings = fmt::format(
        R"({{"enabled": true, "public_key": "{}", "private_key": "{}", "devices": [],
            "result": {{"xray_analyst_id": 7, "xray_inspector_id": 8}},
            "xray": {{"enabled": true, "port": {}, "ae_title": "ORVA", "encoding": "{}", "modality": "DX"}}}})",
        kPub, kPriv, port_, encoding);
    // The settings go into the directory handed over as RUDORUDU_DATA_DIR, and they are written
    // before the process is started.
    ASSERT_TRUE(writeFileAtomic(dir_->path() + "/bridge.json", settings));
    auto svc = Process::start(ORVA_SERVICE_PATH, {},
                              {.env = {{"RUDORUDU_DATA_DIR", dir_->path()},
                                       {"RUDORUDU_PORT", std::to_string(*http)},
                                       {"RUDORUDU_API_URL", cloud->url()},
                                       {"ProgramData", dir_->path()}}});
    ASSERT_TRUE(svc) << svc.error().message();
    service_ = std::move(*svc);
    // Waiting for this log line keeps a test from querying the port before anything listens on it.
    // On a timeout the service's whole log is printed.
    const std::string ready = fmt::format("[XRAY] worklist listening on :{} (AE ORVA)", port_);
    ASSERT_TRUE(waitUntil([&] { return service_->stderrText().find(ready) != std::string::npos; }, seconds(15)))
        << service_->stderrText();
  }

  // files and raw run in parallel: the same index in both is the same answer, in the order the
  // answers arrived.
  struct Answer {
    ToolRun run;
    std::vector<std::string> files;  // each answer data set as dcmdump prints it
    std::vector<std::string> raw;    // and as stored
  };

  // findscu -W with the keys; every pending answer is stored and dumped.
  Answer find(std::vector<std::string> keys, const std::string& vr = "-xi") {
    Answer a;
    // A new numbered directory for each query (out1, out2 and so on) keeps answers of earlier
    // queries out of the result.
    const std::string out = fmt::format("{}/out{}", dir_->path(), ++queries_);
    fs::create_directories(out);
    // -X with -od stores each answer as a file, and -v makes findscu print the final response
    // status that the failure test looks for. The vr option picks the proposed transfer syntax:
    // -xi implicit VR, -xe explicit VR.
    std::vector<std::string> args = {"-W", "-v", vr, "-aet", "MODALITY1", "-aec", "ORVA", "-X", "-od", out};
    for (auto& k : keys) {
      args.push_back("-k");
      args.push_back(k);
    }
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(port_));
    a.run = run("findscu", args);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().string());
    // Directory iteration has no defined order. findscu numbers its answer files, so sorting the
    // names restores the order of the answers, which the tests check.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      // +L keeps dcmdump from shortening long values, which would break comparisons on the text.
      a.files.push_back(run("dcmdump", {"+L", n}).out);
      a.raw.push_back(readFile(n).value_or(""));
    }
    return a;
  }
  // The accession numbers of the answers, in answer order.
  static std::vector<std::string> accessions(const Answer& a) {
    std::vector<std::string> out;
    // A dump line with "(0008,0050) SH [11]" yields 11. An answer without such a value yields "?",
    // so the list still has one entry per answer and the mismatch is visible.
    static const std::regex re(R"(\(0008,0050\) SH \[([^\]]*)\])");
    for (const auto& f : a.files) {
      std::smatch m;
      out.push_back(std::regex_search(f, m, re) ? m[1].str() : "?");
    }
    return out;
  }
  // "(gggg,eeee) VR value" of one attribute (first occurrence) from a dump.
  static std::string value(const std::string& dump, const std::string& tag) {
    // Captures everything between the VR and the '#' that starts dcmdump's length remark, then
    // trims trailing spaces. "(0040,0003) TM [083000]   # 6" gives "[083000]", brackets included.
    // An attribute that is not in the dump gives "<absent>", which differs from one that is
    // present but empty.
    const std::regex re("\\(" + tag + "\\) [A-Z][A-Z] ([^#]*)#");
    std::smatch m;
    if (!std::regex_search(dump, m, re)) return "<absent>";
    std::string v = m[1].str();
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }

  std::unique_ptr<CloudStandIn> cloud;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> service_;
  int port_ = 0;
  int queries_ = 0;
};

const std::vector<std::string> kAllKeys = {
    "PatientName", "PatientID", "AccessionNumber", "ScheduledProcedureStepSequence[0].Modality",
    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate"};

// DICOM writes dates as YYYYMMDD. Local time is used here as in the fixture, so both agree on
// which day is today.
std::string todayDA() { return formatLocal(std::chrono::system_clock::now(), "%Y%m%d"); }
std::string dayDA(int offsetDays) {
  return formatLocal(std::chrono::system_clock::now() + std::chrono::hours(24 * offsetDays), "%Y%m%d");
}

TEST_F(WorklistE2E, Utf8WorklistAnswersEchoAndEveryKindOfKey) {
  // Without this wrapper the test would go on after a failed start() and query a service that is
  // not there.
  ASSERT_NO_FATAL_FAILURE(start("utf-8"));

  ToolRun echo = run("echoscu", {"-aet", "MODALITY1", "-aec", "ORVA", "127.0.0.1", std::to_string(port_)});
  EXPECT_EQ(echo.rc, 0) << echo.err;

  // Every item not done, latest first, in both VR modes, with exactly the worklist attributes.
  for (const char* vr : {"-xi", "-xe"}) {
    Answer all = find({"(0008,0005)=ISO_IR 192", "PatientName", "PatientID",
                       "ScheduledProcedureStepSequence[0].Modality", "ScheduledProcedureStepSequence[0].ScheduledStationAETitle"},
                      vr);
    EXPECT_EQ(all.run.rc, 0) << all.run.err;
    ASSERT_THAT(accessions(all), ElementsAre("21", "11", "12")) << vr;
    // Index 1 is check 11, as the order 21, 11, 12 was asserted just before.
    const std::string& chest = all.files[1];
    std::set<std::string> tags;
    // The dump begins with the file's meta header, whose tags are not part of the answer, so
    // collecting starts at the data set heading. The pattern allows leading blanks to catch
    // indented attributes inside the sequence, and the fffe item delimiters are left out.
    bool inDataSet = false;
    std::istringstream lines(chest);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# Dicom-Data-Set")) inDataSet = true;
      std::smatch m;
      static const std::regex tagRe(R"(^\s*\(([0-9a-f]{4},[0-9a-f]{4})\))");
      if (inDataSet && std::regex_search(line, m, tagRe) && !m[1].str().starts_with("fffe")) tags.insert(m[1]);
    }
    // The query named only a few keys, yet all 18 attributes are expected: the answer's set does
    // not depend on what was asked.
    EXPECT_THAT(tags, UnorderedElementsAre("0008,0005", "0008,0050", "0008,0090", "0010,0010", "0010,0020",
                                           "0010,0030", "0010,0040", "0020,000d", "0032,1060", "0040,0100",
                                           "0008,0060", "0040,0001", "0040,0002", "0040,0003", "0040,0006",
                                           "0040,0007", "0040,0009", "0040,1001"))
        << chest;
    EXPECT_EQ(value(chest, "0008,0005"), "[ISO_IR 192]");
    EXPECT_EQ(value(chest, "0010,0020"), "[HN0001]");
    // The fixture's 1980-01-31 has to arrive in DICOM form, just as the sex arrives as M and the
    // time 08:30:00 as 083000.
    EXPECT_EQ(value(chest, "0010,0030"), "[19800131]");
    EXPECT_EQ(value(chest, "0010,0040"), "[M]");
    // This is the calling AE title that find() passes with -aet. Nothing in the fixture or the
    // settings contains it.
    EXPECT_EQ(value(chest, "0040,0001"), "[MODALITY1]");
    EXPECT_EQ(value(chest, "0040,0002"), "[" + todayDA() + "]");
    EXPECT_EQ(value(chest, "0040,0003"), "[083000]");
    EXPECT_EQ(value(chest, "0040,1001"), "[11]");
    EXPECT_THAT(value(chest, "0020,000d"), HasSubstr("[2.25."));
    EXPECT_THAT(all.raw[1], HasSubstr(kThaiName));  // UTF-8 bytes on the wire
    EXPECT_THAT(all.raw[1], HasSubstr("เอกซเรย์ทรวงอก"));
    EXPECT_EQ(value(all.files[2], "0008,0060"), "[CT]");
  }

  // Queues handed out get the configured X-ray signers in the background.
  EXPECT_TRUE(waitUntil([&] { return cloud->queue(1)->xrayAnalystID == 7 && cloud->queue(2)->xrayInspectorID == 8; },
                        seconds(10)));

  // The English name matches although the answers carry the Thai one, and case does not matter.
  // Checks 11 and 12 both belong to that customer.
  EXPECT_THAT(accessions(find({"PatientName=SMITH*", "PatientID"})), ElementsAre("11", "12"));
  // A patient ID typed into the name key finds the patient too, again ignoring case.
  EXPECT_THAT(accessions(find({"PatientName=hn0002", "PatientID"})), ElementsAre("21"));
  EXPECT_THAT(accessions(find({"PatientName", "ScheduledProcedureStepSequence[0].Modality=CT"})), ElementsAre("12"));
  EXPECT_THAT(accessions(find({"PatientName", "ScheduledProcedureStepSequence[0].Modality=DX"})),
              ElementsAre("21", "11"));
  EXPECT_THAT(accessions(find({"PatientName", "ScheduledProcedureStepSequence[0].Modality=*"})),
              ElementsAre("21", "11", "12"));
  EXPECT_THAT(accessions(find({"AccessionNumber=12", "PatientName"})), ElementsAre("12"));

  const std::string date = "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=";
  struct DateCase {
    std::string query;
    size_t items;
  };
  // Covers a single day, ranges open at either end and closed ranges. Both ends belong to the
  // range: today to today still finds all 3 items, while a range ending yesterday or starting
  // tomorrow finds none.
  const std::vector<DateCase> dates = {
      {todayDA(), 3},
      {dayDA(-1), 0},
      {todayDA() + "-", 3},
      {dayDA(1) + "-", 0},
      {"-" + todayDA(), 3},
      {"-" + dayDA(-1), 0},
      {dayDA(-1) + "-" + dayDA(1), 3},
      {todayDA() + "-" + todayDA(), 3},
  };
  for (const auto& d : dates) {
    Answer a = find({"PatientName", date + d.query});
    EXPECT_EQ(a.run.rc, 0) << a.run.err;
    EXPECT_EQ(a.files.size(), d.items) << d.query;
  }
  // A lone asterisk and an empty date key restrict nothing, so all three items come back.
  EXPECT_EQ(find({"PatientName=*", "PatientID=*", date}).files.size(), 3u);

  // The uploaded check (13) stayed in the cloud's list but was never handed out; two findscu runs
  // within 30 s came from one cloud refresh.
  EXPECT_EQ(cloud->requests("/lab/search").size(), 3u);
  EXPECT_THAT(service_->stderrText(), HasSubstr("[XRAY] MODALITY1 asked the worklist: 3 item(s)"));
}

TEST_F(WorklistE2E, Tis620SendsThaiAsTis620Bytes) {
  ASSERT_NO_FATAL_FAILURE(start("tis-620"));
  // HN0001 has a DX (11) and a CT (12), so these two keys together leave exactly one answer.
  Answer a = find({"(0008,0005)=ISO_IR 166", "PatientName", "PatientID=HN0001",
                   "ScheduledProcedureStepSequence[0].Modality=DX"});
  ASSERT_EQ(a.files.size(), 1u) << a.run.err;
  EXPECT_EQ(value(a.files[0], "0008,0005"), "[ISO_IR 166]");
  std::string tis;
  // Builds the expected bytes one character at a time with the Windows-874 encoder. Thai letters
  // take one byte each there and three in UTF-8, so the two byte strings checked below cannot be
  // mistaken for each other.
  for (char32_t c : std::u32string(U"ใจดี^นายสมชาย")) {
    auto b = encodeWindows874Char(c);
    tis.push_back(b ? static_cast<char>(*b) : '^');
  }
  EXPECT_THAT(a.raw[0], HasSubstr(tis));
  EXPECT_THAT(a.raw[0], ::testing::Not(HasSubstr(kThaiName)));
}

TEST_F(WorklistE2E, AsciiUsesEnglishNameOrPatientIDAndNoCharacterSet) {
  ASSERT_NO_FATAL_FAILURE(start("ascii"));
  Answer a = find({"(0008,0005)", "PatientName", "ScheduledProcedureStepSequence[0].Modality=DX"});
  ASSERT_THAT(accessions(a), ElementsAre("21", "11")) << a.run.err;
  EXPECT_EQ(value(a.files[0], "0010,0010"), "[HN0002]");  // no English name
  EXPECT_EQ(value(a.files[1], "0010,0010"), "[Smith^John]");
  // The attribute may be present with no value, but a named character set fails the check, and so
  // does a missing attribute, which value() reports as "<absent>".
  for (const auto& f : a.files) EXPECT_THAT(value(f, "0008,0005"), ::testing::AnyOf("", "(no value available)")) << f;
}

TEST_F(WorklistE2E, CloudFailureWithNoListAnswersA700) {
  // Injected before the service starts, so that no earlier successful list exists which it could
  // answer from.
  cloud->injectFault(cloudstandin::Fault::http(500, "/lab/search").repeat(0));
  ASSERT_NO_FATAL_FAILURE(start("utf-8"));
  Answer a = find({"PatientName"});
  EXPECT_THAT(a.files, IsEmpty());
  // Both streams are searched, so the check does not depend on which one findscu logs to. The text
  // is DCMTK's name for status A700.
  EXPECT_THAT(a.run.out + a.run.err, HasSubstr("Final Find Response (Refused: OutOfResources)")) << a.run.out << a.run.err;
  EXPECT_TRUE(waitUntil([&] { return service_->stderrText().find("[XRAY] MODALITY1: C-FIND failed: <nil> ") !=
                                     std::string::npos; },
                        seconds(5)))
      << service_->stderrText();
}

}  // namespace
}  // namespace orva::test
