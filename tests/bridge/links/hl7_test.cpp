// HL7 over MLLP: frame reading, parsing, results, the messages the bridge writes, and serving real
// loopback connections, with mllp_send (python3-hl7) as the analyser where it fits (on Windows the
// raw peer in its place) and a raw socket peer where the test needs bytes mllp_send cannot produce.
#include "bridge/links/hl7.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "bridge/links/recording_host.h"
#include "hl7-sim/sim.h"
#include "support/wait.h"
#include "log_lines.h"

#if !defined(_WIN32)
#include "support/process.h"
#endif

namespace orva::bridge {
namespace {

using orva::bridge::testing::LogLines;

using namespace std::chrono_literals;
using testing::RecordingHost;

// Exercises the HL7 link code at three depths: string functions on fixed text, handleHL7 with a
// RecordingHost, and serveHL7 and sendHL7Order over loopback sockets. Small builders put together
// segments and messages, and the parser under test is also used to take replies apart. In the
// socket tests the code under test and the test run on different threads: ServedLink runs serveHL7
// on its own thread while the test plays the analyser, and OrderPort plays the device while the
// test calls sendHL7Order. What happened is then read from the bytes on the wire, the batches and
// log lines recorded, and the done channel of a pushed order.
Device testDevice() {
  Device d;
  d.id = "XN1";
  d.protocol = "hl7";
  d.encoding = "utf-8";
  return d;
}

// A segment from its name and the fields that are set, by HL7 field number.
std::string seg(std::string_view name, const std::map<int, std::string>& fields) {
  // Gaps in the numbering become empty fields, so {{1, "1"}, {3, "HN42"}} for PID gives
  // "PID|1||HN42". Values are copied in as they stand: separators in them take effect and escapes
  // must already be written out.
  std::string out(name);
  // std::map keeps its keys sorted, so the last key is the highest field number and no separators
  // follow it. An empty map has no last element to look at, hence the 0, which leaves the bare
  // name.
  int last = fields.empty() ? 0 : fields.rbegin()->first;
  for (int i = 1; i <= last; ++i) {
    out += '|';
    if (auto it = fields.find(i); it != fields.end()) out += it->second;
  }
  return out;
}

// MSH cannot be numbered the way seg numbers fields, because MSH-1 is the separator character
// itself. Counting from there, the type lands in MSH-9 and the control ID in MSH-10, the value an
// acknowledgement must repeat in MSA-2.
std::string msh(std::string_view type, std::string_view controlID) {
  return fmt::format("MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||{}|{}|P|2.5", type, controlID);
}

std::string joinCR(const std::vector<std::string>& segments) { return joinWith(segments, "\r"); }

// A parse failure is recorded without ending the test, and the caller goes on with a default
// message. Callers that index into the segments rely on the text having parsed.
Hl7Message mustParse(std::string_view text) {
  auto m = parseHL7(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message()) << " in " << quote(text);
  return m.value_or(Hl7Message{});
}

// Finds the first segment of that name. The result refers into m, so a call on a temporary message
// holds just to the end of the full expression; the shared empty vector keeps the reference valid
// when nothing matches.
const std::vector<std::string>& segmentNamed(const Hl7Message& m, std::string_view name) {
  static const std::vector<std::string> kNone;
  for (const auto& s : m.segments) {
    if (s[0] == name) return s;
  }
  return kNone;
}


// ---- Frames ------------------------------------------------------------------------------------

TEST(ReadMLLP, FramesFromAByteStream) {
  // Junk before a frame, a frame ended by 0x1C alone, then one ended properly.
  const std::string bytes = std::string("noise\r\n") + "\x0b" + "first" + "\x1c" + "\x0b" + "second" + "\x1c\r" + "zz";
  // The control bytes stand in literals of their own above because a hex escape swallows the hex
  // digits after it: "\x0bfirst" would be read as \x0bf followed by "irst".
  MemoryMLLPReader r(bytes);
  // "noise" and its line break are skipped up to the first 0x0B. The first frame's 0x1C is
  // followed at once by the 0x0B of the second, so a reader that took that byte as the usual CR
  // would lose the second frame.
  EXPECT_EQ(readMLLP(r).value_or("?"), "first");
  EXPECT_EQ(readMLLP(r).value_or("?"), "second");
  EXPECT_EQ(r.remaining(), 2u);  // bytes after the last frame stay for the next read
  // The leftover "zz" holds no start byte, so the reader runs through it as junk and reports the
  // end of the stream.
  auto end = readMLLP(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::eof));
}

TEST(ReadMLLP, ByteAfterEndBlockThatIsNotCRStaysUnread) {
  const std::string bytes("\x0bmsg\x1cX", 6);
  MemoryMLLPReader r(bytes);
  EXPECT_EQ(readMLLP(r).value_or("?"), "msg");
  // The reader has to look at the byte after 0x1C without consuming it, because it may belong to
  // whatever comes next.
  ASSERT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.peekByte().value_or(0), 'X');
  // The end of the stream right after 0x1C does not spoil the message either.
  const std::string ended("\x0bmsg\x1c", 5);
  MemoryMLLPReader atEnd(ended);
  EXPECT_EQ(readMLLP(atEnd).value_or("?"), "msg");
}

TEST(ReadMLLP, StreamEndingInsideAFrameIsEndOfStream) {
  const std::string bytes("\x0bMSH|half", 9);
  MemoryMLLPReader r(bytes);
  auto got = readMLLP(r);
  // The partial text "MSH|half" is not handed over, and the error is of the same kind as for a
  // stream that ends between frames.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::eof));
}

TEST(ReadMLLP, SizeLimitIsFourMebibytes) {
  // The limit counts the message body alone: this frame is longer than kMaxMLLPMessage by its
  // framing bytes and must still be read.
  const std::string exact(kMaxMLLPMessage, 'A');
  const std::string exactFrame = mllpFrame(exact);
  MemoryMLLPReader ok(exactFrame);
  auto got = readMLLP(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxMLLPMessage);

  // One byte over the limit is refused with an error of its own, which the serving loop later logs
  // before it drops the connection.
  const std::string overFrame = mllpFrame(exact + "A");
  MemoryMLLPReader over(overFrame);
  auto big = readMLLP(over);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "hl7: message too large");
}

// ---- Parsing -----------------------------------------------------------------------------------

TEST(ParseHL7, SeparatorsAndSegments) {
  struct Case {
    const char* name;
    std::string text;
    std::string fieldSep, compSep, repSep, escape, subSep;
    // Index 0 is the segment name. For MSH the field separator is stored as element 1, so that an
    // index equals the HL7 field number there too: in "MSH|^~\\&|A" the "A" is at index 3, which
    // is MSH-3.
    std::vector<std::vector<std::string>> segments;
  };
  // The separators come from the message: the byte after "MSH" separates fields, and MSH-2 gives
  // component, repetition, escape and subcomponent in that order. With "$*" the first two are
  // replaced and the escape and subcomponent characters keep their defaults. In the last case CR
  // LF yields an empty line that is dropped, the one-letter "Z" is too short to be a segment, and
  // the spaces around "OBX|2" are trimmed.
  const std::vector<Case> cases = {
      {"standard", "MSH|^~\\&|A|B\rPID|1||HN", "|", "^", "~", "\\", "&",
       {{"MSH", "|", "^~\\&", "A", "B"}, {"PID", "1", "", "HN"}}},
      {"hash as field separator", "MSH#^~\\&#A\rOBX#1#NM", "#", "^", "~", "\\", "&",
       {{"MSH", "#", "^~\\&", "A"}, {"OBX", "1", "NM"}}},
      {"five encoding characters: the fifth is ignored", "MSH|$*!%#|A", "|", "$", "*", "!", "%",
       {{"MSH", "|", "$*!%#", "A"}}},
      {"two encoding characters keep the other defaults", "MSH|$*|A|x", "|", "$", "*", "\\", "&",
       {{"MSH", "|", "$*", "A", "x"}}},
      {"CR LF, bare LF, blank and short lines, padding", "\r\rMSH|^~\\&|A\r\n\r\nPID|1\n  OBX|2  \nZ\r\r", "|",
       "^", "~", "\\", "&", {{"MSH", "|", "^~\\&", "A"}, {"PID", "1"}, {"OBX", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mustParse(c.text);
    EXPECT_EQ(m.fieldSep, c.fieldSep);
    EXPECT_EQ(m.compSep, c.compSep);
    EXPECT_EQ(m.repSep, c.repSep);
    EXPECT_EQ(m.escape, c.escape);
    EXPECT_EQ(m.subSep, c.subSep);
    EXPECT_EQ(m.segments, c.segments);
  }
}

TEST(ParseHL7, MustStartWithMSH) {
  // Line breaks before MSH are tolerated, as the previous test shows, but spaces are not, nor is
  // lower case or another segment in front. "MSH|^~\\" is seven bytes, one short of the least that
  // is accepted.
  for (std::string text : {"", "\r\n\r", "PID|1||HN\rMSH|^~\\&|A", "MSH|^~\\", "  MSH|^~\\&|A", "msh|^~\\&|A"}) {
    SCOPED_TRACE(quote(text));
    auto m = parseHL7(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "hl7: message does not start with MSH");
  }
  EXPECT_TRUE(parseHL7("MSH|^~\\&"));  // eight bytes is long enough
}

TEST(HL7Message, ComponentsEscapesAndType) {
  // Six separators after the "A" of MSH-3 bring the type to MSH-9. The message structure in its
  // third component is left out of the pair, and the shorter MSH on the next lines gives two empty
  // strings instead of an error.
  auto m = mustParse("MSH|^~\\&|A||||||ORU^R01^ORU_R01|1");
  EXPECT_EQ(m.messageType(), (std::pair<std::string, std::string>{"ORU", "R01"}));
  EXPECT_EQ(mustParse("MSH|^~\\&|A").messageType(), (std::pair<std::string, std::string>{"", ""}));

  struct Case {
    std::string field;
    // Components count from 1, so 0 is out of range and gives an empty string, just as a number
    // past the last component does.
    int n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"a^b^c", 2, "b"},
                                         {"a^b", 3, ""},
                                         {"a^b", 0, ""},
                                         {"a^b~c^d", 2, "b"},   // only the first repetition
                                         {"~c^d", 1, ""},
                                         {"5.2^extra", 1, "5.2"},
                                         {"x\\S\\y^z", 1, "x^y"},  // the escaped separator does not split
                                         {"a&b^c", 1, "a&b"}}) {
    // The field is cut at the first repetition, split into components, and unescaped last. That
    // order matters for "x\\S\\y^z": splitting first gives "x\\S\\y", which becomes "x^y";
    // unescaping first would give "x^y^z" and a first component of plain "x".
    EXPECT_EQ(m.comp(c.field, c.n), c.want) << c.field << " #" << c.n;
  }

  // Text that comes out of an escape is not scanned again, and an unknown sequence is copied
  // through. In "\\H\\F\\" the "\\H\\" is not translated, so its closing backslash is free to open
  // "\\F\\", which becomes "|"; the result is "\\H|".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"3.5\\S\\5.0", "3.5^5.0"},
           {"\\F\\\\S\\\\T\\\\R\\\\E\\", "|^&~\\"},
           {"\\X41\\ and \\H\\", "\\X41\\ and \\H\\"},  // other sequences stay
           {"\\H\\F\\", "\\H|"},                       // one left-to-right pass
           {"trailing \\", "trailing \\"},
           {"no escapes", "no escapes"}}) {
    EXPECT_EQ(m.unescape(in), want) << in;
  }
  // The message's own delimiters are what the escapes stand for.
  auto own = mustParse("MSH#$*!%#A");
  // The letters keep their meaning while the characters change: here F is "#", S is "$", T is "%",
  // R is "*" and E is "!". With a fixed table of standard delimiters this would fail.
  EXPECT_EQ(own.unescape("!F!!S!!T!!R!!E!"), "#$%*!");
  EXPECT_EQ(own.comp("a$b*c$d", 2), "b");
}

TEST(HL7Escape, DelimitersAndLineBreaks) {
  // CR and LF each turn into a space, since a CR inside a field would end the segment. The
  // backslash in the input becomes "\\E\\" while the backslashes added for the other delimiters
  // stay single, so escaping must not run over its own output.
  EXPECT_EQ(hl7Escape("a\\b|c^d&e~f\rg\nh"), "a\\E\\b\\F\\c\\S\\d\\T\\e\\R\\f g h");
  EXPECT_EQ(hl7Escape("สมชาย ใจดี"), "สมชาย ใจดี");
  // What the bridge escapes reads back as it was (line breaks aside).
  const std::string text = "x^y|z&w~v\\u";
  EXPECT_EQ(mustParse("MSH|^~\\&|A").unescape(hl7Escape(text)), text);
}

// ---- Results -----------------------------------------------------------------------------------

TEST(HL7Results, FieldsFromPidObrAndObx) {
  const std::string text = joinCR({
      msh("ORU^R01", "MSG001"),
      seg("PID", {{1, "1"}, {3, "HN42^^^H"}, {5, "Somchai"}}),
      seg("OBR", {{1, "1"},
                  {2, "ORD7"},
                  {3, "6912345001"},
                  {7, "20261215135501"},
                  {32, " Dr. Verify&ID7^x"},
                  {34, "Tech One"}}),
      seg("OBX", {{1, "1"},
                  {2, "NM"},
                  {3, "WBC^White cells"},
                  {5, "7.25"},
                  {6, "10*3/uL"},
                  {7, "4.00-10.00"},
                  {8, "H^High"},
                  {11, "F"},
                  {14, "20261215135600"},
                  {16, "Op A^ignored"}}),
      seg("OBX", {{1, "2"}, {2, "NM"}, {3, "HGB^Haemoglobin"}, {5, "5.2^extra"}, {7, "3.5\\S\\5.0"}, {11, "F"}}),
      seg("OBX", {{1, "3"}, {2, "ED"}, {3, "PDF^Report"}, {5, "^application^pdf^Base64^JVBERi0="}}),
      seg("OBX", {{1, "4"}, {2, "RP"}, {3, "IMG^Picture"}, {5, "http://x"}}),
      seg("OBX", {{1, "5"}, {2, "NM"}, {3, "^No code"}, {5, "1"}}),
      seg("NTE", {{1, "1"}, {3, "a note"}}),
  });
  // Of the five OBX segments two give a result: the ED and RP ones are left out by their value
  // type, and the last has an empty test code. The NTE adds nothing.
  auto got = hl7Results(mustParse(text));

  bridge::LabResult wbc;
  wbc.barcode = "6912345001";
  wbc.orderID = "ORD7";
  wbc.patientID = "HN42";
  wbc.testCode = "WBC";
  wbc.testName = "White cells";
  wbc.value = "7.25";
  wbc.unit = "10*3/uL";
  wbc.refRange = "4.00-10.00";
  wbc.flag = "H";
  wbc.status = "F";
  wbc.observedAt = "20261215135600";
  wbc.operatorName = "Op A";
  // OBR-32 is " Dr. Verify&ID7^x": the first component is taken, then its first subcomponent, and
  // the leading space is trimmed.
  wbc.verifier = "Dr. Verify";

  // Both results share what comes from PID and OBR: barcode, order, patient and verifier. What
  // belongs to an OBX starts afresh, so the unit and flag of WBC must not carry over to HGB, which
  // has neither.
  bridge::LabResult hgb = wbc;
  hgb.testCode = "HGB";
  hgb.testName = "Haemoglobin";
  hgb.value = "5.2";
  hgb.unit = "";
  // The range is unescaped as a whole, whereas the value "5.2^extra" is cut to its first
  // component.
  hgb.refRange = "3.5^5.0";
  hgb.flag = "";
  hgb.observedAt = "20261215135501";  // from OBR-7
  hgb.operatorName = "Tech One";          // the technician of the OBR

  EXPECT_EQ(got, (std::vector<bridge::LabResult>{wbc, hgb}));
}

TEST(HL7Results, ContextRulesAndLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> wantBarcodeOrderPatient;  // per result: "barcode|order|patient"
  };
  // The barcode is taken from OBR-3, else OBR-2, else the patient ID, and the patient ID from
  // PID-3, else PID-2. In the last case the second OBR has no OBR-3; its barcode is "B" and not
  // the earlier "TA", so a new OBR clears all that the previous one set.
  const std::vector<Case> cases = {
      {"empty OBR-3: the placer number is the barcode",
       {seg("OBR", {{2, "P55"}}), seg("OBX", {{3, "GLU"}})},
       {"P55|P55|"}},
      {"no OBR: the patient id is the barcode",
       {seg("PID", {{2, "ALT9"}}), seg("OBX", {{3, "GLU"}})},
       {"ALT9||ALT9"}},
      {"PID-3 wins over PID-2",
       {seg("PID", {{2, "ALT9"}, {3, "HN1"}}), seg("OBX", {{3, "GLU"}})},
       {"HN1||HN1"}},
      {"a later OBR and PID replace the earlier ones",
       {seg("PID", {{3, "HN1"}}), seg("OBR", {{2, "A"}, {3, "TA"}}), seg("OBX", {{3, "T1"}}),
        seg("PID", {{3, "HN2"}}), seg("OBR", {{2, "B"}}), seg("OBX", {{3, "T2"}})},
       {"TA|A|HN1", "B|B|HN2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> segments{msh("ORU^R01", "1")};
    segments.insert(segments.end(), c.segments.begin(), c.segments.end());
    std::vector<std::string> got;
    for (const auto& r : hl7Results(mustParse(joinCR(segments)))) {
      got.push_back(r.barcode + "|" + r.orderID + "|" + r.patientID);
    }
    EXPECT_EQ(got, c.wantBarcodeOrderPatient);
  }

  // Values are cut at 255 bytes and names at 64, never inside a UTF-8 character.
  const std::string thai = "ก";  // three bytes
  // The loop stops at exactly 300 bytes, 100 characters of three bytes each.
  std::string longValue;
  while (longValue.size() < 300) longValue += thai;
  auto r = hl7Results(mustParse(joinCR({msh("ORU^R01", "1"),
                                        seg("OBR", {{32, longValue}, {34, std::string(70, 'T')}}),
                                        seg("OBX", {{3, "X"}, {5, longValue}})})));
  ASSERT_EQ(r.size(), 1u);
  // 255 is 85 whole Thai characters, so this value fills its limit. The verifier's limit of 64
  // would fall inside the 22nd character, so the cut moves back to 21 characters, 63 bytes. The
  // plain ASCII operator name shows that the limit itself is 64.
  EXPECT_EQ(r[0].value.size(), 255u);
  EXPECT_EQ(r[0].verifier.size(), 63u);
  EXPECT_TRUE(isValidUTF8(r[0].verifier));
  EXPECT_EQ(r[0].operatorName, std::string(64, 'T'));
}

// ---- Messages the bridge writes ----------------------------------------------------------------

TEST(HL7Ack, AnswersTheReceivedMessage) {
  // The acknowledgement reads the clock itself, so its time can't be known exactly. Times taken on
  // both sides bracket it, and the check on MSH-7 accepts either in case the second turns over in
  // between.
  const auto before = std::chrono::system_clock::now();
  auto received = mustParse("MSH|^~\\&|LAB1||||20261215||ORU^R01|123||2.5\rPID|1");
  const std::string ack = hl7Ack(received, "AA", "");
  const auto after = std::chrono::system_clock::now();

  ASSERT_TRUE(ack.ends_with("\r"));
  // The final CR is taken off first; otherwise the split would leave an empty piece after the MSA
  // segment.
  auto lines = splitOn(std::string_view(ack).substr(0, ack.size() - 1), "\r");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "MSA|AA|123");
  // Split by hand, the fields sit one place lower than their HL7 numbers, because MSH-1 is the
  // separator that was split on: f[4] is MSH-5 and f[9] is MSH-10.
  auto f = splitOn(lines[0], "|");
  ASSERT_EQ(f.size(), 12u) << ack;
  EXPECT_EQ(f[0], "MSH");
  EXPECT_EQ(f[1], "^~\\&");
  EXPECT_EQ(f[2], "");  // MSH-3: the received MSH-5
  EXPECT_EQ(f[3], "");
  EXPECT_EQ(f[4], "LAB1");  // MSH-5: the received MSH-3
  EXPECT_EQ(f[5], "");
  EXPECT_TRUE(f[6] == localCompact(before) || f[6] == localCompact(after)) << f[6];
  EXPECT_EQ(f[7], "");
  EXPECT_EQ(f[8], "ACK^R01");
  // The control ID is the letter A followed by the time in Unix nanoseconds, so the number must
  // lie between the two clock readings.
  auto nanos = parseInt64(f[9].substr(1));
  ASSERT_TRUE(f[9].starts_with("A") && nanos) << f[9];
  EXPECT_GE(*nanos, unixNanos(before));
  EXPECT_LE(*nanos, unixNanos(after));
  EXPECT_EQ(f[10], "P");
  EXPECT_EQ(f[11], "2.5");

  // Read back through parseHL7, the indexes match the field numbers. Sender and receiver,
  // application and facility alike, change places. With no trigger event in the request the type
  // is plain "ACK", and with no version it falls back to 2.3.1, where the first case echoed the
  // 2.5 it was given.
  auto plain = mustParse(hl7Ack(mustParse("MSH|^~\\&|A|F1|B|F2||||77"), "AE", "cannot | store"));
  EXPECT_EQ(plain.segments[0][3], "B");
  EXPECT_EQ(plain.segments[0][4], "F2");
  EXPECT_EQ(plain.segments[0][5], "A");
  EXPECT_EQ(plain.segments[0][6], "F1");
  EXPECT_EQ(plain.segments[0][9], "ACK");
  EXPECT_EQ(plain.segments[0][12], "2.3.1");
  // Parsed segments hold the fields still escaped, so the "|" of the error text shows as "\\F\\".
  // Left unescaped it would have split MSA-3 in two.
  EXPECT_EQ(plain.segments[1], (std::vector<std::string>{"MSA", "AE", "77", "cannot \\F\\ store"}));
}

TEST(HL7Order, ExactMessage) {
  const SysTime now = std::chrono::system_clock::now();
  Order o;
  o.id = "1042";
  o.barcode = "6912345001";
  o.patient = {"HN|7", "สมชาย^ใจดี", "19800101", ""};
  o.tests = {{"GLU", "Glucose"}, {"HB&A", "HbA1c"}};
  // An order time 30 hours back differs from now, so a mix-up between MSH-7, the time of the
  // message, and OBR-7, the time of the order, would show.
  o.orderedAt.at = now - std::chrono::hours(30);
  const std::string when = localCompact(o.orderedAt.at);
  // Each test gets its own ORC and OBR pair with the same order ID and barcode, and OBR-1 counts
  // them. Delimiters inside the data are escaped, as in "HB\\T\\A", while the "^" between code and
  // name is a real separator. An empty sex is written as "U".
  const std::string want = fmt::format(
      "MSH|^~\\&|ORVA||XN1||{}||ORM^O01|O1042-{}|P|2.3.1\r"
      "PID|1||HN\\F\\7||สมชาย\\S\\ใจดี||19800101|U\r"
      "ORC|NW|1042|6912345001\r"
      "OBR|1|1042|6912345001|GLU^Glucose|||{}\r"
      "ORC|NW|1042|6912345001\r"
      "OBR|2|1042|6912345001|HB\\T\\A^HbA1c|||{}\r",
      localCompact(now), unixNanos(now), when, when);
  EXPECT_EQ(hl7Order("ORVA", "XN1", now, o), want);

  // No order time: now stands in; the escaped order id goes into the control id.
  Order bare;
  bare.id = "7^8";
  bare.patient.sex = "F";
  bare.tests = {{"T", "N"}};
  auto m = mustParse(hl7Order("ORVA", "XN1", now, bare));
  // The control ID is "O", the order ID, a dash and the nanoseconds. The "^" in "7^8" has to be
  // escaped here as well, or it would split MSH-10 into components.
  EXPECT_EQ(m.segments[0][10], fmt::format("O7\\S\\8-{}", unixNanos(now)));
  EXPECT_EQ(m.segments[1][8], "F");
  // Segment 3 is the OBR, after MSH, PID and ORC.
  EXPECT_EQ(m.segments[3][7], localCompact(now));
}

// ---- handleHL7 without a connection --------------------------------------------------------------

TEST(HandleHL7, WhatIsStoredAndAnswered) {
  const Device dev = testDevice();
  struct Case {
    const char* name;
    std::string text;
    bool refuse;
    std::string wantMSA;  // "" = no reply
    // Batches the host accepted; a refused one is not counted, which is why the refused ORU
    // expects 0.
    size_t wantBatches;
  };
  const std::string oru = joinCR({msh("ORU^R01", "M1"), seg("OBX", {{2, "NM"}, {3, "GLU"}, {5, "5.4"}})});
  // An ORU that yields no result is still answered AA, with nothing handed to the host. An ACK
  // gets no reply, since two ends acknowledging acknowledgements would not stop, and text without
  // an MSH has no control ID to answer to.
  const std::vector<Case> cases = {
      {"ORU with a result", oru, false, "MSA|AA|M1", 1},
      {"ORU refused by the host", oru, true, "MSA|AE|M1|cannot store results", 0},
      {"ORU without a usable OBX", joinCR({msh("ORU^R01", "M2"), seg("OBX", {{2, "ED"}, {3, "PDF"}})}), false,
       "MSA|AA|M2", 0},
      {"QRY", msh("QRY^Q02", "Q1"), false, "MSA|AA|Q1", 0},
      {"ADT", msh("ADT^A01", "D1"), false, "MSA|AA|D1", 0},
      {"ACK while no order is outstanding", joinCR({msh("ACK", "K1"), "MSA|AA|X"}), false, "", 0},
      {"not HL7", "PID|1||HN", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and log for each case keep the batch counts independent of the cases before.
    RecordingHost host;
    host.refuseResults(c.refuse);
    LogLines log;
    const std::string reply = handleHL7(c.text, host, log.fn(), dev);
    if (c.wantMSA.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      auto lines = splitOn(reply, "\r");
      // The reply ends with a CR, so the split gives MSH, MSA and an empty third piece.
      ASSERT_EQ(lines.size(), 3u) << quote(reply);
      EXPECT_EQ(lines[1], c.wantMSA);
    }
    auto batches = host.batches();
    ASSERT_EQ(batches.size(), c.wantBatches);
    if (c.wantBatches == 1) {
      EXPECT_EQ(batches[0].deviceID, "XN1");
      EXPECT_EQ(batches[0].protocol, "hl7");
      // The batch carries the message text exactly as received, next to the results parsed from
      // it.
      EXPECT_EQ(batches[0].raw, c.text);
      EXPECT_LT(std::chrono::system_clock::now() - batches[0].receivedAt.at, 10s);
      ASSERT_EQ(batches[0].results.size(), 1u);
      EXPECT_EQ(batches[0].results[0].value, "5.4");
    }
  }
  LogLines log;
  RecordingHost refusing;
  refusing.refuseResults(true);
  handleHL7(oru, refusing, log.fn(), dev);
  handleHL7("PID|1", refusing, log.fn(), dev);
  // The log gets the host's own error, while the peer is told no more than "cannot store results"
  // in MSA-3.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                           "[BRIDGE] XN1: store results: open pending/x.json.tmp: read-only file system",
                           "[BRIDGE] XN1: hl7: message does not start with MSH"}));
}

// ---- Serving real connections ------------------------------------------------------------------

// serveHL7 on one accepted loopback connection, in a thread of its own, as the transport runs it.
class ServedLink {
 public:
  // withLog false: serveHL7 is given no log function, as a bridge built without one does.
  ServedLink(RecordingHost& host, Device device, bool withLog = true) : host_(host), device_(std::move(device)) {
    // Port 0 lets the system choose a free port. The listener is open before the constructor
    // returns, so a peer can dial at once and its connection waits until the thread accepts it.
    auto l = net::TcpListener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    // A device that takes no orders has no queue, and serveHL7 is then given a null pointer. This
    // must be set before the thread starts, as the thread reads it without the lock.
    queue_ = device_.sendOrders ? host_.outbox(device_.id) : nullptr;
    thread_ = std::thread([this, withLog] {
      auto c = listener_.accept();
      // Accept fails when the destructor closes the listener before a peer has connected; the
      // thread then ends without setting finished_.
      if (!c) return;
      {
        std::lock_guard lock(mu_);
        // The lock covers just the hand-over of the connection. Held during serveHL7 it would
        // block finished() and the destructor for as long as the link is up.
        conn_ = std::make_shared<net::TcpConn>(std::move(*c));
      }
      serveHL7(*conn_, host_, withLog ? log_.fn() : LogFn{}, queue_.get(), device_);
      // The connection is closed before finished_ is set, so once waitFinished returns true the
      // peer can see the hang-up.
      conn_->close();
      std::lock_guard lock(mu_);
      finished_ = true;
    });
  }
  ~ServedLink() {
    // Closing the listener wakes a thread still in accept, and closing the connection ends a
    // serveHL7 waiting for input. Both have to come before the join, which would otherwise wait
    // for a peer that may not hang up.
    listener_.close();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->close();
    }
    thread_.join();
  }

  int port() const { return listener_.port(); }
  LogLines& log() { return log_; }
  // Null unless the device has sendOrders set, so pushOrder needs a link made with
  // orderingDevice().
  OrderQueue* queue() { return queue_.get(); }
  // True once serveHL7 has returned.
  bool waitFinished(std::chrono::milliseconds timeout = 5000ms) {
    return test::waitUntil(
        [this] {
          std::lock_guard lock(mu_);
          return finished_;
        },
        timeout);
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  // Held by reference and used from the serving thread, so the host must outlive the link. The
  // tests declare it first, which destroys it last.
  RecordingHost& host_;
  const Device device_;
  net::TcpListener listener_;
  std::shared_ptr<OrderQueue> queue_;
  LogLines log_;
  // Guards conn_ and finished_, the two members that the serving thread writes while the test
  // thread may read them.
  std::mutex mu_;
  std::shared_ptr<net::TcpConn> conn_;
  bool finished_ = false;
  std::thread thread_;
};

// A raw analyser peer over a real socket.
struct Peer {
  net::TcpConn conn;

  static Peer to(int port) {
    auto c = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), 2000ms);
    EXPECT_TRUE(c) << c.error().message();
    return Peer{c ? std::move(*c) : net::TcpConn()};
  }
  void send(std::string_view bytes) {
    // Deadlines on both directions turn a link that stops reading or answering into a failed test
    // instead of one that hangs.
    conn.setWriteDeadline(net::Clock::now() + 5s);
    auto st = conn.writeAll(bytes);
    EXPECT_TRUE(st) << st.error().message();
  }
  orva::Result<std::string> frame(std::chrono::milliseconds timeout = 5000ms) {
    // The deadline is absolute and set again for each frame, so it covers the whole frame and not
    // a single read.
    conn.setReadDeadline(net::Clock::now() + timeout);
    return readMLLP(conn);
  }
  Hl7Message frameMessage() {
    auto f = frame();
    EXPECT_TRUE(f) << f.error().message();
    return mustParse(f.value_or(""));
  }
};

#if !defined(_WIN32)
// Runs mllp_send with the messages (CR-separated segments, one message after another) and returns
// what it printed: each ACK frame as received, one per line.
std::string mllpSend(int port, const std::string& messages) {
  auto dir = test::TempDir::create("hl7");
  EXPECT_TRUE(dir);
  const std::string file = joinPath(dir->path(), "message.hl7");
  EXPECT_TRUE(writeFileAtomic(file, messages));
  // "timeout" ends mllp_send after 10 seconds, well inside the 15 seconds of the wait below, so a
  // link that does not answer shows up as a non-zero exit code.
  auto p = test::Process::start("timeout", {"10", "mllp_send", "--loose", "-p", std::to_string(port), "-f", file,
                                            "127.0.0.1"});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return "";
  auto code = (*p)->wait(15s);
  EXPECT_EQ(code, 0) << (*p)->stderrText();
  return (*p)->stdoutText();
}
#else
// mllp_send (python3-hl7) is a Linux program: here the raw peer sends the messages as it does (each
// message from its MSH on as one frame, then waits for that frame's answer) and hangs up.
std::string mllpSend(int port, const std::string& messages) {
  Peer peer = Peer::to(port);
  std::string out;
  // Cuts at the CR in front of each further MSH and drops that CR. For "MSH|a\rPID|1\rMSH|b" the
  // first end is 11, the frame is "MSH|a\rPID|1", and the next start is 12. The last message ends
  // at the size of the text, 17, which puts start at 18 and ends the loop.
  for (std::size_t start = 0; start < messages.size();) {
    std::size_t end = messages.find("\rMSH|", start);
    if (end == std::string::npos) end = messages.size();
    peer.send(mllpFrame(std::string_view(messages).substr(start, end - start)));
    auto ack = peer.frame();
    EXPECT_TRUE(ack) << ack.error().message();
    if (!ack) break;
    // The answer is framed again because printedAcks reads frames, whichever version of mllpSend
    // produced the text.
    out += mllpFrame(*ack) + "\n";
    start = end + 1;
  }
  peer.conn.close();
  return out;
}
#endif

// The ACK frames printed by mllp_send, parsed.
std::vector<Hl7Message> printedAcks(const std::string& out) {
  std::vector<Hl7Message> acks;
  MemoryMLLPReader r(out);
  // The line break after each frame lies outside the frames and is skipped as junk. The loop stops
  // at the first read error, normally the end of the text.
  for (auto f = readMLLP(r); f; f = readMLLP(r)) acks.push_back(mustParse(*f));
  return acks;
}

// Four OBX segments but three results, as the ED one is left out. No OBX has an observation time,
// so OBR-7 applies, and OBR-34 is absent, so an OBX without OBX-16 has no operator.
const std::vector<std::string> kORU = {
    msh("ORU^R01", "MSG001"),
    seg("PID", {{1, "1"}, {3, "HN42"}, {5, "Somchai^Jaidee"}}),
    seg("OBR", {{1, "1"}, {2, "ORD7"}, {3, "6912345001"}, {7, "20261215135501"}, {32, "Dr. Verify"}}),
    seg("OBX", {{1, "1"}, {2, "NM"}, {3, "WBC^White cells"}, {5, "7.25"}, {6, "10*3/uL"}, {7, "4.00-10.00"},
                {8, "N"}, {11, "F"}, {16, "Op A"}}),
    seg("OBX", {{1, "2"}, {2, "NM"}, {3, "HGB^Haemoglobin"}, {5, "13.5"}, {6, "g/dL"}, {7, "12.0\\S\\16.0"},
                {8, "N"}, {11, "F"}}),
    seg("OBX", {{1, "3"}, {2, "ED"}, {3, "PDF^Report"}, {5, "^application^pdf^Base64^JVBERi0="}}),
    seg("OBX", {{1, "4"}, {2, "ST"}, {3, "NOTE^Comment"}, {5, "ok\\T\\fine^x"}, {11, "F"}}),
};

TEST(ServeHL7, MllpSendResultsAreStoredThenAcknowledged) {
  RecordingHost host;
  ServedLink link(host, testDevice());
  const std::string oru = joinCR(kORU);
  const std::string qry = "MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140400||QRY^Q02|Q77|P|2.5\rQRD|1";
  // A CR joins the two messages in one file; they go out as separate frames on the same
  // connection, each awaiting its own answer.
  auto acks = printedAcks(mllpSend(link.port(), oru + "\r" + qry));

  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(segmentNamed(acks[0], "MSA"), (std::vector<std::string>{"MSA", "AA", "MSG001"}));
  EXPECT_EQ(acks[0].segments[0][9], "ACK^R01");
  EXPECT_EQ(acks[0].segments[0][5], "XN1");
  EXPECT_EQ(acks[0].segments[0][3], "ORVA");
  EXPECT_EQ(segmentNamed(acks[1], "MSA"), (std::vector<std::string>{"MSA", "AA", "Q77"}));

  auto batches = host.batches();
  ASSERT_EQ(batches.size(), 1u);  // the query stores nothing
  EXPECT_EQ(batches[0].deviceID, "XN1");
  EXPECT_EQ(batches[0].protocol, "hl7");
  EXPECT_EQ(batches[0].raw, oru);
  // Fills in what all three results take from PID and OBR, leaving the per-OBX fields as
  // arguments. Status is fixed because each of these OBX segments says "F".
  auto r = [](std::string code, std::string name, std::string value, std::string unit, std::string range,
              std::string flag, std::string op) {
    bridge::LabResult x;
    x.barcode = "6912345001";
    x.orderID = "ORD7";
    x.patientID = "HN42";
    x.testCode = std::move(code);
    x.testName = std::move(name);
    x.value = std::move(value);
    x.unit = std::move(unit);
    x.refRange = std::move(range);
    x.flag = std::move(flag);
    x.status = "F";
    x.observedAt = "20261215135501";
    x.operatorName = std::move(op);
    x.verifier = "Dr. Verify";
    return x;
  };
  EXPECT_EQ(batches[0].results, (std::vector<bridge::LabResult>{
                                    r("WBC", "White cells", "7.25", "10*3/uL", "4.00-10.00", "N", "Op A"),
                                    r("HGB", "Haemoglobin", "13.5", "g/dL", "12.0^16.0", "N", ""),
                                    r("NOTE", "Comment", "ok&fine", "", "", "", ""),
                                }));
  EXPECT_TRUE(link.waitFinished());  // mllp_send hung up: the loop ends quietly
  // An analyser hanging up between messages is a normal end and must not be logged. Waiting for
  // the loop to finish first makes sure a late line would be seen.
  EXPECT_EQ(link.log().lines(), std::vector<std::string>{});
}

TEST(ServeHL7, ResultsTheHostCannotStoreAreAnsweredAE) {
  RecordingHost host;
  host.refuseResults(true);
  ServedLink link(host, testDevice());
  auto acks = printedAcks(mllpSend(link.port(), joinCR(kORU)));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(segmentNamed(acks[0], "MSA"), (std::vector<std::string>{"MSA", "AE", "MSG001", "cannot store results"}));
  EXPECT_TRUE(host.batches().empty());
  EXPECT_TRUE(link.log().has("[BRIDGE] XN1: store results: open pending/x.json.tmp: read-only file system"));
}

TEST(ServeHL7, JunkAndNonHL7FramesGetNoReplyAndKeepTheConnection) {
  RecordingHost host;
  ServedLink link(host, testDevice());
  Peer peer = Peer::to(link.port());
  const std::string oru = joinCR({msh("ORU^R01", "AFTER"), seg("OBX", {{2, "NM"}, {3, "GLU"}, {5, "5.4"}})});
  // Junk outside frames, a frame that is not HL7, junk again, then a frame ended by 0x1C alone
  // followed at once by the next frame.
  peer.send("garbage\r\n" + mllpFrame("PID|1||HN") + "\x1c\r noise ");
  peer.send(std::string("\x0b") + oru + "\x1c" + mllpFrame(joinCR({msh("ADT^A01", "NEXT")})));

  // Replies come in the order of the messages, so "AFTER" arriving first shows that the frame
  // without an MSH got none.
  auto first = peer.frameMessage();
  EXPECT_EQ(segmentNamed(first, "MSA"), (std::vector<std::string>{"MSA", "AA", "AFTER"}));
  auto second = peer.frameMessage();
  EXPECT_EQ(segmentNamed(second, "MSA"), (std::vector<std::string>{"MSA", "AA", "NEXT"}));
  // The ADT is acknowledged but adds no batch, so the single one is the ORU, without the junk that
  // surrounded it.
  ASSERT_EQ(host.batches().size(), 1u);
  EXPECT_EQ(host.batches()[0].raw, oru);
  EXPECT_TRUE(link.log().has("[BRIDGE] XN1: hl7: message does not start with MSH"));
  EXPECT_FALSE(link.finished());
}

TEST(ServeHL7, OversizedFrameDropsTheConnection) {
  RecordingHost host;
  ServedLink link(host, testDevice());
  Peer peer = Peer::to(link.port());
  // No end block is sent: the link must give up on the size alone instead of waiting for the frame
  // to end.
  peer.send("\x0b" + std::string(kMaxMLLPMessage + 1, 'A'));
  ASSERT_TRUE(link.waitFinished());
  EXPECT_EQ(link.log().lines(), (std::vector<std::string>{"[BRIDGE] XN1: hl7 read: hl7: message too large"}));
  auto after = peer.frame();
  ASSERT_FALSE(after);
  // Depending on how the close reaches this side, the read may report an end of stream or a reset.
  // A timeout would mean that the connection is still open.
  EXPECT_FALSE(after.error().is(ErrorKind::timeout)) << after.error().message();
}

Order sampleOrder() {
  Order o;
  o.id = "1042";
  o.barcode = "6912345001";
  o.patient = {"HN42", "Somchai", "19800101", "M"};
  o.tests = {{"GLU", "Glucose"}};
  o.orderedAt.at = std::chrono::system_clock::now();
  return o;
}

Device orderingDevice() {
  Device d = testDevice();
  d.sendOrders = true;
  return d;
}

// Hands an order to the serving link through its outbox and returns the request (to await its answer).
OutReq pushOrder(ServedLink& link, const Order& order) {
  OutReq req;
  req.order = order;
  // The send gives up after two seconds if the link does not take the order. The request returned
  // here is the test's own copy, through whose done channel the outcome arrives.
  EXPECT_TRUE(link.queue()->send(req, Chan<OutReq>::Clock::now() + 2s)) << "the link did not take the order";
  return req;
}

std::optional<Error> answerOf(const OutReq& req) {
  // Two optionals are nested: the outer is empty if nothing was posted in time, the inner is empty
  // if the order was accepted. A missing answer is turned into an error so that it can't pass for
  // acceptance.
  auto got = req.done->recv(Chan<std::optional<Error>>::Clock::now() + 10s);
  EXPECT_TRUE(got.has_value()) << "no answer posted for the order";
  return got ? *got : std::optional<Error>(Error("no answer"));
}

TEST(ServeHL7, FrameEndedByEndBlockAloneIsAnsweredWithoutAnotherByte) {
  // Both kinds of device are tried, since a link with an order queue has to watch that queue as
  // well as the connection.
  for (bool ordering : {false, true}) {
    SCOPED_TRACE(ordering ? "device taking orders" : "results only");
    RecordingHost host;
    ServedLink link(host, ordering ? orderingDevice() : testDevice());
    Peer peer = Peer::to(link.port());
    const std::string oru = joinCR({msh("ORU^R01", "BARE"), seg("OBX", {{2, "NM"}, {3, "GLU"}, {5, "5.4"}})});
    // If the link waited for the CR after 0x1C, both sides would be waiting for each other, and
    // the read of the ACK below would run into its deadline.
    peer.send("\x0b" + oru + "\x1c");  // and then nothing until the ACK comes
    EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA"), (std::vector<std::string>{"MSA", "AA", "BARE"}));
    EXPECT_EQ(host.batches().size(), 1u);
    // The CR that was missing arrives late, in front of the next frame: it is skipped.
    peer.send("\r" + mllpFrame(msh("ADT^A01", "NEXT")));
    EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA"), (std::vector<std::string>{"MSA", "AA", "NEXT"}));
    peer.send("\x0b" + oru + "\x1c");
    EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA"), (std::vector<std::string>{"MSA", "AA", "BARE"}));
    // The same message with the same control ID is stored a second time: the link does not filter
    // repeats.
    EXPECT_EQ(host.batches().size(), 2u);
    EXPECT_FALSE(link.finished());
  }
}

TEST(ServeHL7, RunsWithoutALogFunction) {
  // Each path that logs: a message that is not HL7, results the host cannot store, a read error.
  RecordingHost host;
  host.refuseResults(true);
  const std::string oru = joinCR({msh("ORU^R01", "M1"), seg("OBX", {{2, "NM"}, {3, "GLU"}, {5, "5.4"}})});
  EXPECT_EQ(handleHL7("PID|1", host, LogFn{}, testDevice()), "");
  EXPECT_THAT(handleHL7(oru, host, LogFn{}, testDevice()), ::testing::HasSubstr("\rMSA|AE|M1|"));

  ServedLink link(host, testDevice(), false);
  Peer peer = Peer::to(link.port());
  // Two frames in one write. The first is logged and gets no reply, so the one answer read below
  // belongs to the results that the refusing host turned down.
  peer.send(mllpFrame("PID|1") + mllpFrame(oru));
  EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA")[1], "AE");
  peer.send("\x0b" + std::string(kMaxMLLPMessage + 1, 'A'));
  EXPECT_TRUE(link.waitFinished());
}

TEST(ServeHL7, OrderOnIdleConnectionIsSentPromptlyAndAcceptedByAA) {
  RecordingHost host;
  ServedLink link(host, orderingDevice());
  Peer peer = Peer::to(link.port());
  // The link must be serving before the clock starts: one exchange shows it is.
  peer.send(mllpFrame(msh("ADT^A01", "HELLO")));
  ASSERT_EQ(segmentNamed(peer.frameMessage(), "MSA")[2], "HELLO");

  const auto start = std::chrono::steady_clock::now();
  // The order is pushed while the peer stays silent, so the link has to notice its queue without
  // any incoming byte to wake it.
  OutReq req = pushOrder(link, sampleOrder());
  auto orm = peer.frameMessage();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The idle poll runs every 300 ms; a second allows for a slow machine, not for a missed poll.
  EXPECT_LT(elapsed, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  EXPECT_EQ(orm.messageType(), (std::pair<std::string, std::string>{"ORM", "O01"}));
  EXPECT_EQ(orm.segments[0][3], "ORVA");
  EXPECT_EQ(orm.segments[0][5], "XN1");
  EXPECT_EQ(segmentNamed(orm, "OBR")[4], "GLU^Glucose");

  // The peer answers as a device would, with the order's control ID from MSH-10 in MSA-2. Until
  // such an answer comes the request stays open.
  peer.send(mllpFrame(joinCR({msh("ACK^O01", "R1"), "MSA|AA|" + orm.segments[0][10]})));
  EXPECT_EQ(answerOf(req), std::nullopt);
  EXPECT_FALSE(link.finished());
}

TEST(ServeHL7, OrderAnswersDecideTheOutcome) {
  struct Case {
    const char* msa;
    bool rejected;
  };
  // The code in MSA-1 decides: CA accepts like AA, while AR and AE refuse. MSA-2 is "x" here, not
  // the control ID that was sent, and the answer still counts for the outstanding order.
  for (const auto& c : std::vector<Case>{{"MSA|CA|x", false}, {"MSA|AR|x|busy", true}, {"MSA|AE|x|bad code", true}}) {
    SCOPED_TRACE(c.msa);
    RecordingHost host;
    ServedLink link(host, orderingDevice());
    Peer peer = Peer::to(link.port());
    OutReq req = pushOrder(link, sampleOrder());
    ASSERT_EQ(peer.frameMessage().messageType().first, "ORM");

    // Before the answer: a frame that is not HL7 (skipped) and results that crossed the order,
    // which are stored and acknowledged as usual.
    peer.send(mllpFrame("garbage"));
    peer.send(mllpFrame(joinCR({msh("ORU^R01", "CROSS"), seg("OBX", {{3, "GLU"}, {5, "5.1"}})})));
    // The next frame after the order is the ACK for "CROSS", so the garbage frame got no reply and
    // neither frame was taken for the order's answer.
    EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA"), (std::vector<std::string>{"MSA", "AA", "CROSS"}));
    EXPECT_EQ(host.batches().size(), 1u);

    peer.send(mllpFrame(joinCR({msh("ACK^O01", "R1"), c.msa})));
    auto err = answerOf(req);
    if (!c.rejected) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->is(ErrorKind::order_rejected));
      auto f = splitOn(c.msa, "|");
      // The message quotes the code and the text but leaves out MSA-2: "MSA|AR|x|busy" ends up as
      // "MSA|AR|busy".
      EXPECT_EQ(err->message(), fmt::format("เครื่องปฏิเสธคำสั่งตรวจ: MSA|{}|{}", f[1], f[3]));
    }
    // Accepted or refused, the line stays in service.
    peer.send(mllpFrame(msh("ADT^A01", "STILL")));
    EXPECT_EQ(segmentNamed(peer.frameMessage(), "MSA"), (std::vector<std::string>{"MSA", "AA", "STILL"}));
    EXPECT_FALSE(link.finished());
  }
}

// The simulated HL7 analyser of the trial (tools/hl7-sim) against the real link: its results are
// stored and acknowledged, and it accepts pushed orders, also when one crosses its own results.
TEST(ServeHL7, SimulatedAnalyserSendsResultsAndAcceptsPushedOrders) {
  RecordingHost host;
  ServedLink link(host, orderingDevice());
  auto sim = hl7sim::Analyser::connect(fmt::format("127.0.0.1:{}", link.port()));
  ASSERT_TRUE(sim) << sim.error().message();

  auto code = sim->send(hl7sim::resultMessage("R1", "LN100102", {{"HGB", "14.2"}, {"WBC", "6.8"}}));
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "AA");
  const auto batches = host.batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& results = batches[0].results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].barcode, "LN100102");
  EXPECT_EQ(results[0].testCode, "HGB");
  EXPECT_EQ(results[0].value, "14.2");
  EXPECT_EQ(results[1].testCode, "WBC");

  OutReq idle = pushOrder(link, sampleOrder());
  // The simulator has to read and acknowledge the order before answerOf is called, as the link
  // posts the outcome once that answer is in.
  auto orders = sim->answerOrders(3s);
  ASSERT_TRUE(orders) << orders.error().message();
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ(hl7sim::field((*orders)[0], "OBR", 3), "6912345001");
  EXPECT_EQ(answerOf(idle), std::nullopt);

  // An order pushed while the analyser sends: each side answers the other's message.
  OutReq crossing = pushOrder(link, sampleOrder());
  std::vector<std::string> seen;
  // While it waits for its own ACK the simulator may receive the order instead; seen collects the
  // orders it met on the way.
  code = sim->send(hl7sim::resultMessage("R2", "LN100202", {{"HGB", "12.6"}}), &seen);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "AA");
  if (seen.empty()) {  // the link had not written the order yet when the results arrived
    auto later = sim->answerOrders(3s);
    ASSERT_TRUE(later) << later.error().message();
    seen = *later;
  }
  // By either path the order arrives exactly once.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(answerOf(crossing), std::nullopt);
  EXPECT_EQ(host.batches().size(), 2u);
  EXPECT_FALSE(link.finished());
}

TEST(ServeHL7, OrderWithoutAnswerDropsTheConnection) {
  RecordingHost host;
  ServedLink link(host, orderingDevice());
  Peer peer = Peer::to(link.port());
  OutReq req = pushOrder(link, sampleOrder());
  ASSERT_EQ(peer.frameMessage().messageType().first, "ORM");
  peer.conn.close();
  auto err = answerOf(req);
  ASSERT_TRUE(err.has_value());
  // A lost connection leaves open whether the device took the order, so the error must be
  // distinguishable from a refusal by its kind and not by its text alone.
  EXPECT_FALSE(err->is(ErrorKind::order_rejected));
  EXPECT_THAT(err->message(), ::testing::StartsWith("เครื่องไม่ตอบรับคำสั่งตรวจ: "));
  // The link also ends its service here, unlike after a refusal, which keeps the line up.
  EXPECT_TRUE(link.waitFinished());
}

// ---- sendHL7Order ------------------------------------------------------------------------------

// A one-shot order port: accepts one connection, reads one frame, and answers as told.
class OrderPort {
 public:
  // answer: the frame body to send back; none = send nothing and wait for the sender to hang up.
  explicit OrderPort(std::optional<std::string> answer) {
    auto l = net::TcpListener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this, answer] {
      auto c = listener_.accept();
      if (!c) return;
      // Bounds every read and write on this connection, so the thread ends and the destructor's
      // join returns even if the sender neither writes nor hangs up.
      c->setDeadline(net::Clock::now() + 10s);
      auto f = readMLLP(*c);
      {
        std::lock_guard lock(mu_);
        // Stored before the answer goes out, so received() is already filled when sendHL7Order
        // returns with that answer. A failed read leaves an empty string.
        received_ = f.value_or("");
      }
      if (answer) {
        (void)writeMLLP(*c, *answer);
      }
      char b;
      (void)c->read(&b, 1);  // until the sender closes (or the deadline)
      std::lock_guard lock(mu_);
      senderClosed_ = true;
    });
  }
  ~OrderPort() {
    // Wakes the thread if nobody connected; without it the join would wait on accept.
    listener_.close();
    thread_.join();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", listener_.port()); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool waitSenderClosed() {
    return test::waitUntil(
        [this] {
          std::lock_guard lock(mu_);
          return senderClosed_;
        },
        5000ms);
  }

 private:
  net::TcpListener listener_;
  std::mutex mu_;
  std::string received_;
  bool senderClosed_ = false;
  std::thread thread_;
};

TEST(SendHL7Order, AnswersOfTheOrderPort) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::string wantError;  // "" = success
  };
  const std::string mshAck = msh("ACK^O01", "R9");
  // The answer's MSA-2 is "O1", which is not the control ID of the order sent, and AA and CA still
  // succeed. The refusal again names code and text without MSA-2. A reply with no MSA and one that
  // is not HL7 fail with different messages.
  const std::vector<Case> cases = {
      {"AA", mshAck + "\rMSA|AA|O1", ""},
      {"CA", mshAck + "\rMSA|CA|O1", ""},
      {"AE", mshAck + "\rMSA|AE|O1|unknown test", "device rejected order: MSA|AE|unknown test"},
      {"no MSA", mshAck, "ACK without MSA segment"},
      {"not HL7", std::string("hello"), "hl7: message does not start with MSH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderPort port(c.answer);
    auto st = sendHL7Order(port.address(), 5000ms, testDevice(), sampleOrder());
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
    }
    // The order reached the port whole in the failing cases too, so those errors come from the
    // answer and not from the sending.
    auto orm = mustParse(port.received());
    EXPECT_EQ(orm.messageType().first, "ORM");
    EXPECT_EQ(orm.segments[0][5], "XN1");
    EXPECT_TRUE(port.waitSenderClosed());  // closed in every case
  }
}

TEST(SendHL7Order, TimeoutBoundsTheWholeExchange) {
  // With no answer set the port reads the order and stays silent, so the sender can connect and
  // write and then waits for an ACK that does not come.
  OrderPort silent(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto st = sendHL7Order(silent.address(), 300ms, testDevice(), sampleOrder());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("no ACK: "));
  // The "no ACK: " prefix must not hide the kind of the underlying error, which callers can still
  // test for.
  EXPECT_TRUE(st.error().is(ErrorKind::timeout)) << st.error().message();
  EXPECT_LT(elapsed, 5s);
  // About 300 ms plus a wait of at most 5 s stays below the port's own 10 s deadline, so true here
  // means that the sender hung up.
  EXPECT_TRUE(silent.waitSenderClosed());

  // Nobody listening: the dial error comes back unchanged.
  auto freePort = test::freeTcpPort();
  ASSERT_TRUE(freePort);
  auto refused = sendHL7Order(fmt::format("127.0.0.1:{}", *freePort), 2000ms, testDevice(), sampleOrder());
  ASSERT_FALSE(refused);
  // The wording of a refused connection depends on the system, so the expected text comes from
  // dialling the same port directly.
  auto dialErr = net::TcpConn::dial(fmt::format("127.0.0.1:{}", *freePort), 2000ms);
  ASSERT_FALSE(dialErr);
  EXPECT_EQ(refused.error().message(), dialErr.error().message());
}

}  // namespace
}  // namespace orva::bridge
