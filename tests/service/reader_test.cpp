/*
 * Runs readCard() against a fake smart-card system and checks the answer, the console line and the
 * commands sent to the card. thaiCardSystem() builds a card that reads without error; a test then
 * breaks one part of it and passes it to read(), which installs the fake for one call and captures
 * standard output. The fake's log shows afterwards whether the card was disconnected and the
 * context released, on success as well as on failure. The last test covers splitName() alone.
 */
#include "service/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fake_pcsc.h"
#include "service/card_stats.h"

namespace orva::service {
namespace {

using namespace std::string_literals;
using testing::FakeReader;
using testing::FakeSystem;
using testing::tis620;
using testing::UseFakeSystem;

// Fills up with spaces to the fixed width of a card field. The length counts bytes, and a longer
// text would be cut.
std::string padded(std::string bytes, size_t length) {
  bytes.resize(length, ' ');
  return bytes;
}

FakeSystem thaiCardSystem() {
  FakeSystem sys;
  // The keys are the field addresses on the card. Thai text is stored as TIS-620, one byte a
  // character, so the padding is applied after the conversion.
  auto& f = sys.card.fields;
  f[0x0004] = "1101700203451";
  f[0x0011] = padded(tis620("นาย#สมชาย##ใจดี"), 100);
  f[0x0075] = padded("Mr.#Somchai##Jaidee", 100);
  f[0x00D9] = "25300115";
  f[0x00E1] = "1";
  f[0x00F6] = padded(tis620("สำนักงานเขตบางรัก"), 100);
  f[0x0167] = "25650101";
  f[0x016F] = "25741231";
  f[0x1579] = padded(tis620("99/9#หมู่ที่ 4###ตำบลบางรัก##กรุงเทพมหานคร"), 100);
  // Twenty chunks of 255 bytes, 5100 in all. The pattern repeats after 251 bytes, not 255, so the
  // chunks begin with different bytes (0, 28, 56 and so on) and a lost or swapped chunk shows up.
  for (int i = 0; i < 20 * 255; ++i) sys.card.photo.push_back(static_cast<char>(i * 7 % 251));
  return sys;
}

struct Outcome {
  ObjResponse resp;
  std::string console;
};

// Takes the system by reference so that the caller can look at sys.log after the call.
Outcome read(FakeSystem& sys) {
  UseFakeSystem use(sys);
  ::testing::internal::CaptureStdout();
  Outcome out{readCard(), ""};
  // The capture can only be collected once readCard() has returned, so console is filled in a
  // second step.
  out.console = ::testing::internal::GetCapturedStdout();
  return out;
}

TEST(ReadCardTest, ReadsEveryFieldOfAThaiIDCard) {
  FakeSystem sys = thaiCardSystem();
  // The counter is shared by the tests of this process, so only its increase can be checked.
  int before = cardReadStats().today;
  Outcome out = read(sys);
  const ObjCardData& d = out.resp.cardData;
  EXPECT_EQ(out.resp.status, "success");
  EXPECT_EQ(out.resp.message, "Reader successfully");
  EXPECT_EQ(out.console, "[OK] Reader response successfully.\n");
  EXPECT_EQ(d.cid, "1101700203451");
  EXPECT_EQ(std::tie(d.prefixTH, d.firstnameTH, d.lastnameTH), std::make_tuple("นาย"s, "สมชาย"s, "ใจดี"s));
  EXPECT_EQ(std::tie(d.prefixEN, d.firstnameEN, d.lastnameEN), std::make_tuple("Mr."s, "Somchai"s, "Jaidee"s));
  EXPECT_EQ(d.birthDate, "25300115");
  EXPECT_EQ(d.gender, "1");
  EXPECT_EQ(d.issuer, "สำนักงานเขตบางรัก");
  EXPECT_EQ(d.issueDate, "25650101");
  EXPECT_EQ(d.expireDate, "25741231");
  // Runs of # shrink to a single one and the padding is gone; the name fields, in contrast, rely
  // on the empty part between two #.
  EXPECT_EQ(d.address, "99/9#หมู่ที่ 4#ตำบลบางรัก#กรุงเทพมหานคร");
  // Not EXPECT_EQ, which would print both photos, 6800 Base64 characters each, when they differ.
  EXPECT_TRUE(d.photo == base64Encode(sys.card.photo)) << "photo of " << d.photo.size() << " Base64 characters differs";
  EXPECT_EQ(d.cardUse, "");
  EXPECT_EQ(d.regisDate, "");
  // One command selects the applet; nine fields and twenty photo chunks take two each, a read and
  // a GET RESPONSE: 1 + 2 * 29 = 59.
  EXPECT_EQ(sys.log.commands.size(), 59u);
  EXPECT_EQ(sys.log.disconnects, 1);
  EXPECT_EQ(sys.log.releases, 1);
  EXPECT_EQ(cardReadStats().today, before + 1);
}

// arrange breaks the working card system before the read; message is compared whole, console only
// as the end of the output.
struct FailureCase {
  const char* name;
  std::function<void(FakeSystem&)> arrange;
  std::string message;
  std::string console;
};

class ReadCardFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadCardFailureTest, AnswersTheErrorWithItsConsoleLine) {
  FakeSystem sys = thaiCardSystem();
  GetParam().arrange(sys);
  Outcome out = read(sys);
  EXPECT_EQ(out.resp.status, "error");
  EXPECT_EQ(out.resp.message, GetParam().message);
  // Other lines may come first: a field that cannot be read prints a getData line of its own
  // before the code line.
  EXPECT_THAT(out.console, ::testing::EndsWith(GetParam().console));
  EXPECT_EQ(out.resp.cardData.cid, "");
  // Without a context there is nothing to release; once there is one, it is released exactly once,
  // whichever step fails.
  EXPECT_EQ(sys.log.releases, sys.establishError ? 0 : 1);
  // A refused connect needs no disconnect, so E06 expects none although two readers were tried.
  EXPECT_EQ(sys.log.disconnects, sys.log.cardsConnected);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The one-byte ATR and the one-byte select answer check that a short reply ends
// in an ordinary error. In E10_blank the s suffix keeps the zero bytes in the string; spaces and
// zeros together count as no citizen id.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReadCardFailureTest,
    ::testing::Values(
        FailureCase{"E01", [](FakeSystem& s) { s.establishError = Error("Service not available."); },
                    "Error EstablishContext: Service not available.", "[E01] Reader response error.\n"},
        FailureCase{"E02", [](FakeSystem& s) { s.listError = Error("Cannot find a smart card reader."); },
                    "Error ListReaders: Cannot find a smart card reader.", "[E02] Reader response error.\n"},
        FailureCase{"E03", [](FakeSystem& s) { s.readers.clear(); }, "Error card readers not found.",
                    "[E03] Reader response error.\n"},
        FailureCase{"E06",
                    [](FakeSystem& s) {
                      // Both readers refuse, and the message has to name each with its own reason,
                      // joined by a semicolon.
                      s.readers = {{"Reader A", Error("No smart card inserted.")},
                                   {"Reader B", Error("Card is unpowered.")}};
                    },
                    "Error Connect (no card inserted?): Reader A: No smart card inserted.; Reader B: Card is "
                    "unpowered.",
                    "[E06] Reader response error.\n"},
        FailureCase{"E07",
                    [](FakeSystem& s) {
                      // Both sources of the ATR have to fail, since the status is used when the
                      // attribute is missing.
                      s.card.attribFails = true;
                      s.card.statusFails = true;
                    },
                    "Error GetAttrib: cannot read card ATR", "[E07] Reader response error.\n"},
        FailureCase{"E07_short_atr", [](FakeSystem& s) { s.card.atr = "\x3B"; },
                    "Error GetAttrib: cannot read card ATR", "[E07] Reader response error.\n"},
        FailureCase{"E08", [](FakeSystem& s) { s.card.selectError = Error("Transaction failed."); },
                    "Error select Thai ID applet: Transaction failed.", "[E08] Reader response error.\n"},
        FailureCase{"E09", [](FakeSystem& s) { s.card.selectResponse = "\x6A\x82"; },
                    "Error card is not a Thai national ID card (SW 6a 82)", "[E09] Reader response error.\n"},
        FailureCase{"E09_one_byte", [](FakeSystem& s) { s.card.selectResponse = "\x90"; },
                    "Error card is not a Thai national ID card (SW 90)", "[E09] Reader response error.\n"},
        FailureCase{"E10_unreadable", [](FakeSystem& s) { s.card.fields.erase(0x0004); },
                    "Error read citizen id from card", "[E10] Reader response error.\n"},
        FailureCase{"E10_blank", [](FakeSystem& s) { s.card.fields[0x0004] = "      \0\0\0"s; },
                    "Error read citizen id from card", "[E10] Reader response error.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCardTest, CardInTheSecondReaderIsRead) {
  FakeSystem sys = thaiCardSystem();
  sys.readers = {{"Reader A", Error("No smart card inserted.")}, {"Reader B", std::nullopt}};
  Outcome out = read(sys);
  EXPECT_EQ(out.resp.status, "success");
  // The refused attempt on Reader A counts as well.
  EXPECT_EQ(sys.log.connects, 2);
}

TEST(ReadCardTest, SelectAnsweredWith9000IsAcceptedLikeA61) {
  FakeSystem sys = thaiCardSystem();
  // Without the s suffix the literal would end at its zero byte and leave the one-byte answer that
  // E09_one_byte expects to be refused.
  sys.card.selectResponse = "\x90\x00"s;
  EXPECT_EQ(read(sys).resp.status, "success");
}

TEST(ReadCardTest, AtrFromStatusWhenTheAttributeIsMissing) {
  FakeSystem sys = thaiCardSystem();
  sys.card.attribFails = true;
  EXPECT_EQ(read(sys).resp.status, "success");
}

TEST(ReadCardTest, AtrBeginning3B67SwitchesEveryGetResponseToP2One) {
  FakeSystem sys = thaiCardSystem();
  sys.card.atr = "\x3B\x67\x00\x00\xA5\x20\x40\x10\x1F\x90\x00"s;
  Outcome out = read(sys);
  ASSERT_EQ(out.resp.status, "success");
  int getResponses = 0;
  for (const auto& c : sys.log.commands) {
    // 00 C0 begins a GET RESPONSE command; the fourth byte is P2, which must be 01 for this kind
    // of ATR.
    if (c.starts_with("\x00\xC0"s)) {
      ++getResponses;
      EXPECT_EQ(c.substr(0, 4), "\x00\xC0\x00\x01"s);
    }
  }
  // Nine fields and twenty photo chunks. The count also keeps the loop from passing when it
  // matches no command.
  EXPECT_EQ(getResponses, 29);
}

TEST(ReadCardTest, FailedPhotoChunkIsLeftOutAndLaterFieldsNeverFailTheRead) {
  FakeSystem sys = thaiCardSystem();
  sys.card.failingPhotoChunks = {3};
  sys.card.fields.erase(0x00F6);  // issuer unreadable
  Outcome out = read(sys);
  ASSERT_EQ(out.resp.status, "success");
  // Chunk 3 covers bytes 765 to 1019. The chunks after it close up without a gap, leaving 4845
  // bytes.
  std::string want = sys.card.photo.substr(0, 3 * 255) + sys.card.photo.substr(4 * 255);
  EXPECT_TRUE(out.resp.cardData.photo == base64Encode(want)) << "photo of " << out.resp.cardData.photo.size() << " Base64 characters differs";
  EXPECT_EQ(out.resp.cardData.issuer, "");
  EXPECT_THAT(out.console, ::testing::HasSubstr("getData: Transaction failed.\ngetPhoto: Transaction failed.\n"));
}

TEST(ReadCardTest, UnexpectedFailureIsCaughtAfterEverythingIsReleased) {
  FakeSystem sys = thaiCardSystem();
  // The select and at most nine fields of two commands each come before the photo, 19 in all, so
  // this one falls among its 40 commands.
  sys.card.throwOnCommand = 25;  // inside the photo reads
  Outcome out = read(sys);
  EXPECT_EQ(out.resp.status, "error");
  EXPECT_EQ(out.resp.message, "Error reading card: index out of range [5] with length 2");
  EXPECT_EQ(out.console, "[E99] Reader panic: index out of range [5] with length 2\n");
  EXPECT_EQ(out.resp.cardData.cid, "1101700203451");  // what was read before the failure stays
  EXPECT_EQ(out.resp.cardData.prefixTH, "นาย");
  EXPECT_EQ(sys.log.disconnects, 1);
  EXPECT_EQ(sys.log.releases, 1);
  // Written as a branch so the thread-safety analysis sees the lock taken before it is released.
  if (readerLock().try_lock()) {
    // Taken only to show that it was free; given back so that later reads are not blocked.
    readerLock().unlock();
  } else {
    ADD_FAILURE() << "the reader lock is still held";
  }
}

// With # the parts count by position: A###B gives A, two empty parts and B, so the first name is
// empty and B is the last name. Without # the text is split at spaces: two words are first and
// last name, while with three or more the first word is the prefix and the rest after the second
// forms the last name. A single word ends up as the prefix.
TEST(SplitNameTest, Table) {
  struct Case {
    std::string in, prefix, first, last;
  };
  const Case cases[] = {
      {"นาย#สมชาย##ใจดี", "นาย", "สมชาย", "ใจดี"},
      {"Mr.#Somchai##Jaidee", "Mr.", "Somchai", "Jaidee"},
      {"Somchai Jaidee", "", "Somchai", "Jaidee"},
      {"Mr. Somchai  Na Ayutthaya", "Mr.", "Somchai", "Na Ayutthaya"},
      {"Somchai", "Somchai", "", ""},
      {"", "", "", ""},
      {" Mrs. # Malee ## Srisuk # extra", "Mrs.", "Malee", "Srisuk"},
      {"A###B", "A", "", "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitName(c.in), std::make_tuple(c.prefix, c.first, c.last)) << c.in;
  }
}

}  // namespace
}  // namespace orva::service
