// ASTM link: the frame layer over bytes in memory (receive and send, every refusal path), records
// into results and queries, order records, the contention depth rule, and whole connections served
// through real loopback sockets against the analyser simulator.
#include "bridge/links/astm.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "astm-sim/sim.h"
#include "base/text.h"
#include "bridge/links/recording_host.h"
#include "support/wait.h"
#include "log_lines.h"

#if !defined(_WIN32)
#include "support/process.h"
#endif

namespace orva::bridge {
namespace {

using orva::bridge::testing::LogLines;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingHost;

// Each of these is below 0x80, so comparing them with a plain char gives the same answer whether
// char is signed or not.
constexpr char kSTX = 0x02, kETX = 0x03, kEOT = 0x04, kENQ = 0x05, kACK = 0x06, kNAK = 0x15, kETB = 0x17;

std::string bytes(std::initializer_list<char> cs) { return std::string(cs); }

// A frame as an analyser writes it, with the checksum given or computed.
std::string frame(char number, std::string_view text, char term = kETX, std::string sum = "") {
  // The checksum covers the frame number, the text and the terminator, but not the STX before them
  // or the CR LF after.
  std::string body = std::string(1, number) + std::string(text) + term;
  // A checksum passed in is written as it stands, which is how the tests make wrong ones and
  // lower-case ones.
  if (sum.empty()) {
    unsigned s = 0;
    // The cast keeps bytes from 0x80 up, such as Thai text, positive. A signed char would subtract
    // them from the sum.
    for (char c : body) s += static_cast<unsigned char>(c);
    // Two upper-case hex digits of the sum modulo 256. Frame 1 holding H|\^& and CR, ended by ETX,
    // adds up to 485, and 485 % 256 = 229, written E5.
    sum = fmt::format("{:02X}", s % 256);
  }
  return std::string(1, kSTX) + body + sum + "\r\n";
}

// One frame taken apart again. The text keeps its CR, and checksumOK is true when the two digits
// sent match a sum worked out afresh, in upper case.
struct SentFrame {
  char number;
  std::string text;
  char term;
  bool checksumOK;
};

// The frames in what the link wrote.
std::vector<SentFrame> framesIn(std::string_view out) {
  std::vector<SentFrame> frames;
  // Searching for STX skips the ENQ, ACK, NAK and EOT bytes that the link writes between frames.
  for (size_t i = 0; (i = out.find(kSTX, i)) != std::string_view::npos;) {
    size_t lf = out.find('\n', i);
    // With no text, LF stands 6 bytes after STX (number, terminator, two checksum digits, CR, LF),
    // so 7 means at least one byte of text. A shorter or unfinished frame ends the scan.
    if (lf == std::string_view::npos || lf - i < 7) break;
    std::string_view f = out.substr(i + 1, lf - i);  // number .. LF
    unsigned s = 0;
    // The last four bytes are the two checksum digits, CR and LF, so what is summed ends with the
    // terminator.
    for (char c : f.substr(0, f.size() - 4)) s += static_cast<unsigned char>(c);
    // Six bytes of f are not text: the number in front, then terminator, two digits, CR and LF.
    // For "L|1|N\r" f has 12 bytes: text at 1 to 6, terminator at 7, checksum at 8 and 9.
    frames.push_back({f[0], std::string(f.substr(1, f.size() - 6)), f[f.size() - 5],
                      fmt::format("{:02X}", s % 256) == f.substr(f.size() - 4, 2)});
    // The next search starts at this frame's LF, so a frame is not found twice.
    i = lf;
  }
  return frames;
}

// A time given in this computer's local time zone.
SysTime localTime(int y, int mo, int d, int h, int mi, int s) {
  // Zeroing the struct first leaves no field of it undefined for mktime.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out whether daylight saving time applies on that date. Zero
  // would assert that it does not and could shift the time by an hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// ---- Receiving -----------------------------------------------------------------------------------

TEST(AstmReceive, FramesAcceptedRefusedAndRestarted) {
  // Each input begins where the opening ENQ has already been dealt with, so the replies hold one
  // byte per frame, plus one ACK for an ENQ in mid-transfer. EOT gets no reply.
  struct Case {
    const char* name;
    std::string input;
    std::string text;     // collected text
    std::string replies;  // what the link answered
  };
  const std::string h = "H|\\^&\r";
  // Frame numbers need not run in order: 2 followed by 1 is joined. A number equal to the last one
  // accepted is acknowledged but its text dropped. ENQ clears both the text and that number, or
  // the second frame 1 in "ENQ starts over" would be taken for a repeat. The literals are split
  // after \x03 because E5 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"ETB and ETX frames joined, lower-case checksum", frame('2', "R|1|^^^GLU^Glucose|5.4", kETB, "09") +
                                                             frame('1', "H|\\^&\r", kETX, "e5") + bytes({kEOT}),
       "R|1|^^^GLU^Glucose|5.4H|\\^&\r", bytes({kACK, kACK})},
      {"repeated frame kept once", frame('1', h) + frame('1', h) + frame('2', "L|1|N\r") + bytes({kEOT}),
       h + "L|1|N\r", bytes({kACK, kACK, kACK})},
      {"bad checksum refused, then taken", frame('1', h, kETX, "E6") + frame('1', h) + bytes({kEOT}), h,
       bytes({kNAK, kACK})},
      {"ENQ starts over", frame('1', "P|1|OLD\r") + bytes({kENQ}) + frame('1', h) + bytes({kEOT}), h,
       bytes({kACK, kACK, kACK})},
      {"malformed frames refused",
       bytes({kSTX}) + "1\x03" "E5\n" +                          // too short
           bytes({kSTX}) + "1H|\\^&\r\x03" "E5X\n" +             // no CR before LF
           bytes({kSTX}) + "1H|\\^&\r\x02" "E5\r\n" +            // no ETX/ETB
           bytes({kSTX}) + "1H|\\^&\r\x03" "G5\r\n" +            // not hexadecimal
           bytes({kEOT}),
       "", bytes({kNAK, kNAK, kNAK, kNAK})},
      {"other bytes ignored", "xx\r\n" + bytes({kACK, kNAK}) + frame('3', h) + "junk" + bytes({kEOT}), h, bytes({kACK})},
      {"empty transfer", bytes({kEOT}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AstmMemoryPort port(c.input);
    auto got = astmReceive(port);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.text);
    // The replies matter as much as the text: a repeat that was dropped without an ACK would give
    // the same text, yet leave the analyser sending it again.
    EXPECT_EQ(port.written(), c.replies);
  }
}

// The checksum is written by hand here, so a mistake shared by frame() and the link could not hide
// itself.
TEST(AstmReceive, KnownChecksumIsAccepted) {
  // 0x31 + "H|\^&" + CR + ETX sums to 0x2E5.
  AstmMemoryPort port(std::string(1, kSTX) + "1H|\\^&\r\x03" "E5\r\n" + bytes({kEOT}));
  auto got = astmReceive(port);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "H|\\^&\r");
}

TEST(AstmReceive, EndOfStreamBeforeEotFails) {
  // The frame is complete and would be acknowledged, but with no EOT the transfer is unfinished,
  // so its text must not come back as a message.
  AstmMemoryPort port(frame('1', "H|\\^&\r"));
  auto got = astmReceive(port);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::eof));
}

TEST(AstmReceive, FourMebibyteLimit) {
  // The limit counts the text kept so far plus the whole frame (number through LF).
  const size_t overhead = 6;
  const std::string first(1000, 'A');
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The first frame leaves 1000 bytes of kept text. With extra 0 the second frame brings 1000 +
    // text + 6 exactly to the maximum and is accepted; with extra 1 it is one byte over. The 6 are
    // number, terminator, two digits, CR and LF; STX is not counted.
    std::string second(kASTMMaxMessage - first.size() - overhead + extra, 'B');
    AstmMemoryPort port(frame('1', first) + frame('2', second) + bytes({kEOT}));
    auto got = astmReceive(port);
    if (extra == 0) {
      ASSERT_TRUE(got);
      // The six bytes of framing counted against the limit are not part of the text, so the
      // largest text here is six bytes below it.
      EXPECT_EQ(got->size(), kASTMMaxMessage - overhead);
      EXPECT_EQ(port.written(), bytes({kACK, kACK}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "astm: message too large");
      EXPECT_EQ(port.written(), bytes({kACK}));  // nothing sent for the frame that overflowed
    }
  }
}

// ---- Sending -------------------------------------------------------------------------------------

TEST(AstmSend, LongRecordIsCutInto240ByteFrames) {
  std::string record(499, 'x');  // 500 bytes with its CR
  // One ACK for the ENQ and one for each of the three frames. The closing EOT expects no answer.
  AstmMemoryPort port(bytes({kACK, kACK, kACK, kACK}));
  ASSERT_TRUE(astmSend(port, {record}, "utf-8"));
  const std::string& out = port.written();
  EXPECT_EQ(out.front(), kENQ);
  EXPECT_EQ(out.back(), kEOT);
  auto frames = framesIn(out);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].text.size(), 240u);
  EXPECT_EQ(frames[1].text.size(), 240u);
  // 500 = 240 + 240 + 20. The CR counts as text and travels in the last frame.
  EXPECT_EQ(frames[2].text.size(), 20u);
  // ETB marks a frame whose record goes on in the next one; ETX marks the frame that ends the
  // record.
  EXPECT_EQ(frames[0].term, kETB);
  EXPECT_EQ(frames[1].term, kETB);
  EXPECT_EQ(frames[2].term, kETX);
  EXPECT_EQ(frames[0].text + frames[1].text + frames[2].text, record + "\r");
  for (const auto& f : frames) EXPECT_TRUE(f.checksumOK);
}

TEST(AstmSend, FrameNumbersRunModuloEightAcrossRecords) {
  std::vector<std::string> records;
  for (int i = 0; i < 9; ++i) records.push_back(fmt::format("C|{}", i));
  // Ten ACKs: one for the ENQ and one for each of nine frames, as each short record takes a frame
  // of its own.
  AstmMemoryPort port(std::string(10, kACK));
  ASSERT_TRUE(astmSend(port, records, ""));
  std::string numbers;
  for (const auto& f : framesIn(port.written())) numbers += f.number;
  // Numbering starts at 1 and goes from 7 to 0, so records eight and nine travel as 0 and 1. The
  // count runs on across records and does not begin again at each.
  EXPECT_EQ(numbers, "123456701");
  EXPECT_EQ(framesIn(port.written())[8].text, "C|8\r");
}

TEST(AstmSend, EncodesRecordsForTheDevice) {
  AstmMemoryPort port(bytes({kACK, kACK}));
  // The Thai letter is three bytes in UTF-8 and the single byte A1 in TIS-620. The frame is built
  // from the encoded bytes, so its checksum has to cover those.
  ASSERT_TRUE(astmSend(port, {"P|1||ก"}, "tis-620"));
  auto frames = framesIn(port.written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "P|1||\xA1\r");
}

TEST(AstmSend, RefusalsAndFailures) {
  const std::string one = frame('1', "L|1|N\r");
  struct Case {
    const char* name;
    std::string replies;
    std::string error;      // "" = success
    std::string written;    // what the link sent
  };
  // A bid is tried three times, and a byte that is neither ACK nor ENQ, like the x here, counts as
  // a refusal. A frame is sent at most six times. Failures after the ENQ was accepted still end
  // with EOT, which frees the line; failures before that send none, as the line was never won.
  const Case cases[] = {
      {"NAK for a frame: sent again", bytes({kACK, kNAK, kACK}), "", bytes({kENQ}) + one + one + bytes({kEOT})},
      {"ENQ refused twice, then accepted", bytes({kNAK, 'x', kACK, kACK}), "",
       bytes({kENQ, kENQ, kENQ}) + one + bytes({kEOT})},
      {"ENQ refused three times", bytes({kNAK, kNAK, kNAK}), "astm: device busy (NAK)", bytes({kENQ, kENQ, kENQ})},
      {"ENQ answered with ENQ", bytes({kENQ}), "astm: line contention", bytes({kENQ})},
      {"no answer to ENQ", "", "astm: no answer to ENQ: EOF", bytes({kENQ})},
      {"six NAKs for a frame", bytes({kACK, kNAK, kNAK, kNAK, kNAK, kNAK, kNAK}), "astm: frame rejected (NAK)",
       bytes({kENQ}) + one + one + one + one + one + one + bytes({kEOT})},
      {"EOT instead of ACK", bytes({kACK, kEOT}), "astm: device aborted transfer", bytes({kENQ}) + one + bytes({kEOT})},
      {"no ACK for a frame", bytes({kACK}), "astm: no ACK for frame: EOF", bytes({kENQ}) + one + bytes({kEOT})},
  };
  AstmTimeouts fast;
  // Refused bids are followed by this pause, so a short one keeps the table quick.
  fast.busyWait = 1ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AstmMemoryPort port(c.replies);
    // The same single record is sent in each case; only the bytes the device answers with differ.
    auto s = astmSend(port, {"L|1|N"}, "utf-8", fast);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    EXPECT_EQ(port.written(), c.written);
  }
  AstmMemoryPort contended(bytes({kENQ}));
  auto s = astmSend(contended, {"L|1|N"}, "", fast);
  ASSERT_FALSE(s);
  // Contention has an error kind of its own, so a caller can tell it from other failures and give
  // way without comparing message text.
  EXPECT_TRUE(s.error().is(ErrorKind::line_contention));
}

TEST(AstmSend, BusyLineWaitsBetweenBids) {
  AstmTimeouts t;
  t.busyWait = 40ms;
  AstmMemoryPort port(bytes({kNAK, kNAK, kNAK}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(astmSend(port, {"L|1|N"}, "", t));
  // Three refusals of 40 ms each make 120 ms, so the pause also follows the last refusal, before
  // the error is returned.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

// ---- Records -------------------------------------------------------------------------------------

TEST(AstmParse, DelimitersFromTheHeader) {
  // The four delimiters are read from the characters after H: field, repeat, component and escape.
  // They also stay in the record as its second field.
  auto m = astmParse("H|\\^&|||A\rP|1||PID1\r");
  EXPECT_EQ(m.delims, AstmDelims{});
  EXPECT_THAT(m.records, ElementsAre(ElementsAre("H", "\\^&", "", "", "A"), ElementsAre("P", "1", "", "PID1")));

  // Records end at CR, LF or both, are trimmed, and are dropped when blank, so three remain. Once
  // the header has named ! as the field delimiter, L|1 is a single field.
  m = astmParse(" H!@#$!!!X \r\n\r\nR!1!###GLU#Glucose!5.4\n\r   \rL|1\r");
  EXPECT_EQ(m.delims, (AstmDelims{"!", "@", "#", "$"}));
  ASSERT_EQ(m.records.size(), 3u);
  EXPECT_THAT(m.records[1], ElementsAre("R", "1", "###GLU#Glucose", "5.4"));
  EXPECT_THAT(m.records[2], ElementsAre("L|1"));
  EXPECT_EQ(m.delims.testCode(m.records[1][2]), (std::pair<std::string, std::string>("GLU", "Glucose")));

  // A short H record keeps the delimiters in force.
  EXPECT_EQ(astmParse("H!@#\rP!1").records[1], (AstmRecord{"P!1"}));
}

TEST(AstmParse, ComponentsAndTestCodes) {
  AstmDelims d;
  // Components are counted from 1 and trimmed. One past the end gives an empty string, not an
  // error.
  EXPECT_EQ(d.comp(2, "a^ b ^c"), "b");
  EXPECT_EQ(d.comp(4, "a^b^c"), "");
  EXPECT_EQ(d.comp(1, ""), "");
  struct Case {
    std::string field, code, name;
  };
  // The code is the fourth component of the first repeat and the name is the fifth. If the fourth
  // is empty, the first component with text is the code and the name stays empty: "^ ^ 123 ^^Name"
  // gives 123 and no name. Later repeats are not looked at, so an empty first repeat gives no code
  // even when the second has one.
  const Case cases[] = {
      {"^^^GLU^Glucose", "GLU", "Glucose"},
      {"GLU", "GLU", ""},
      {"^^^ GLU ^ Glucose ^x", "GLU", "Glucose"},
      {"^^^GLU^Glucose\\^^^CHOL^Cholesterol", "GLU", "Glucose"},
      {"^ ^ 123 ^^Name", "123", ""},
      {"^  ^", "", ""},
      {"\\^^^GLU", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(d.testCode(c.field), std::make_pair(c.code, c.name));
  }
}

TEST(AstmExtract, ResultsFollowTheirPatientAndOrder) {
  // 254 bytes plus a three-byte letter. A cut at exactly 255 would leave one byte of that letter
  // and break the UTF-8, so the value ends at 254.
  std::string longValue = std::string(254, '1') + "ก";  // the cut at 255 falls inside ก
  // Two limits of 64 bytes in one field: the operator's cut would fall inside the Thai letter and
  // backs up to 63, while the verifier, plain ASCII, is cut from 70 to 64.
  std::string longOperator = std::string(63, 'o') + "ข^" + std::string(70, 'v');
  // The patient id is the fourth field of P, or the third when there is no fourth. The barcode is
  // the first component of O's third field, or of its fourth when the third is empty, so TUBE9
  // wins over INST8. R records 4 and 5 have no test code in their first repeat and give no result.
  std::string text = "H|\\^&\r"
                     "P|1|PRACTICE1|LAB1\r"
                     "R|1|^^^NA^Sodium| 140 ^x|mmol/L| 135 - 145 |N||F||OP^VER||20261215140301\r"
                     "O|1||INST7^2\r"
                     "R|2|^^^K|4.1\r"
                     "C|1|I|comment\r"
                     "P|2|PRACTICE2\r"
                     "R|3|^^^CL^Chloride|" +
                     longValue + "|||||||" + longOperator +
                     "\r"
                     "O|1|TUBE9^A|INST8\r"
                     "R|4|^^^^|1\r"
                     "R|5|\\^^^HB|1\r"
                     "R|6|HB|13.5|g/dL\r"
                     "L|1|N\r";
  auto m = astmParse(text);
  auto got = astmExtract(m.delims, m.records);
  EXPECT_TRUE(got.queries.empty());

  LabResult na;
  na.barcode = "LAB1";  // no O record yet: the patient id
  na.patientID = "LAB1";
  na.testCode = "NA";
  na.testName = "Sodium";
  na.value = "140";
  na.unit = "mmol/L";
  // The range keeps its outer spaces, unlike the value, which is reduced to its trimmed first
  // component: " 140 ^x" gives 140.
  na.refRange = " 135 - 145 ";
  na.flag = "N";
  na.status = "F";
  na.operatorName = "OP";
  na.verifier = "VER";
  na.observedAt = "20261215140301";
  LabResult k;
  k.barcode = "INST7";
  k.patientID = "LAB1";
  k.testCode = "K";
  k.value = "4.1";
  LabResult cl;
  cl.barcode = "INST7";  // a new P record leaves the O record in force
  cl.patientID = "PRACTICE2";
  cl.testCode = "CL";
  cl.testName = "Chloride";
  cl.value = std::string(254, '1');
  cl.operatorName = std::string(63, 'o');
  cl.verifier = std::string(64, 'v');
  LabResult hb;
  hb.barcode = "TUBE9";
  hb.patientID = "PRACTICE2";
  hb.testCode = "HB";
  hb.value = "13.5";
  hb.unit = "g/dL";
  // The order counts: results come out in the order of their R records, four out of six.
  EXPECT_THAT(got.results, ElementsAre(na, k, cl, hb));
}

TEST(AstmExtract, HostQueries) {
  struct Case {
    std::string q;
    std::vector<std::string> barcodes;
  };
  // Each repeat of the third field gives its second component, or its first when the second is
  // empty: "S3^" gives S3 and "^ S4 ^x" gives S4. Empty repeats are skipped, as is ALL in upper or
  // lower case. A Q record without a third field asks for nothing.
  const Case cases[] = {
      {"Q|1|^S1\\^S2||^^^ALL", {"S1", "S2"}},
      {"Q|1|ALL", {}},
      {"Q|1|^all", {}},
      {"Q|1|S3^\\^ S4 ^x\\^\\", {"S3", "S4"}},
      {"Q|1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto m = astmParse("H|\\^&\r" + c.q + "\rL|1|N\r");
    EXPECT_EQ(astmExtract(m.delims, m.records).queries, c.barcodes);
  }
  // Field 3 is split at the repeat delimiter the header declared.
  auto m = astmParse("H|@^&\rQ|1|^A@^B\r");
  EXPECT_THAT(astmExtract(m.delims, m.records).queries, ElementsAre("A", "B"));
}

Order sampleOrder(std::string barcode, std::string hn) {
  Order o;
  // The id must be built before the next line moves the barcode away.
  o.id = "Q-" + barcode;
  o.barcode = std::move(barcode);
  // The name holds a field delimiter and a component delimiter, and one test code below holds the
  // escape character. Sent as they are, they would split or alter the record.
  o.patient = {std::move(hn), "สมชาย|ใจดี^x", "19800101", ""};
  o.tests = {{"GLU", "Glucose"}, {"CH&OL", "Cholesterol"}};
  o.orderedAt.at = localTime(2026, 12, 15, 8, 30, 0);
  return o;
}

TEST(AstmOrderRecords, ExactRecords) {
  SysTime now = localTime(2026, 12, 15, 14, 3, 7);
  // A CR inside a barcode would end the O record early. It becomes a space, so the tube is sent as
  // "S2 ".
  Order second = sampleOrder("S2\r", "HN2");
  second.patient.sex = "F";
  // Without an order time of its own, the order is sent with the time passed as now.
  second.orderedAt = {};
  second.tests.resize(1);
  EXPECT_THAT(astmOrderRecords({sampleOrder("S1", "HN1"), second}, "Q", now),
              ElementsAre("H|\\^&|||ORVA|||||||P|1|20261215140307",
                          "P|1||HN1||สมชาย ใจดี x||19800101|U",
                          "O|1|S1||^^^GLU\\^^^CH OL|R|20261215083000|||||A||||||||||||||Q",
                          "P|2||HN2||สมชาย ใจดี x||19800101|F",
                          "O|1|S2 ||^^^GLU|R|20261215140307|||||A||||||||||||||Q", "L|1|N"));
  EXPECT_THAT(astmOrderRecords({}, "Q", now), ElementsAre("H|\\^&|||ORVA|||||||P|1|20261215140307", "L|1|I"));
  // Each delimiter, CR and LF turns into one space, so the text keeps its length and neighbouring
  // words do not run together.
  EXPECT_EQ(astmClean("a|b\\c^d&e\rf\ng"), "a b c d e f g");
}

// ---- One inbound transfer ------------------------------------------------------------------------


Device astmDevice() {
  Device d;
  d.id = "XS-1000";
  d.protocol = "astm";
  d.mode = "listen";
  d.encoding = "utf-8";
  return d;
}

// Builds the frames and the EOT but no opening ENQ, since astmHandleIncoming takes over after that
// has been answered. The caller gives records without their CR.
std::string transferOf(const std::vector<std::string>& records) {
  std::string out;
  int n = 1;
  // The remainder is taken before '0' is added, so the digits run 1 to 7, then 0, then 1 again.
  for (const auto& r : records) out += frame(static_cast<char>('0' + n++ % 8), r + "\r");
  return out + bytes({kEOT});
}

TEST(AstmHandleIncoming, QueryAnswerGivesWayAtMostThreeTimes) {
  const std::string query = transferOf({"H|\\^&", "Q|1|^S1", "L|1|N"});
  const std::string contention = query + bytes({kENQ});  // the analyser bids against our answer
  AstmTimeouts fast;
  fast.busyWait = 1ms;
  // Both sides of the depth limit: with three counter-bids the host yields each time and its
  // fourth answer gets through; with four, the last one is met at depth 3 and ends the exchange.
  for (int bids : {3, 4}) {
    SCOPED_TRACE(bids);
    RecordingHost host;
    LogLines log;
    std::string input;
    for (int i = 0; i < bids; ++i) input += contention;
    // After the fourth query the analyser accepts: one ACK for the ENQ, then one each for the
    // header and the L record.
    if (bids == 3) input += query + bytes({kACK, kACK, kACK});  // the fourth answer goes through
    AstmMemoryPort port(input);
    // The result says whether the line may go on being served; false means it has to be dropped.
    bool goOn = astmHandleIncoming(port, host, log.fn(), 0, astmDevice(), fast);
    EXPECT_EQ(host.queries().size(), 4u);  // the query is received at depths 0 to 3
    const std::string& out = port.written();
    const std::string giveWay = bytes({kACK, kACK, kACK, kENQ, kACK});  // query acknowledged, bid, yield
    if (bids == 3) {
      EXPECT_TRUE(goOn);
      EXPECT_TRUE(log.lines().empty());
      // What comes before the first frame shows three bids abandoned before any record was sent.
      EXPECT_EQ(out.substr(0, out.find(kSTX)), giveWay + giveWay + giveWay + bytes({kACK, kACK, kACK, kENQ}));
      auto frames = framesIn(out);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames.back().text, "L|1|I\r");
    } else {
      EXPECT_FALSE(goOn);
      // The output ends with the fourth ENQ: the analyser's last counter-bid gets no ACK, so it is
      // not invited to send.
      EXPECT_EQ(out, giveWay + giveWay + giveWay + bytes({kACK, kACK, kACK, kENQ}));
      EXPECT_THAT(log.lines(), ElementsAre("[BRIDGE] XS-1000: astm reply to query: astm: line contention"));
    }
  }
}

// Refuses the next batches it is given, then stores them as RecordingHost does.
class FlakyHost : public RecordingHost {
 public:
  void refuseNext(int n) { refusals_ = n; }
  Status onResults(const ResultBatch& batch) override {
    // A refused batch returns before reaching RecordingHost, so batches() holds only what was
    // stored. Testing and then lowering the counter are two steps, which holds as long as one
    // thread at a time delivers results.
    if (refusals_.load() > 0) {
      --refusals_;
      return fail("write pending/x.json: no space left on device");
    }
    return RecordingHost::onResults(batch);
  }

 private:
  // Atomic because the test sets it on one thread while the link may read it on another.
  std::atomic<int> refusals_{0};
};

TEST(AstmHandleIncoming, TerminatorFrameIsAcknowledgedOnlyOnceStored) {
  // H, P, O, R as frames 1-4; the L record in frame 5 completes the message.
  const std::vector<std::string> records = {"H|\\^&", "P|1||HN1", "O|1|TUBE1", "R|1|^^^GLU|5.4", "L|1|N"};
  std::string head;
  for (int i = 0; i < 4; ++i) head += frame(static_cast<char>('1' + i), records[i] + "\r");
  const std::string last = frame('5', "L|1|N\r");
  const std::string fourAcks = bytes({kACK, kACK, kACK, kACK});
  struct Case {
    const char* name;
    int refusals;
    std::string input;    // after the first four frames
    std::string replies;  // after the first four ACKs
    bool goOn;
    size_t batches;
    size_t failureLines;  // "store results FAILED" lines
  };
  // A refused batch turns the answer to the L frame into NAK, so the analyser's own resend is what
  // offers the results again. Once stored, a repeated L frame or a whole restarted transfer is
  // acknowledged without storing. Six refusals reach the point where the analyser sends EOT, and
  // the call returns false.
  const Case cases[] = {
      {"stored at the first offer", 0, last + bytes({kEOT}), bytes({kACK}), true, 1, 0},
      {"refused once: NAK, and the repeat is stored", 1, last + last + bytes({kEOT}), bytes({kNAK, kACK}), true, 1, 1},
      {"ACK lost after storing: the repeat is not stored again", 0, last + last + bytes({kEOT}), bytes({kACK, kACK}),
       true, 1, 0},
      {"ENQ to start over after the message was stored: not stored twice", 0,
       last + bytes({kENQ}) + head + last + bytes({kEOT}), bytes({kACK, kACK}) + fourAcks + bytes({kACK}), true, 1, 0},
      {"refused until the analyser gives up: nothing stored, line dropped", 6,
       last + last + last + last + last + last + bytes({kEOT}), bytes({kNAK, kNAK, kNAK, kNAK, kNAK, kNAK}), false, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyHost host;
    host.refuseNext(c.refusals);
    LogLines log;
    AstmMemoryPort port(head + c.input);
    EXPECT_EQ(astmHandleIncoming(port, host, log.fn(), 0, astmDevice()), c.goOn);
    EXPECT_EQ(port.written(), fourAcks + c.replies);
    auto batches = host.batches();
    ASSERT_EQ(batches.size(), c.batches);
    if (c.batches == 1) {
      // The raw text is the whole message with the CR of each record, including the L record that
      // arrived in the frame being decided on.
      EXPECT_EQ(batches[0].raw, joinWith(records, "\r") + "\r");
      ASSERT_EQ(batches[0].results.size(), 1u);
      EXPECT_EQ(batches[0].results[0].barcode, "TUBE1");
    }
    // Each refusal logs one line that carries the host's reason, so the failed attempts can be
    // counted in the log.
    EXPECT_EQ(log.count("store results FAILED"), c.failureLines);
    EXPECT_EQ(log.count("no space left on device"), c.failureLines);
  }
}

TEST(AstmHandleIncoming, QueriesOfAStoredMessageAreStillAnswered) {
  // Results and a query in one message: stored before the L frame's ACK, answered after the EOT.
  FlakyHost host;
  host.refuseNext(1);
  LogLines log;
  const std::string l = frame('4', "L|1|N\r");
  // The L frame comes twice because the first is refused. The three ACKs at the end are for the
  // host's answer: its ENQ and its two frames.
  AstmMemoryPort port(frame('1', "H|\\^&\r") + frame('2', "R|1|^^^GLU|5.4\r") + frame('3', "Q|1|^S1\r") + l + l +
                      bytes({kEOT}) + bytes({kACK, kACK, kACK}));
  EXPECT_TRUE(astmHandleIncoming(port, host, log.fn(), 0, astmDevice()));
  EXPECT_EQ(host.batches().size(), 1u);
  EXPECT_THAT(host.queries(), ElementsAre("XS-1000|S1"));
  const std::string& out = port.written();
  // The NAK is followed by an ACK for the repeat, and the ENQ comes only after that: the answer
  // waits until the results are stored and the analyser has ended its transfer.
  EXPECT_EQ(out.substr(0, 6), bytes({kACK, kACK, kACK, kNAK, kACK, kENQ}));
  auto frames = framesIn(out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.back().text, "L|1|I\r");
}

TEST(AstmHandleIncoming, QueryRecordsAreFoundWhereverTheRecordsSplitThem) {
  // A transfer is read again for queries only when one of its records is a Q record, as astmParse
  // splits them: after spaces it still is one; a Q inside a field is not.
  struct Case {
    std::vector<std::string> records;
    std::vector<std::string> queries;
  } cases[] = {
      {{"H|\\^&", "Q|1|^S1", "L|1|N"}, {"XS-1000|S1"}},
      {{"H|\\^&", "  Q|1|^S2", "L|1|N"}, {"XS-1000|S2"}},
      {{"H|\\^&", "C|1|I|Q|1|^S3", "L|1|N"}, {}},
      {{"Q|1|^S4"}, {"XS-1000|S4"}},
  };
  for (const Case& c : cases) {
    // The second record names the case. The remainder picks index 0 when there is a single record,
    // where index 1 would be out of range.
    SCOPED_TRACE(c.records[1 % c.records.size()]);
    RecordingHost host;
    LogLines log;
    // Without a query, the three trailing ACKs are simply left unread.
    AstmMemoryPort port(transferOf(c.records) + bytes({kACK, kACK, kACK}));
    EXPECT_TRUE(astmHandleIncoming(port, host, log.fn(), 0, astmDevice()));
    EXPECT_EQ(host.queries(), c.queries);
    EXPECT_EQ(framesIn(port.written()).size(), c.queries.empty() ? 0u : 2u);  // the answer: H, L
  }
}

TEST(AstmHandleIncoming, TransferWithoutResultsOrQueriesIsJustReceived) {
  RecordingHost host;
  LogLines log;
  AstmMemoryPort port(transferOf({"H|\\^&", "C|1|I|hello", "L|1|N"}));
  EXPECT_TRUE(astmHandleIncoming(port, host, log.fn(), 0, astmDevice()));
  EXPECT_TRUE(host.batches().empty());
  // Three ACKs and no ENQ: the host does not bid for the line when it has nothing to answer.
  EXPECT_EQ(port.written(), bytes({kACK, kACK, kACK}));
}

// ---- Whole connections over loopback ---------------------------------------------------------------

// serveASTM on one accepted loopback connection, and the simulator on the other end.
class AstmLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fast_.step = 3s;
    fast_.reply = 3s;
    fast_.busyWait = 20ms;
  }

  void TearDown() override {
    // Closing comes first, as it makes the serving loop return; joining an idle loop would
    // otherwise wait for as long as the line is open. The check covers a connect() that threw
    // before there was a connection.
    if (conn_) conn_->close();
    // Destroying a std::thread that is still joinable ends the whole program, so it is joined here
    // on failed tests too.
    if (server_.joinable()) server_.join();
  }

  void stopDuringBusyPause(std::string_view refusal);

  // Sets up both ends on one thread and then starts the loop. A null queue means a link with no
  // orders to push. Failures throw, because a gtest ASSERT cannot be used in a function that
  // returns a value.
  astmsim::Analyser connect(OrderQueue* queue) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto l = net::TcpListener::listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().message());
    // Connecting before accept() works on a single thread because the system completes the
    // handshake for a listening socket and queues the connection.
    auto sim = astmsim::Analyser::connect(fmt::format("127.0.0.1:{}", l->port()));
    if (!sim) throw std::runtime_error(sim.error().message());
    auto c = l->accept();
    if (!c) throw std::runtime_error(c.error().message());
    // The fixture keeps the connection, so TearDown and the tests can close it from outside while
    // the loop is using it.
    conn_ = std::make_unique<net::TcpConn>(std::move(*c));
    server_ = std::thread([this, queue] {
      serveASTM(*conn_, host_, log_.fn(), queue, device_, fast_);
      conn_->close();  // as the transport does once the protocol loop returns
      // Set last, so a test that sees it true knows that the loop has returned and the connection
      // is closed.
      ended_ = true;
    });
    return std::move(*sim);
  }

  FlakyHost host_;
  LogLines log_;
  Device device_ = astmDevice();
  AstmTimeouts fast_;
  std::unique_ptr<net::TcpConn> conn_;
  std::thread server_;
  std::atomic<bool> ended_{false};
};

// Together these cover a non-ASCII value, a range that is no interval and an empty flag, all of
// which must arrive unchanged.
const std::vector<astmsim::TestValue> kTests = {
    {"GLU", "Glucose", "5.4", "mmol/L", "3.9-6.1", "N"},
    {"CHOL", "Cholesterol", "7.20", "mmol/L", "<5.2", "H"},
    {"HBA1C", "HbA1c", "ปกติ", "%", "4-6", ""},
};

// What the link should make of a resultMessage for HN004211 and 6912345001. The status, time,
// operator and verifier are not passed by the tests, so they have to agree with what the simulator
// writes.
std::vector<LabResult> expectedResults() {
  std::vector<LabResult> rs;
  for (const auto& t : kTests) {
    LabResult r;
    r.barcode = "6912345001";
    r.patientID = "HN004211";
    r.testCode = t.code;
    r.testName = t.name;
    r.value = t.value;
    r.unit = t.unit;
    r.refRange = t.range;
    r.flag = t.flag;
    r.status = "F";
    r.observedAt = "20261215140301";
    r.operatorName = "OPER1";
    r.verifier = "VERIF1";
    rs.push_back(r);
  }
  return rs;
}

TEST_F(AstmLink, FaultyTransferIsStoredOnceWithEveryMember) {
  auto sim = connect(nullptr);
  auto records = astmsim::resultMessage("HN004211", "6912345001", kTests);
  astmsim::SendOptions opt;
  opt.frameText = 40;   // records continue in ETB frames
  opt.corruptFrame = 2;  // NAKed, then sent again
  opt.repeatFrame = 3;   // sent twice
  opt.restartAfter = 5;  // ENQ, then the whole transfer again
  auto before = std::chrono::system_clock::now();
  auto rep = sim.send(records, opt);
  ASSERT_TRUE(rep) << rep.error().message();
  // The corrupted frame is the one fault answered with NAK; the repeated frame and the restart are
  // acknowledged like any others.
  EXPECT_EQ(rep->naks, 1);
  ASSERT_TRUE(test::waitUntil([&] { return !host_.batches().empty(); }, 3s));
  auto after = std::chrono::system_clock::now();

  auto batches = host_.batches();
  // The transfer went over the line more than once in part, so a second batch here would mean the
  // restart was stored again.
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  EXPECT_EQ(b.deviceID, "XS-1000");
  EXPECT_EQ(b.protocol, "astm");
  EXPECT_EQ(b.raw, joinWith(records, "\r") + "\r");
  // The time of receipt is the host's own, so it must fall between the two readings taken around
  // the transfer.
  EXPECT_GE(b.receivedAt.at, before);
  EXPECT_LE(b.receivedAt.at, after);
  EXPECT_EQ(b.results, expectedResults());

  // The connection is still served: a second transfer is stored too.
  ASSERT_TRUE(sim.send(records));
  EXPECT_TRUE(test::waitUntil([&] { return host_.batches().size() == 2; }, 3s));
  sim.conn().close();
  // The log is read after the loop has ended; sooner, a line still to be written could be missed.
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 3s));
  EXPECT_TRUE(log_.lines().empty());  // end of stream ends the loop silently
}

TEST_F(AstmLink, HostQueryIsAnsweredFromTheHostsOrders) {
  auto sim = connect(nullptr);
  host_.setOrders("S1", {sampleOrder("S1", "HN1")});
  host_.setOrders("S2", {sampleOrder("S2", "HN2")});

  // One query for two tubes brings a single answer: the P records are numbered across both orders,
  // and H and L appear once.
  auto answer = sim.query({"S1", "S2"}, 3s);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->records.size(), 6u);
  // std::regex: GoogleTest's own regex on Windows has no bracket or count expressions.
  EXPECT_TRUE(std::regex_match(answer->records[0], std::regex(R"(H\|\\\^&\|\|\|ORVA\|\|\|\|\|\|\|P\|1\|[0-9]{14})")))
      << answer->records[0];
  EXPECT_THAT(std::vector<std::string>(answer->records.begin() + 1, answer->records.end()),
              ElementsAre("P|1||HN1||สมชาย ใจดี x||19800101|U",
                          "O|1|S1||^^^GLU\\^^^CH OL|R|20261215083000|||||A||||||||||||||Q",
                          "P|2||HN2||สมชาย ใจดี x||19800101|U",
                          "O|1|S2||^^^GLU\\^^^CH OL|R|20261215083000|||||A||||||||||||||Q", "L|1|N"));
  EXPECT_THAT(host_.queries(), ElementsAre("XS-1000|S1", "XS-1000|S2"));

  // Tubes without orders: the header and "no information".
  answer = sim.query({"S7", "S8"}, 3s);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->records.size(), 2u);
  EXPECT_EQ(answer->records[1], "L|1|I");

  // ALL asks for nothing, so no answer comes: had the host bid for the line, this transfer's ENQ
  // would meet the host's ENQ.
  ASSERT_TRUE(sim.send(astmsim::queryMessage({"ALL"})));
  ASSERT_TRUE(sim.send(astmsim::resultMessage("HN004211", "6912345001", kTests)));
  EXPECT_TRUE(test::waitUntil([&] { return host_.batches().size() == 1; }, 3s));
  // Two lookups for S1 and S2 and two for S7 and S8. ALL added none.
  EXPECT_EQ(host_.queries().size(), 4u);
}

TEST_F(AstmLink, QueuedOrderIsPushedOnTheIdleConnection) {
  auto queue = host_.outbox(device_.id);
  auto sim = connect(queue.get());
  // Let the connection go idle first (the serving task is polling the queue).
  ASSERT_TRUE(sim.send(astmsim::resultMessage("HN004211", "6912345001", kTests)));
  ASSERT_TRUE(test::waitUntil([&] { return host_.batches().size() == 1; }, 3s));

  OutReq req;
  Order order = sampleOrder("S9", "HN9");
  req.order = order;
  std::chrono::steady_clock::time_point handedOver;
  // Handing over an order waits until the link takes it, and this thread is needed to answer as
  // the analyser, so the request runs on its own thread.
  std::thread requester([&] {
    bool taken = queue->send(req, std::chrono::steady_clock::now() + 2s);
    handedOver = std::chrono::steady_clock::now();
    EXPECT_TRUE(taken);
  });
  auto start = std::chrono::steady_clock::now();
  auto got = sim.receive(3s);
  auto arrived = std::chrono::steady_clock::now();
  // The join must come before handedOver is read: it makes the other thread's write visible and
  // rules out a data race.
  requester.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(handedOver - start, 1000ms) << "the order waited in the queue";
  EXPECT_LT(arrived - start, 1000ms);
  ASSERT_EQ(got->records.size(), 4u);
  // The last field is O for an order the host pushes by itself, where the answer to a query has Q.
  EXPECT_EQ(got->records[2], "O|1|S9||^^^GLU\\^^^CH OL|R|20261215083000|||||A||||||||||||||O");
  EXPECT_EQ(got->records[3], "L|1|N");
  // Two separate signals: send() returning true means that the link took the order, while done
  // reports how the delivery ended.
  auto outcome = req.done->recv(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(outcome);
  // The outer value is empty if nothing came in time. The inner one holds an error, so an empty
  // inner value means delivered. The message is evaluated only when the check fails.
  EXPECT_FALSE(*outcome) << (*outcome)->message();
}

TEST_F(AstmLink, LineContentionDuringAPushTakesTheAnalysersTransferFirst) {
  auto queue = host_.outbox(device_.id);
  auto sim = connect(queue.get());
  OutReq req;
  req.order = sampleOrder("S9", "HN9");
  std::thread requester([&] { EXPECT_TRUE(queue->send(req, std::chrono::steady_clock::now() + 3s)); });
  // The simulator meets the host's ENQ with its own and then sends its results, so the host has to
  // receive them before it can offer the order again.
  auto rep = sim.contend(astmsim::resultMessage("HN004211", "6912345001", kTests), 3s);
  ASSERT_TRUE(rep) << rep.error().message();
  auto got = sim.receive(3s);  // the order, offered again
  requester.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->records.back(), "L|1|N");
  EXPECT_EQ(got->records[2], "O|1|S9||^^^GLU\\^^^CH OL|R|20261215083000|||||A||||||||||||||O");
  // No waiting is needed: the results were stored before their last frame was acknowledged, and
  // the order arrived after that.
  ASSERT_EQ(host_.batches().size(), 1u);
  EXPECT_EQ(host_.batches()[0].results, expectedResults());
  auto outcome = req.done->recv(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
}

TEST_F(AstmLink, ContentionFollowedByAFailedTransferReachesTheRequester) {
  auto queue = host_.outbox(device_.id);
  auto sim = connect(queue.get());
  OutReq req;
  req.order = sampleOrder("S9", "HN9");
  std::thread requester([&] { EXPECT_TRUE(queue->send(req, std::chrono::steady_clock::now() + 3s)); });
  // The simulator's raw connection is used here because the exchange must break off in the middle,
  // after the host has yielded.
  net::TcpConn& c = sim.conn();
  c.setReadDeadline(net::Clock::now() + 3s);
  auto b = c.readByte();
  requester.join();
  ASSERT_TRUE(b);
  ASSERT_EQ(*b, kENQ);
  ASSERT_TRUE(c.writeAll(bytes({kENQ})));
  b = c.readByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kACK);  // the host gives way ...
  c.close();           // ... and the analyser never sends
  auto outcome = req.done->recv(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  // The requester learns why its order was not sent. The failed receive that followed is a
  // separate event and goes to the log.
  EXPECT_TRUE((*outcome)->is(ErrorKind::line_contention));
  EXPECT_EQ((*outcome)->message(), "astm: line contention");
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 3s));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("[BRIDGE] XS-1000: astm receive: ")));
}

TEST_F(AstmLink, UnansweredPushFailsAndDropsTheConnection) {
  // Shortened before connect(), so that the wait for an answer to the ENQ runs out quickly.
  fast_.reply = 200ms;
  auto queue = host_.outbox(device_.id);
  auto sim = connect(queue.get());
  OutReq req;
  req.order = sampleOrder("S9", "HN9");
  ASSERT_TRUE(queue->send(req, std::chrono::steady_clock::now() + 3s));
  auto outcome = req.done->recv(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_THAT((*outcome)->message(), HasSubstr("astm: no answer to ENQ: "));
  // The added text in front leaves the error's kind intact, so a caller can still recognise a
  // timeout.
  EXPECT_TRUE((*outcome)->is(ErrorKind::timeout));
  auto seen = sim.readUntilClosed(3s);
  ASSERT_TRUE(seen) << seen.error().message();
  // One ENQ and then the close: silence is not treated like a refusal, so there is no second bid,
  // and no EOT for a line that was never won.
  EXPECT_EQ(*seen, bytes({kENQ}));
}

TEST_F(AstmLink, ResultsRefusedByTheHostAreStoredFromTheRepeatedLastFrame) {
  // Two refusals stay below the six sendings that make an analyser give up, so the third offer can
  // still succeed.
  host_.refuseNext(2);
  auto sim = connect(nullptr);
  auto rep = sim.send(astmsim::resultMessage("HN004211", "6912345001", kTests));
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->naks, 2);  // the L frame, refused twice and then acknowledged
  // Stored before the last ACK, so before the analyser's send returned.
  auto batches = host_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].results, expectedResults());
  EXPECT_EQ(log_.count("[BRIDGE] XS-1000: store results FAILED"), 2u);

  // The line stays up for the next transfer.
  ASSERT_TRUE(sim.send(astmsim::resultMessage("HN004211", "6912345001", kTests)));
  EXPECT_EQ(host_.batches().size(), 2u);
  EXPECT_FALSE(ended_.load());
}

TEST_F(AstmLink, ResultsNeverStoredAreNeverAcknowledgedAndDropTheConnection) {
  // The refusal lasts here, unlike refuseNext(), so each repeat of the L frame fails as well.
  host_.refuseResults(true);
  auto sim = connect(nullptr);
  auto rep = sim.send(astmsim::resultMessage("HN004211", "6912345001", kTests));
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().message(), "astm-sim: frame rejected six times");
  auto seen = sim.readUntilClosed(3s);
  ASSERT_TRUE(seen) << seen.error().message();
  // After the sixth NAK the host closes the line without another byte, so the analyser cannot
  // mistake anything for an ACK.
  EXPECT_EQ(*seen, "");
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 3s));
  EXPECT_TRUE(host_.batches().empty());
  auto lines = log_.lines();
  // Six refused offers, one for each time the L frame was sent, and then one line for the transfer
  // that failed as a whole.
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[BRIDGE] XS-1000: store results FAILED"));
    EXPECT_THAT(lines[i], HasSubstr("open pending/x.json.tmp: read-only file system"));
  }
  EXPECT_THAT(lines[6], HasSubstr("[BRIDGE] XS-1000: astm receive: "));
}

// The analyser refuses the bid for an order with these bytes; then the link stops while it waits
// before bidding again.
void AstmLink::stopDuringBusyPause(std::string_view refusal) {
  // The pause is far longer than the 20 s allowed below, so the loop can end in time only if
  // closing the connection cuts the pause short.
  fast_.busyWait = 60s;
  auto queue = host_.outbox(device_.id);
  auto sim = connect(queue.get());
  OutReq req;
  req.order = sampleOrder("S9", "HN9");
  ASSERT_TRUE(queue->send(req, std::chrono::steady_clock::now() + 3s));  // taken: the link bids now
  net::TcpConn& c = sim.conn();
  ASSERT_TRUE(c.writeAll(refusal));
  c.setReadDeadline(net::Clock::now() + 3s);
  // Reading the ENQ confirms that the link has made its bid before the connection is closed under
  // it.
  auto b = c.readByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kENQ);
  conn_->close();  // as the transport does when the link stops
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 20s)) << "the pause outlived the link";
  auto outcome = req.done->recv(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(outcome);
  // The requester is told of the failure as well; without an outcome it would be left waiting for
  // an order that can no longer be sent.
  EXPECT_TRUE(*outcome);  // the order was not delivered
}

TEST_F(AstmLink, StopDuringThePauseAfterARefusedBidEndsAtOnce) { stopDuringBusyPause(bytes({kNAK})); }

TEST_F(AstmLink, StopDuringThePauseEndsAtOnceWithABytePending) {
  // The byte after the NAK waits unread for the next bid, so the pause cannot wait by reading.
  stopDuringBusyPause(bytes({kNAK, kENQ}));
}

TEST_F(AstmLink, OversizedTransferIsDropped) {
  auto sim = connect(nullptr);
  // 64 records of 65536 bytes with CR make 4194304. Taking one byte off the last and adding "L"
  // with its CR gives 4194305. Framing counts too, so with a 4 MiB limit frame 64 is already too
  // much: 63 * 65536 + 65535 + 6 = 4194309.
  std::vector<std::string> records(64, std::string(65535, 'R'));  // 64 KiB each with its CR
  records.back().pop_back();
  records.push_back("L");  // with the CRs: 4 MiB + 1 bytes of text
  astmsim::SendOptions opt;
  // Large enough for each record to fit in one frame, which keeps the number of acknowledgements
  // small.
  opt.frameText = 1 << 16;
  auto rep = sim.send(records, opt);
  EXPECT_FALSE(rep);  // the line closes under the analyser
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 5s));
  EXPECT_TRUE(host_.batches().empty());
  EXPECT_THAT(log_.lines(), ElementsAre("[BRIDGE] XS-1000: astm receive: astm: message too large"));
}

TEST_F(AstmLink, SilentAnalyserTimesOutWhileReceiving) {
  // The step timeout limits the wait for the next byte within a transfer. It is set before the
  // serving thread starts.
  fast_.step = 200ms;
  auto sim = connect(nullptr);
  ASSERT_TRUE(sim.conn().writeAll(bytes({kENQ})));
  auto seen = sim.readUntilClosed(3s);
  ASSERT_TRUE(seen) << seen.error().message();
  // The ENQ is accepted, and then the line closes without a further byte once the step timeout has
  // run out.
  EXPECT_EQ(*seen, bytes({kACK}));
  ASSERT_TRUE(test::waitUntil([&] { return ended_.load(); }, 3s));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("[BRIDGE] XS-1000: astm receive: read ")));
}

// ---- Orders over a separate connection ---------------------------------------------------------------

TEST(SendASTMOrder, ToTheAnalyserAsOrderHost) {
  auto srv = astmsim::Server::listen("127.0.0.1", 0);
  ASSERT_TRUE(srv);
  const std::string address = fmt::format("127.0.0.1:{}", srv->port());
  Device dev = astmDevice();
  dev.encoding = "tis-620";
  AstmTimeouts fast;
  fast.reply = 2s;

  Status sent;
  // sendASTMOrder dials, sends and hangs up before it returns, so it needs its own thread while
  // this one answers as the analyser.
  std::thread host([&] { sent = sendASTMOrder(address, 2s, dev, sampleOrder("S5", "HN5"), fast); });
  auto a = srv->accept(3s);
  ASSERT_TRUE(a) << a.error().message();
  astmsim::ReceiveOptions nak;
  nak.nakFrames = 1;  // the host must send the refused frame again
  auto got = a->receive(3s, nak);
  // The join also makes it valid to read sent, which the other thread writes.
  host.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(got->records.size(), 4u);
  EXPECT_EQ(got->records[1], "P|1||HN5||\xCA\xC1\xAA\xD2\xC2 \xE3\xA8\xB4\xD5 x||19800101|U");  // Windows-874
  // The refused frame is sent again under its old number, so the accepted frames still run from 1
  // to 4 without a gap.
  EXPECT_EQ(got->frameNumbers, (std::vector<int>{1, 2, 3, 4}));
  auto rest = a->readUntilClosed(3s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");  // the host hung up after its EOT

  // Contention is returned to the caller like any other failure.
  std::thread host2([&] { sent = sendASTMOrder(address, 2s, dev, sampleOrder("S5", "HN5"), fast); });
  a = srv->accept(3s);
  ASSERT_TRUE(a);
  (void)a->contend({"L|1|N"}, 3s);
  host2.join();
  ASSERT_FALSE(sent);
  // There is no serving loop on this connection to receive what the analyser wants to send, so the
  // host does not yield and the order ends here.
  EXPECT_TRUE(sent.error().is(ErrorKind::line_contention));
}

TEST(SendASTMOrder, DialFailureIsReturnedUnchanged) {
  auto l = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::string address = fmt::format("127.0.0.1:{}", l->port());
  // The port was free for the listener a moment ago and now has none, so dialling it is refused.
  l->close();
  auto direct = net::TcpConn::dial(address, 2s);
  ASSERT_FALSE(direct);
  auto s = sendASTMOrder(address, 2s, astmDevice(), sampleOrder("S5", "HN5"));
  ASSERT_FALSE(s);
  // Compared with a direct dial and not with fixed text, because the wording comes from the system
  // and differs between platforms.
  EXPECT_EQ(s.error().message(), direct.error().message());
}

// ---- The simulator program -----------------------------------------------------------------------

// The simulator's program is a Linux test peer, built in the Linux build only.
#if !defined(_WIN32)
TEST(AstmSimProgram, SendsResultsToAListeningDevice) {
  auto l = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The small frame size splits records over several frames, and the three fault options make the
  // program corrupt one frame, repeat one and start over during a single transfer.
  auto proc = test::Process::start(ORVA_ASTM_SIM_PATH,
                                   {"send", "--connect", fmt::format("127.0.0.1:{}", l->port()), "--barcode",
                                    "6912345001", "--patient", "HN1", "--test", "GLU=5.4", "--frame-size", "16",
                                    "--corrupt", "2", "--repeat", "1", "--restart", "3"});
  ASSERT_TRUE(proc) << proc.error().message();
  // The limit on accepting makes a program that never connects a failed test and not a hang.
  auto ctx = Context::withTimeout(Context::background(), 5s);
  auto c = l->accept(ctx.get());
  ASSERT_TRUE(c) << c.error().message();
  RecordingHost host;
  LogLines log;
  AstmTimeouts fast;
  fast.step = 3s;
  serveASTM(*c, host, log.fn(), nullptr, astmDevice(), fast);  // returns when the program hangs up
  auto code = (*proc)->wait(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << (*proc)->stderrText();
  // The program's own count must agree: one corrupted frame, one NAK.
  EXPECT_THAT((*proc)->stderrText(), HasSubstr("(1 NAKs)"));
  auto batches = host.batches();
  // Despite the repeat and the restart, the results are stored once.
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].results.size(), 1u);
  EXPECT_EQ(batches[0].results[0].barcode, "6912345001");
  EXPECT_EQ(batches[0].results[0].patientID, "HN1");
  EXPECT_EQ(batches[0].results[0].testCode, "GLU");
  EXPECT_EQ(batches[0].results[0].value, "5.4");
  EXPECT_TRUE(log.lines().empty());
}
#endif

}  // namespace
}  // namespace orva::bridge
