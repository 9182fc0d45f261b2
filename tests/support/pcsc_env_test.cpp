// The private pcscd with the virtual ID card, driven through libpcsclite with the card's real
// command APDUs: what a host sees must match what the card itself says it holds (--dump).
#include "support/pcsc_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/cp874.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "support/wait.h"
#include "vcard/thai_id_apdu.h"

namespace orva::test {
namespace {

using std::chrono::seconds;
namespace thaiid = orva::thaiid;

// Zero bytes survive because the string is built from a range; a literal such as "\x90\x00" would
// end at its NUL.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }
// The last two bytes of a response. Anything shorter comes back whole, because size() - 2 would
// wrap around and substr would throw; the comparison with 90 00 then simply fails.
std::string statusWord(const std::string& r) { return r.size() >= 2 ? r.substr(r.size() - 2) : r; }

// Runs the card program to its end and parses what it printed. A failed start, a timeout or a
// nonzero exit gives a JSON null, and bad text a discarded value; neither is an object, so callers
// must check is_object() before they index it.
nlohmann::json cardDump() {
  auto p = Process::start(ORVA_VCARD_PATH, {"--dump"});
  if (!p) return {};
  if ((*p)->wait(seconds(10)) != 0) return {};
  return nlohmann::json::parse((*p)->stdoutText(), nullptr, false);
}

// A field as a host decodes it: Windows-874 to UTF-8, spaces and NULs trimmed.
std::string decodeField(const std::string& data) {
  // The explicit length 2 keeps the NUL in the trim set; without it the view would end at the NUL
  // and only spaces would be trimmed.
  return std::string(trimBytes(decodeWindows874(data), std::string_view(" \0", 2)));
}

// Steps shared by the tests below. Each test gets its own pcscd from PcscTest and inserts the card
// itself, since the card's arguments differ from test to test.
class VirtualCardTest : public PcscTest {
 protected:
  // READ BINARY then GET RESPONSE, as a host reads one field; returns the GET RESPONSE answer.
  static std::string readField(CardConnection& c, std::uint16_t offset, std::uint8_t length, bool p2One = false) {
    auto read = c.transmit(thaiid::readBinary(offset, length));
    EXPECT_TRUE(read) << read.error().message();
    if (!read) return {};
    // 61 xx announces xx bytes ready to fetch. A mismatch is only recorded, so GET RESPONSE is
    // still sent and the caller sees that answer too. The returned string includes the status
    // word: a 13-byte field comes back as 15 bytes.
    EXPECT_EQ(*read, bytes({0x61, length}));
    auto resp = c.transmit(thaiid::getResponse(p2One, length));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp.value_or("");
  }
};

// Only reader 1 gets a card, so the test also shows that the two readers are told apart: reader 0
// must still refuse a connection.
TEST_F(VirtualCardTest, CardInSecondReaderAnswersTheCitizenNumberRead) {
  nlohmann::json dump = cardDump();
  ASSERT_TRUE(dump.is_object());
  ASSERT_TRUE(pcsc().insertCard(1));

  auto empty = CardConnection::connect(pcsc().readerName(0));
  ASSERT_FALSE(empty) << "reader 0 has no card";
  EXPECT_NE(empty.error().message().find("0x8010000C"), std::string::npos) << empty.error().message();

  auto c = CardConnection::connect(pcsc().readerName(1));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(thaiid::atrWantsP2One((*c)->atr())) << hexSpaced((*c)->atr());
  EXPECT_EQ((*c)->transmit(thaiid::kSelectApplet).value_or(""), bytes({0x61, 0x0A}));
  std::string resp = readField(**c, 0x0004, 13);
  ASSERT_EQ(resp.size(), 15u) << hexSpaced(resp);
  EXPECT_EQ(resp.substr(0, 13), dump["citizen_code"].get<std::string>());
  EXPECT_EQ(statusWord(resp), bytes({0x90, 0x00}));
}

// The ATR decides which GET RESPONSE the card accepts; the other form is refused, so a host that
// chose wrongly reads nothing.
TEST_F(VirtualCardTest, GetResponseP2FollowsTheAtr) {
  // p2One is the GET RESPONSE form that the card started with args must accept; the loop sends
  // both forms to each card.
  struct Case {
    std::vector<std::string> args;
    bool p2One;
  };
  for (const Case& tc : {Case{{}, false}, Case{{"--atr-3b67"}, true}}) {
    SCOPED_TRACE(tc.p2One ? "ATR 3B 67" : "other ATR");
    ASSERT_TRUE(pcsc().insertCard(0, tc.args));
    {
      // The inner block ends the connection before the card program is stopped below.
      auto c = CardConnection::connect(pcsc().readerName(0));
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(thaiid::atrWantsP2One((*c)->atr()), tc.p2One) << hexSpaced((*c)->atr());
      ASSERT_EQ((*c)->transmit(thaiid::kSelectApplet).value_or(""), bytes({0x61, 0x0A}));
      ASSERT_EQ((*c)->transmit(thaiid::readBinary(0x00E1, 1)).value_or(""), bytes({0x61, 0x01}));
      // The wrong form goes first, and no READ BINARY is repeated before the right one. So the
      // refusal with 6A 86 must leave the pending byte in place, and the next command still
      // fetches '1' followed by 90 00.
      EXPECT_EQ((*c)->transmit(thaiid::getResponse(!tc.p2One, 1)).value_or(""), bytes({0x6A, 0x86}));
      EXPECT_EQ((*c)->transmit(thaiid::getResponse(tc.p2One, 1)).value_or(""), bytes({'1', 0x90, 0x00}));
    }
    // SIGTERM ends the card cleanly and the reader goes empty.
    EXPECT_EQ(pcsc().card(0)->stop(), 0) << pcsc().card(0)->stdoutText();
    // The card program has already ended here; this call waits for the reader to report no card,
    // so the next case starts with an empty reader.
    ASSERT_TRUE(pcsc().removeCard(0));
  }
}

TEST_F(VirtualCardTest, NotThaiCardRefusesTheAppletSelect) {
  ASSERT_TRUE(pcsc().insertCard(0, {"--not-thai"}));
  auto c = CardConnection::connect(pcsc().readerName(0));
  ASSERT_TRUE(c) << c.error().message();
  // 6A 82 is the ISO 7816 status for a file or application that is not found. The connection
  // itself succeeds, so only the select tells a host that this is another kind of card.
  EXPECT_EQ((*c)->transmit(thaiid::kSelectApplet).value_or(""), bytes({0x6A, 0x82}));
}

// All 59 exchanges of a full read: the card's bytes decode to what --dump promises, and the
// exchange log has one line per exchange in order.
TEST_F(VirtualCardTest, FullReadMatchesTheDumpAndIsLogged) {
  nlohmann::json dump = cardDump();
  ASSERT_TRUE(dump.is_object());
  // The log lives in the environment's folder, which is deleted with the PcscEnv, so it has to be
  // read before the test ends.
  std::string logPath = joinPath(pcsc().dir(), "apdu.log");
  ASSERT_TRUE(pcsc().insertCard(0, {"--log", logPath}));
  auto c = CardConnection::connect(pcsc().readerName(0));
  ASSERT_TRUE(c) << c.error().message();

  std::vector<std::string> sent;
  // Records each command before sending it, so that sent can be compared with the card's log by
  // position. A failed transmit becomes an empty string, which fails the caller's comparison.
  // Every command of this test must go through here, or the counts below no longer match.
  auto exchange = [&](const std::string& cmd) {
    sent.push_back(cmd);
    return (*c)->transmit(cmd).value_or("");
  };
  ASSERT_EQ(exchange(thaiid::kSelectApplet), bytes({0x61, 0x0A}));
  std::map<std::string, std::string> fields;
  for (const auto& f : thaiid::kFields) {
    ASSERT_EQ(exchange(thaiid::readBinary(f.offset, f.length)), bytes({0x61, f.length}));
    std::string resp = exchange(thaiid::getResponse(false, f.length));
    ASSERT_EQ(resp.size(), f.length + 2u) << f.key;
    ASSERT_EQ(statusWord(resp), bytes({0x90, 0x00})) << f.key;
    fields[std::string(f.key)] = decodeField(resp.substr(0, f.length));
  }
  std::string photo;
  // Each chunk answers with 255 data bytes and 2 status bytes, 257 in all. Only the data is
  // joined, and 20 chunks of 255 give the 5100 bytes checked below.
  for (int i = 0; i < thaiid::kPhotoChunks; ++i) {
    ASSERT_EQ(exchange(thaiid::readBinary(thaiid::photoChunkOffset(i), thaiid::kPhotoChunkSize)),
              bytes({0x61, 0xFF}));
    std::string resp = exchange(thaiid::getResponse(false, thaiid::kPhotoChunkSize));
    ASSERT_EQ(resp.size(), 257u) << "chunk " << i;
    photo += resp.substr(0, 255);
  }

  auto s = [&](const char* key) { return dump[key].get<std::string>(); };
  for (const char* key : {"citizen_code", "birth_date", "gender", "issuer", "issue_date", "expire_date"}) {
    EXPECT_EQ(fields[key], s(key)) << key;
  }
  // The card joins the name parts with #; the double # leaves one empty part between first and
  // last name.
  EXPECT_EQ(fields["th_name"], s("th_prefix") + "#" + s("th_firstname") + "##" + s("th_lastname"));
  EXPECT_EQ(fields["en_name"], s("en_prefix") + "#" + s("en_firstname") + "##" + s("en_lastname"));
  EXPECT_NE(fields["address"], s("address")) << "the card keeps its runs of #";
  // One pass can leave new pairs behind, so the replacement repeats until none is left: "####"
  // becomes "##", then "#".
  std::string collapsed = fields["address"];
  while (collapsed.find("##") != std::string::npos) collapsed = replaceAll(collapsed, "##", "#");
  EXPECT_EQ(collapsed, s("address"));

  EXPECT_EQ(base64Encode(photo), s("photo"));
  ASSERT_EQ(photo.size(), 5100u);
  EXPECT_EQ(photo.substr(0, 3), bytes({0xFF, 0xD8, 0xFF})) << "a JPEG begins with SOI";
  auto eoi = photo.rfind(bytes({0xFF, 0xD9}));
  ASSERT_NE(eoi, std::string::npos);
  EXPECT_GT(eoi, 4000u) << "a photo of about 5 kB";
  // The search starts past the two marker bytes; npos means that only zeros, or nothing at all,
  // follow them.
  EXPECT_EQ(photo.find_first_not_of('\0', eoi + 2), std::string::npos) << "zero padding after the JPEG";

  auto log = readFile(logPath);
  ASSERT_TRUE(log);
  // Trimming drops the final newline, which would otherwise add an empty last line to the count.
  auto lines = splitOn(trimSpace(*log), "\n");
  // One select, two exchanges for each of 9 fields and two for each of 20 photo chunks: 1 + 18 +
  // 40 = 59.
  ASSERT_EQ(lines.size(), 59u);
  ASSERT_EQ(sent.size(), 59u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A log line is the command in lower-case hex, a space, then the answer; only the part before
    // the space is compared with what was sent.
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), hexLower(sent[i])) << "line " << i;
  }
  EXPECT_EQ(lines[0], "00a4040008a000000054480001 610a");
}

// A short GET RESPONSE answer (fewer than 2 bytes) is what makes a host's read of that piece fail;
// the card stays inserted and answers the next commands normally.
TEST_F(VirtualCardTest, FailingChunkAndShortResponsesReachTheHostShort) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> shortChunks;  // photo chunks expected short
    bool citizenShort;
  };
  // Chunks 0 to 4 are enough for both cases: with chunk 3 failing, chunks 0 to 2 and 4 must still
  // arrive whole, so the fault stays with its own chunk.
  for (const Case& tc : {Case{{"--fail-photo-chunk", "3"}, {3}, false},
                         Case{{"--short-responses"}, {0, 1, 2, 3, 4}, true}}) {
    SCOPED_TRACE(tc.args[0]);
    ASSERT_TRUE(pcsc().insertCard(0, tc.args));
    {
      auto c = CardConnection::connect(pcsc().readerName(0));
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_EQ((*c)->transmit(thaiid::kSelectApplet).value_or(""), bytes({0x61, 0x0A}));
      std::string citizen = readField(**c, 0x0004, 13);
      EXPECT_EQ(citizen.size() < 2, tc.citizenShort) << hexSpaced(citizen);
      for (int i = 0; i <= 4; ++i) {
        std::string resp = readField(**c, thaiid::photoChunkOffset(i), thaiid::kPhotoChunkSize);
        bool isShort = std::find(tc.shortChunks.begin(), tc.shortChunks.end(), i) != tc.shortChunks.end();
        // A short answer is exactly 1 byte. A failed transmit would give 0 bytes from readField,
        // so the two cannot be confused.
        EXPECT_EQ(resp.size(), isShort ? 1u : 257u) << "chunk " << i;
      }
    }
    auto present = pcsc().cardPresent(0);
    EXPECT_TRUE(present && *present);
    ASSERT_TRUE(pcsc().removeCard(0));
  }
}

// SIGKILL gives pcscd no chance to shut down in order, so the card program has to notice the lost
// connection by itself. If it were still running after 5 seconds, wait() would return none, which
// is not equal to 1 either.
TEST_F(VirtualCardTest, CardExitsWithAMessageWhenPcscdGoes) {
  auto card = pcsc().insertCard(0);
  ASSERT_TRUE(card);
  pcsc().pcscd().kill9();
  EXPECT_EQ((*card)->wait(seconds(5)), 1);
  EXPECT_NE((*card)->stdoutText().find("the reader closed the connection"), std::string::npos)
      << (*card)->stdoutText();
}

}  // namespace
}  // namespace orva::test
