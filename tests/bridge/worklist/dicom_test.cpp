/*
 * Checks a DICOM worklist service at the byte level: association negotiation, message exchange,
 * the server loop, data set encoding and parsing, and query matching. Requests are built by hand
 * with small byte builders, queued in a memory port or sent over a loopback socket, and run
 * through acceptAssociation() and then receive() and send(), or through Server::serve(). What the
 * code writes back is taken apart by separate readers here, so a mistake shared by its encoder and
 * decoder still shows. On Linux the same code also talks to DCMTK programs. An allocation watch in
 * the global operator new bounds the buffer that reading a PDU may ask for.
 */
#include "bridge/worklist/dicom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/worklist/dicom_server.h"
#include "net/tcp.h"
#include "support/wait.h"

#if !defined(_WIN32)
#include "support/process.h"
#endif

// Allocation accounting: while a thread watches, the largest single allocation it makes. Replacing
// the global operator new observes every buffer the code under test asks for.
namespace {
// Per thread, so a buffer allocated by another thread, such as a peer that is writing, does not
// disturb the measurement, and operator new needs no lock.
thread_local bool tWatching = false;
thread_local size_t tLargest = 0;
}  // namespace

#pragma GCC diagnostic push
// GCC takes the replacement pair below for a mismatch of its own new with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // The throwing array form forwards here, so its requests are measured as well. The recorded size
  // is the one asked for, before a request for 0 is raised to 1.
  if (tWatching && n > tLargest) tLargest = n;
  // malloc(0) may return null, which would be taken for exhausted memory; asking for one byte
  // gives a real pointer for empty allocations too.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Every other unaligned form is replaced too, so no allocation of the program pairs one of these
// with the runtime's own (sanitizers report such a pair as a mismatch).
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
// The new forms above get their memory from malloc, so these delete forms must hand it to free;
// the size argument of the sized forms is not needed for that.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orva::bridge::dicom {
namespace {

// ---- Byte builders, written independently of the code under test ----

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }
// High half first: 0x00010002 becomes 00 01 00 02.
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
// Low half first, and each half low byte first: 0x00010002 becomes 02 00 01 00.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
uint32_t readBE16(std::string_view b, size_t i) {
  // The casts stop a byte of 0x80 or more from being sign-extended where char is signed; 0xFF
  // would otherwise set the upper bits of the result. The caller must make sure that i + 1 lies
  // inside b, since indexing is not checked.
  return static_cast<uint8_t>(b[i]) << 8 | static_cast<uint8_t>(b[i + 1]);
}
uint32_t readBE32(std::string_view b, size_t i) { return readBE16(b, i) << 16 | readBE16(b, i + 2); }

// An association item or sub-item: type, a zero byte, a 16-bit length of the value alone, the
// value. be16 keeps the low 16 bits, so the value must be shorter than 65536 bytes.
std::string item(uint8_t type, std::string_view value) {
  return std::string{static_cast<char>(type), '\0'} + be16(static_cast<uint32_t>(value.size())) + std::string(value);
}
// The PDU framing is a 6-byte header followed by the body. The length leaves the header out, so
// readers step by 6 plus the length.
std::string pdu(uint8_t type, std::string_view body) {
  return std::string{static_cast<char>(type), '\0'} + be32(static_cast<uint32_t>(body.size())) + std::string(body);
}
std::string pad16(std::string s) {
  // resize also cuts, so the result is 16 bytes even for a longer string.
  s.resize(16, ' ');
  return s;
}

// One presentation context to propose. The list of transfer syntaxes may be empty, which gives a
// context item holding just the abstract syntax.
struct Proposal {
  uint8_t id;
  std::string abstract;
  std::vector<std::string> syntaxes;
};

// An A-ASSOCIATE-RQ body; userInfo is the content of the user-information item (none when empty).
std::string requestBody(const std::string& called16, const std::string& calling16, const std::vector<Proposal>& proposals,
                        const std::string& userInfo = "") {
  // The fixed part is 2 + 2 + 16 + 16 + 32 = 68 bytes, and the items start right after it. Both
  // titles must come in at 16 bytes, or everything behind them shifts.
  std::string b = be16(1) + be16(0) + called16 + calling16 + std::string(32, '\0');
  b += item(0x10, "1.2.840.10008.3.1.1.1");
  for (const auto& p : proposals) {
    // A context item starts with its id and three zero bytes; the abstract syntax and the transfer
    // syntaxes follow as sub-items.
    std::string c{static_cast<char>(p.id), '\0', '\0', '\0'};
    c += item(0x30, p.abstract);
    for (const auto& ts : p.syntaxes) c += item(0x40, ts);
    b += item(0x20, c);
  }
  if (!userInfo.empty()) b += item(0x50, userInfo);
  return b;
}
std::string maxLength(uint32_t v) { return item(0x51, be32(v)); }

const std::string kImplicit(kImplicitVRLittleEndian);
const std::string kExplicit(kExplicitVRLittleEndian);
const std::string kMWL(kModalityWorklistFindUID);
const std::string kEcho(kVerificationUID);

// The smallest useful request: one worklist context with id 1 in implicit encoding. Tests that
// send on context 1 rely on that id being negotiated here.
std::string simpleRequest(const std::string& userInfo = "") {
  return pdu(1, requestBody(pad16("ORVA"), pad16("MODALITY1"), {{1, kMWL, {kImplicit}}}, userInfo));
}

// The A-ASSOCIATE-AC as a peer reads it.
struct AcceptPDU {
  std::string called, calling, appContext;
  std::vector<std::tuple<int, int, std::string>> contexts;  // id, result, transfer syntax
  // Stays empty when the answer carries no 0x51 sub-item, so a missing limit differs from a limit
  // of 0.
  std::optional<uint32_t> maxLen;
  std::string implClass, implVersion;
};

// Expects the answer PDU and nothing behind it, so tests call it before anything more is written.
// It uses EXPECT because ASSERT cannot return from a function with a result.
AcceptPDU parseAccept(std::string_view w) {
  AcceptPDU a;
  EXPECT_GE(w.size(), 6u + 68u);
  // 74 is the 6-byte header plus the 68 fixed bytes. Without this return the reads below would run
  // past the end of a short answer.
  if (w.size() < 74) return a;
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(readBE32(w, 2), w.size() - 6);
  std::string_view b = w.substr(6);
  EXPECT_EQ(readBE16(b, 0), 1u);
  EXPECT_EQ(readBE16(b, 2), 0u);
  a.called = b.substr(4, 16);
  a.calling = b.substr(20, 16);
  EXPECT_EQ(b.substr(36, 32), std::string(32, '\0'));
  for (size_t p = 68; p + 4 <= b.size();) {
    uint8_t type = static_cast<uint8_t>(b[p]);
    // substr stops at the end of the body, and the step below uses the size actually obtained, so
    // an item with too large a length ends the walk instead of reading outside.
    std::string_view c = b.substr(p + 4, readBE16(b, p + 2));
    p += 4 + c.size();
    if (type == 0x10) a.appContext = c;
    if (type == 0x21) {
      // An answered context is id, zero, result, zero, then the transfer syntax sub-item: its type
      // at 4, its length at 6 and its value from 8.
      EXPECT_EQ(c[4], 0x40);
      a.contexts.emplace_back(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[2]), c.substr(8, readBE16(c, 6)));
    }
    if (type == 0x50) {
      for (size_t q = 0; q + 4 <= c.size();) {
        uint8_t st = static_cast<uint8_t>(c[q]);
        std::string_view v = c.substr(q + 4, readBE16(c, q + 2));
        q += 4 + v.size();
        if (st == 0x51) a.maxLen = readBE32(v, 0);
        if (st == 0x52) a.implClass = v;
        if (st == 0x55) a.implVersion = v;
      }
    }
  }
  return a;
}

struct PDV {
  // In control, bit 1 marks a command fragment and bit 2 the last fragment of its part. 3 is
  // therefore a complete or final command piece, and 0 a data set piece with more to come.
  uint8_t ctx, control;
  std::string bytes;
};
// The PDVs of each P-DATA-TF PDU in a written stream (other PDUs skipped).
std::vector<std::vector<PDV>> pdataPDUs(std::string_view w) {
  std::vector<std::vector<PDV>> out;
  for (size_t p = 0; p + 6 <= w.size();) {
    uint8_t type = static_cast<uint8_t>(w[p]);
    std::string_view body = w.substr(p + 6, readBE32(w, p + 2));
    p += 6 + body.size();
    // Association and release PDUs are passed over, so the whole of written() can be given without
    // cutting off the association answer first.
    if (type != 4) continue;
    out.emplace_back();
    for (size_t q = 0; q + 6 <= body.size();) {
      // The PDV length counts the context and control bytes but not itself. For "ABCD" it is 6:
      // four bytes are copied from q + 6, and q moves on by 10. A length below 2 would wrap
      // around, so the stream must be well formed.
      uint32_t len = readBE32(body, q);
      out.back().push_back({static_cast<uint8_t>(body[q + 4]), static_cast<uint8_t>(body[q + 5]),
                            std::string(body.substr(q + 6, len - 2))});
      q += 4 + len;
    }
  }
  return out;
}

// One PDU holding one PDV. For two bytes of content the PDV length is 4 and the PDU length 8.
std::string pdata(uint8_t ctx, uint8_t control, std::string_view bytes) {
  return pdu(4, be32(static_cast<uint32_t>(bytes.size() + 2)) + std::string{static_cast<char>(ctx), static_cast<char>(control)} +
                    std::string(bytes));
}

// An association accepted from the request plus whatever the peer sends after it.
struct Accepted {
  // Kept next to the association so that a test can read what was written even when accepting
  // failed.
  std::shared_ptr<MemoryPort> port;
  orva::Result<DcmAssoc> assoc;
};
Accepted accept(const std::string& request, const std::string& after = "") {
  // The peer's whole side of the conversation is queued up front. When it runs out the reader sees
  // end of stream, as if the peer had closed.
  auto port = std::make_shared<MemoryPort>(request + after);
  auto assoc = acceptAssociation(port, "ORVA");
  return {port, std::move(assoc)};
}

// ---- Association ----

TEST(DicomAssociation, NegotiatesEachContextAndAnswersWithOurLayout) {
  // Titles padded with spaces are trimmed; sub-item values lose trailing spaces and NULs.
  auto req = pdu(1, requestBody(pad16("  ORVA"), pad16("MODALITY1"),
                                {
                                    {1, kMWL, {kExplicit}},                       // explicit only → explicit
                                    {3, kMWL, {kExplicit, kImplicit}},            // both → implicit wins
                                    {5, kEcho + std::string(1, '\0'), {kImplicit + " "}},
                                    {7, "1.2.840.10008.5.1.4.1.1.1", {kImplicit}},  // CR storage: result 3
                                    {9, kMWL, {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2.4.50"}},  // result 4
                                    {11, kMWL, {}},
                                }));
  auto [port, assoc] = accept(req);
  ASSERT_TRUE(assoc) << assoc.error().message();
  EXPECT_EQ(assoc->calling, "MODALITY1");
  EXPECT_EQ(assoc->called, "ORVA");
  // The request has no user information, so the default of 16384 applies.
  EXPECT_EQ(assoc->peerMax, 16384u);
  // Contexts 7, 9 and 11 are refused and do not enter the map, though the answer below still lists
  // them.
  ASSERT_EQ(assoc->contexts.size(), 3u);
  EXPECT_EQ(assoc->contexts.at(1).abstract, kMWL);
  EXPECT_TRUE(assoc->contexts.at(1).explicitVR);
  EXPECT_FALSE(assoc->contexts.at(3).explicitVR);
  EXPECT_EQ(assoc->contexts.at(5).abstract, kEcho);
  EXPECT_FALSE(assoc->contexts.at(5).explicitVR);

  auto ac = parseAccept(port->written());
  // The called title arrived with two leading spaces. The answer holds the trimmed title padded
  // anew, not a copy of the request's field.
  EXPECT_EQ(ac.called, "ORVA            ");
  EXPECT_EQ(ac.calling, "MODALITY1       ");
  EXPECT_EQ(ac.appContext, "1.2.840.10008.3.1.1.1");
  using C = std::tuple<int, int, std::string>;
  // The answer has one entry per proposed context, in the order proposed. Result 3 refuses the
  // abstract syntax and 4 the transfer syntaxes, which includes proposing none. A refused entry
  // still carries a transfer syntax, here the implicit one.
  EXPECT_EQ(ac.contexts, (std::vector<C>{{1, 0, kExplicit},
                                         {3, 0, kImplicit},
                                         {5, 0, kImplicit},
                                         {7, 3, kImplicit},
                                         {9, 4, kImplicit},
                                         {11, 4, kImplicit}}));
  // The announced limit of 1 MiB is also the largest PDU body that is accepted on reading, as the
  // tests for bad requests show.
  EXPECT_EQ(ac.maxLen, 1048576u);
  EXPECT_EQ(ac.implClass, kImplementationClassUID);
  EXPECT_EQ(ac.implVersion, "DEVAZADIRI");
}

TEST(DicomAssociation, LongTitlesAreCutTo16InTheAnswer) {
  // A 16-byte title with no padding fills its field exactly.
  auto [port, assoc] = accept(pdu(1, requestBody("ABCDEFGHIJKLMNOP", pad16("X"), {})));
  // The request proposes no context at all and is still accepted.
  ASSERT_TRUE(assoc);
  EXPECT_EQ(assoc->called, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(parseAccept(port->written()).called, "ABCDEFGHIJKLMNOP");
}

TEST(DicomAssociation, PeerMaximumLength) {
  struct Case {
    const char* name;
    std::string userInfo;
    uint32_t want;
  };
  // 1024 is the smallest stated maximum that is taken; smaller ones, 0 included, leave the
  // default. In the last case the second sub-item is cut to 6 of its 8 bytes: its header promises
  // four value bytes and two are there, so the 4096 read before it stands.
  const Case cases[] = {
      {"none", "", 16384},
      {"zero means no limit and is ignored", maxLength(0), 16384},
      {"below 1024 ignored", maxLength(1023), 16384},
      {"1024 taken", maxLength(1024), 1024},
      {"large taken", maxLength(1 << 22), 1 << 22},
      {"wrong sub-item length ignored", item(0x51, be16(4096)), 16384},
      {"among other sub-items", item(0x52, "1.2.3") + maxLength(32768) + item(0x55, "X"), 32768},
      {"sub-item running past the item stops reading", maxLength(4096) + item(0x51, be32(8192)).substr(0, 6), 4096},
  };
  for (const auto& c : cases) {
    auto [port, assoc] = accept(simpleRequest(c.userInfo));
    ASSERT_TRUE(assoc) << c.name << ": " << assoc.error().message();
    EXPECT_EQ(assoc->peerMax, c.want) << c.name;
  }
}

TEST(DicomAssociation, BadRequestsFailWithoutAnswer) {
  std::string good = requestBody(pad16("ORVA"), pad16("M"), {{1, kMWL, {kImplicit}}});
  // Only the header is supplied. If the body were waited for, the failure would be end of stream
  // and not the size error expected below.
  std::string huge = std::string{1, 0} + be32(1024 * 1024 + 1);  // refused before the body is read
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // 67 bytes is one short of the fixed part of a request. The two truncation cases differ in where
  // the data ends: one loses the last byte of an item's value, the other stops after two bytes of
  // a new item's four-byte header.
  const Case cases[] = {
      {"P-DATA first", pdata(1, 3, "xx"), "dicom: expected A-ASSOCIATE-RQ"},
      {"release first", pdu(5, std::string(4, '\0')), "dicom: expected A-ASSOCIATE-RQ"},
      {"67-byte body", pdu(1, good.substr(0, 67)), "dicom: expected A-ASSOCIATE-RQ"},
      {"item past the body", pdu(1, good.substr(0, good.size() - 1)), "dicom: truncated association item"},
      {"item header cut", pdu(1, good + std::string("\x50\x00", 2)), "dicom: truncated association item"},
      {"PDU over 1 MiB", huge, "dicom: PDU too large"},
  };
  for (const auto& c : cases) {
    auto [port, assoc] = accept(c.input);
    ASSERT_FALSE(assoc) << c.name;
    EXPECT_EQ(assoc.error().message(), c.want) << c.name;
    // Nothing at all may be written for a malformed request, not even a rejection PDU.
    EXPECT_EQ(port->written(), "") << c.name;
  }
  // A PDU of exactly 1 MiB is read: the request padded with empty items of unknown type.
  ASSERT_EQ(good.size() % 4, 0u);
  // Four zero bytes read as an item of type 0 and length 0, so the padding must be a multiple of
  // four. 1 MiB is one already, hence the check on the request's own size; a remainder would fail
  // as a truncated item.
  auto [port, assoc] = accept(pdu(1, good + std::string(1024 * 1024 - good.size(), '\0')));
  ASSERT_TRUE(assoc) << assoc.error().message();
  EXPECT_EQ(assoc->contexts.size(), 1u);
}

// ---- Sending and receiving ----

TEST(DicomMessages, SendFragmentsToThePeerMaximum) {
  struct Case {
    const char* name;
    std::string userInfo;
    std::optional<uint32_t> forceMax;  // set directly: below what a request can state
    size_t size;
    std::vector<size_t> want;
  };
  // Each fragment costs 12 bytes of framing, 6 for the PDU header and 6 for the PDV header, so a
  // maximum of 16384 leaves 16372: 40000 = 16372 + 16372 + 7256. A part that fits exactly gets no
  // empty fragment after it, while an empty part still goes out as one empty fragment, which
  // carries the last flag. With a maximum of 100 the fragments hold 512 bytes, so 1100 splits into
  // 512, 512 and 76.
  const Case cases[] = {
      {"max 0 keeps 16384", maxLength(0), {}, 40000, {16372, 16372, 7256}},
      {"max 1024", maxLength(1024), {}, 2024, {1012, 1012}},
      {"exact multiple", maxLength(1024), {}, 1012, {1012}},
      {"at least 512", "", 100, 1100, {512, 512, 76}},
      {"empty part", "", {}, 0, {0}},
  };
  for (const auto& c : cases) {
    for (bool command : {true, false}) {
      auto [port, assoc] = accept(simpleRequest(c.userInfo));
      ASSERT_TRUE(assoc);
      if (c.forceMax) assoc->peerMax = *c.forceMax;
      size_t before = port->written().size();
      std::string bytes(c.size, '\0');
      // The pattern repeats after 256 bytes. Fragments of 1012 or 16372 bytes are not multiples of
      // that, so a swapped or repeated one changes the joined result.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
      ASSERT_TRUE(assoc->send(1, command, bytes));
      auto pdus = pdataPDUs(std::string_view(port->written()).substr(before));
      ASSERT_EQ(pdus.size(), c.want.size()) << c.name;
      std::string joined;
      for (size_t i = 0; i < pdus.size(); ++i) {
        ASSERT_EQ(pdus[i].size(), 1u) << c.name;
        const PDV& v = pdus[i][0];
        EXPECT_EQ(v.ctx, 1);
        EXPECT_EQ(v.bytes.size(), c.want[i]) << c.name << " fragment " << i;
        // For three fragments of a command the controls are 1, 1, 3; for a data set 0, 0, 2.
        uint8_t wantControl = (command ? 1 : 0) | (i + 1 == pdus.size() ? 2 : 0);
        EXPECT_EQ(v.control, wantControl) << c.name << " fragment " << i;
        joined += v.bytes;
      }
      EXPECT_EQ(joined, bytes) << c.name;
    }
  }
}

TEST(DicomMessages, SentMessagesAreReceivedWhole) {
  // What one association sends, another receives: command, then a data set over several PDUs.
  auto [sendPort, sender] = accept(simpleRequest(maxLength(1024)));
  ASSERT_TRUE(sender);
  // The second association must get the messages alone, so the first one's association answer is
  // left out of the stream.
  size_t start = sendPort->written().size();
  // The data set takes 3022 bytes: 14 for the padded name and 3008 for the id. At a maximum of
  // 1024 that is three PDUs of 1012, 1012 and 998 content bytes.
  std::vector<DcmElem> ident = {{0x00100010, "", "Doe^J", {}}, {0x00100020, "", std::string(3000, 'x'), {}}};
  std::string data = encodeElems(ident, false);
  ASSERT_TRUE(sender->send(1, true, buildCommand(kMWL, kCFindRSP, 7, kDataSetPresent, kStatusPending)));
  ASSERT_TRUE(sender->send(1, false, data));
  // The marker for a missing data set ends the message with its command. With kDataSetPresent here
  // the second receive() would go on waiting for data.
  ASSERT_TRUE(sender->send(1, true, buildCommand(kMWL, kCFindRSP, 7, kNoDataSet, kStatusSuccess)));
  std::string stream = sendPort->written().substr(start);

  auto [port, assoc] = accept(simpleRequest(), stream + pdu(5, std::string(4, '\0')));
  ASSERT_TRUE(assoc);
  auto first = assoc->receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ctxID, 1);
  EXPECT_EQ(elemUint16(first->command, kTagCommandField), kCFindRSP);
  EXPECT_EQ(elemUint16(first->command, kTagStatus), kStatusPending);
  EXPECT_EQ(elemString(first->command, kTagAffectedSOPClassUID), kMWL);
  EXPECT_EQ(first->dataset, data);
  auto second = assoc->receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(elemUint16(second->command, kTagStatus), kStatusSuccess);
  EXPECT_EQ(second->dataset, "");

  size_t before = port->written().size();
  // receive() answers the release request itself and then reports end of stream, so a caller needs
  // no release handling of its own.
  auto end = assoc->receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::eof));
  EXPECT_EQ(port->written().substr(before), pdu(6, std::string(4, '\0')));  // A-RELEASE-RP
}

TEST(DicomMessages, ReceiveReadsEveryPDVOfAPDU) {
  // Two PDVs in one PDU (command, then the whole data set), then a trailing stub too short for a
  // PDV header, which is ignored.
  std::string cmd = buildCommand(kMWL, kCFindRQ, 1, kDataSetPresent, 0);
  // Braces matter here: std::string{3, 3} is the two bytes 03 03, context and control, whereas
  // parentheses would make three copies. The second length of 6 covers context, control and
  // "ABCD".
  std::string pdvs = be32(static_cast<uint32_t>(cmd.size() + 2)) + std::string{3, 3} + cmd + be32(6) +
                     std::string{3, 2} + "ABCD" + std::string(3, '\0');
  auto [port, assoc] = accept(simpleRequest(), pdu(4, pdvs));
  ASSERT_TRUE(assoc);
  auto msg = assoc->receive();
  ASSERT_TRUE(msg) << msg.error().message();
  // The request negotiated context 1, yet the PDVs say 3: receive() reports the id as it arrived,
  // and comparing it with the negotiated contexts is up to the caller.
  EXPECT_EQ(msg->ctxID, 3);
  EXPECT_EQ(msg->commandBytes, cmd);
  EXPECT_EQ(msg->dataset, "ABCD");
}

TEST(DicomMessages, ReceiveErrorsAndEndOfStream) {
  std::string cmd = buildCommand(kMWL, kCFindRQ, 1, kDataSetPresent, 0);
  std::string bigData;
  // 16 pieces of 65536 bytes reach the limit without ending the data set. What follows then
  // decides: one more byte goes over it, and an empty last fragment completes the message at
  // exactly the limit.
  for (int i = 0; i < 16; ++i) bigData += pdata(1, 0, std::string(65536, 'a'));  // exactly 1 MiB, not last
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    bool eof;
  };
  // A PDV length of 1 cannot cover the context and control bytes, and a length of 10 goes beyond
  // the 5 bytes that follow it. The unparsable command announces a 16-byte value and supplies
  // none. An abort, a closed peer and a PDU cut after 20 bytes are all reported as end of stream.
  const Case cases[] = {
      {"PDV length below 2", pdu(4, be32(1) + "\x01\x03"), "dicom: bad PDV", false},
      {"PDV past the PDU", pdu(4, be32(10) + std::string{1, 3} + "abc"), "dicom: bad PDV", false},
      {"unexpected PDU type", pdu(9, ""), "dicom: unexpected PDU type 0x9", false},
      {"associate request again", simpleRequest(), "dicom: unexpected PDU type 0x1", false},
      {"data set over 1 MiB", pdata(1, 3, cmd) + bigData + pdata(1, 2, "x"), "dicom: dataset too large", false},
      {"command that does not parse", pdata(1, 3, std::string("\x00\x00\x00\x00\x10\x00\x00\x00", 8)),
       "dicom: truncated value", false},
      {"abort", pdu(7, std::string(4, '\0')), "", true},
      {"peer closed", "", "", true},
      {"cut inside a PDU", pdata(1, 3, cmd).substr(0, 20), "", true},
  };
  for (const auto& c : cases) {
    auto [port, assoc] = accept(simpleRequest(), c.input);
    ASSERT_TRUE(assoc);
    auto msg = assoc->receive();
    ASSERT_FALSE(msg) << c.name;
    EXPECT_EQ(msg.error().is(ErrorKind::eof), c.eof) << c.name << ": " << msg.error().message();
    // For end of stream the kind of error is what counts, so its wording is left unchecked.
    if (!c.eof) {
      EXPECT_EQ(msg.error().message(), c.want) << c.name;
    }
  }
  // Exactly 1 MiB of data set is still taken.
  auto [port, assoc] = accept(simpleRequest(), pdata(1, 3, cmd) + bigData + pdata(1, 2, ""));
  ASSERT_TRUE(assoc);
  auto msg = assoc->receive();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->dataset.size(), 1024u * 1024u);
}

// ---- PDUs over a socket ----

// A connected pair on loopback: {our side, the peer}.
std::pair<net::TcpConn, net::TcpConn> connectedPair() {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  // Dialling before accept() works on one thread because the system completes the connection for a
  // listening socket and queues it until it is accepted.
  auto peer = net::TcpConn::dial(fmt::format("127.0.0.1:{}", listener->port()), std::chrono::milliseconds(5000));
  EXPECT_TRUE(peer);
  auto ours = listener->accept();
  EXPECT_TRUE(ours);
  return {std::move(*ours), std::move(*peer)};
}

TEST(DicomPDU, TheBufferGrowsWithTheBytesThatArriveNotWithTheDeclaredLength) {
  auto [conn, peer] = connectedPair();
  // A header declaring 1 MiB, 100 bytes, then the peer stops sending.
  ASSERT_TRUE(peer.writeAll(std::string{1, 0} + be32(1024 * 1024) + std::string(100, 'x')));
  // Closing the sending side makes the reader meet the end of the stream after the 100 bytes
  // instead of waiting for the rest of the declared megabyte.
  ASSERT_TRUE(peer.closeWrite());
  // Reset first, then watch around readPDU() alone, so that allocations of the test itself and of
  // gtest stay out of the figure.
  tLargest = 0;
  tWatching = true;
  auto cut = readPDU(conn);
  tWatching = false;
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrorKind::eof)) << cut.error().message();
  // The bound leaves room for reading in chunks, but a buffer of the declared 1 MiB would be eight
  // times over it.
  EXPECT_LT(tLargest, 128u * 1024u) << "largest allocation while reading";

  // Bodies that do arrive are read whole, across many chunks.
  auto [conn2, peer2] = connectedPair();
  std::string body;
  for (int i = 0; i < 300'000; ++i) body.push_back(static_cast<char>(i * 7));
  // The writer needs its own thread: 300,000 bytes may not fit the socket buffers, and writing
  // them all before reading could block for good. The jthread joins at the end of the test, before
  // body and the connection it refers to are destroyed.
  std::jthread writer([&, &peer2 = peer2] { EXPECT_TRUE(peer2.writeAll(pdu(4, body) + pdu(5, ""))); });
  auto whole = readPDU(conn2);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->type, 4);
  EXPECT_TRUE(whole->body == body);
  // A declared length of 0 is a complete PDU with an empty body, not the end of the stream.
  auto empty = readPDU(conn2);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->type, 5);
  EXPECT_EQ(empty->body, "");
}

// ---- The server loop ----

// A handler that answers each C-FIND from a script and records what it was asked.
class ScriptedHandler final : public FindHandler {
 public:
  // An answer with error set fails the call before its data sets are looked at.
  struct Answer {
    std::vector<std::string> dataSets;
    std::optional<std::string> error;
  };
  // Takes the next script entry under the lock and releases it before replying, so no lock is held
  // while reply.pending() writes to the peer. With the script used up the answer is empty, which
  // means success without matches.
  Status find(const FindRequest& request, FindReply& reply) override {
    Answer a;
    {
      std::lock_guard lock(mu);
      finds.push_back(request.calling + " " + elemString(request.identifier, 0x00100010));
      if (!script.empty()) {
        a = script.front();
        script.pop_front();
      }
    }
    if (a.error) return fail(*a.error);
    for (const auto& d : a.dataSets) {
      // A false from pending() stops the answers; the remaining sets are dropped and the call
      // still returns success.
      if (!reply.pending(d)) return {};
    }
    return {};
  }
  void echoed(std::string_view calling) override {
    std::lock_guard lock(mu);
    echoes.emplace_back(calling);
  }

  // Guards the script and both records while calls are running. The tests touch these without it,
  // before serve() starts or after it has returned.
  std::mutex mu;
  std::deque<Answer> script;
  std::vector<std::string> finds, echoes;
};

TEST(DicomServer, AnswersEchoAndFindAndEndsOnAnUnservedCommand) {
  ScriptedHandler handler;
  // Two entries for three C-FINDs: the one with unreadable keys must not reach the handler, so it
  // uses up no entry.
  handler.script = {{{"AAAA", "BBBB"}, std::nullopt}, {{}, "cloud down"}};
  std::vector<std::string> logs;
  Server server(handler, "ORVA", [&](std::string_view line) { logs.emplace_back(line); });

  const std::string echo = buildCommand(kEcho, kCEchoRQ, 1, kNoDataSet, 0);
  const std::string find = buildCommand(kMWL, kCFindRQ, 2, kDataSetPresent, 0);
  const std::string keys = encodeElems({{0x00100010, "PN", "DOE*", {}}}, false);
  // Tag (0010,0010) with a declared length of 255 and no value behind it, which the parser refuses
  // as truncated.
  const std::string badKeys("\x10\x00\x10\x00\xff\x00\x00\x00", 8);
  const std::string store = buildCommand("1.2.840.10008.5.1.4.1.1.1", 0x0001, 3, kDataSetPresent, 0);
  auto port = std::make_shared<MemoryPort>(
      pdu(1, requestBody(pad16("ORVA"), pad16("MODALITY1"), {{1, kMWL, {kImplicit}}, {3, kEcho, {kImplicit}}})) +
      pdata(3, 3, echo) +                                  // answered here
      pdata(1, 3, find) + pdata(1, 2, keys) +              // two matches, then success
      pdata(1, 3, find) + pdata(1, 2, keys) +              // the handler fails: 0xA700
      pdata(1, 3, find) + pdata(1, 2, badKeys) +           // keys that do not parse: 0xA700, no handler call
      pdata(1, 3, store) + pdata(1, 2, "x") +              // not served: the association ends
      pdata(3, 3, echo));                                  // never read
  // Runs on this thread and returns when the association ends, so answers, records and log can be
  // examined without waiting.
  server.serve(Context::background(), port, "10.0.0.9:4000");

  std::vector<std::pair<uint16_t, std::string>> answers;  // status, data set
  for (const auto& pdvs : pdataPDUs(port->written())) {
    for (const PDV& v : pdvs) {
      // Bit 1 separates commands from data sets, and a data set belongs to the command before it.
      // A command without a status is recorded as 1, a value none of the expected answers has.
      // Assigning the data set assumes that it came in one fragment, as these short ones do.
      if (v.control & 1) {
        auto cmd = parseElems(v.bytes, false);
        ASSERT_TRUE(cmd);
        answers.emplace_back(elemUint16(cmd->elems, kTagStatus).value_or(1), "");
      } else {
        ASSERT_FALSE(answers.empty());
        answers.back().second = v.bytes;
      }
    }
  }
  using A = std::pair<uint16_t, std::string>;
  // In order: the echo, two matches, their final success, the handler's failure and the unreadable
  // keys. Neither the store command nor the echo after it has an answer, which shows that the
  // association ended there.
  EXPECT_EQ(answers, (std::vector<A>{{0x0000, ""},
                                     {0xFF00, "AAAA"},
                                     {0xFF00, "BBBB"},
                                     {0x0000, ""},
                                     {0xA700, ""},
                                     {0xA700, ""}}));
  EXPECT_EQ(handler.echoes, std::vector<std::string>{"MODALITY1"});
  EXPECT_EQ(handler.finds, (std::vector<std::string>{"MODALITY1 DOE*", "MODALITY1 DOE*"}));
  // The line has a place for the parser's error and one for the handler's, and the one that did
  // not occur prints as <nil>. ElementsAre also requires that nothing else was logged, so ending
  // on the unserved command adds no line.
  EXPECT_THAT(logs, ::testing::ElementsAre("MODALITY1: C-FIND failed: <nil> cloud down",
                                           "MODALITY1: C-FIND failed: dicom: truncated value <nil>"));
}

// A MemoryPort that also records the size of each write.
class CountingPort final : public MemoryPort {
 public:
  using MemoryPort::MemoryPort;
  // Notes the size and passes the bytes on, so written() still returns the complete stream.
  Status write(std::string_view pdus) override {
    writes.push_back(pdus.size());
    return MemoryPort::write(pdus);
  }
  std::vector<size_t> writes;
};

TEST(DicomServer, AFindsAnswersGoOutInBatchesAndTheFinalStatusFlushesThem) {
  // 200 answers of about 300 framed bytes each: two answers a PDU pair, so 400 writes unbatched.
  ScriptedHandler handler;
  std::vector<std::string> sets;
  // The number at the end makes the sets differ from one another, so a lost, doubled or reordered
  // answer fails the comparison below.
  for (int i = 0; i < 200; ++i) sets.push_back(std::string(200, static_cast<char>('A' + i % 26)) + std::to_string(i));
  handler.script = {{sets, std::nullopt}};
  Server server(handler, "ORVA", {});
  const std::string echo = buildCommand(kEcho, kCEchoRQ, 1, kNoDataSet, 0);
  const std::string find = buildCommand(kMWL, kCFindRQ, 2, kDataSetPresent, 0);
  const std::string keys = encodeElems({{0x00100010, "PN", "*", {}}}, false);
  auto port = std::make_shared<CountingPort>(
      pdu(1, requestBody(pad16("ORVA"), pad16("MODALITY1"), {{1, kMWL, {kImplicit}}, {3, kEcho, {kImplicit}}})) +
      pdata(3, 3, echo) + pdata(1, 3, find) + pdata(1, 2, keys) + pdu(5, std::string(4, '\0')));
  server.serve(Context::background(), port, "10.0.0.9:4000");

  // Association answer, echo answer (its own write: nothing waits behind it), the find's batches,
  // the release answer.
  ASSERT_GE(port->writes.size(), 5u);
  // Drops the association answer and the echo answer in front and the release answer at the end.
  // What is left is the find's output, at least two writes given the check above.
  const std::vector<size_t> batches(port->writes.begin() + 2, port->writes.end() - 1);
  EXPECT_LE(batches.size(), 3u);
  // Each batch but the last must have been filled to the threshold before it went out. The last
  // one is sent because the final status flushes it, whatever its size.
  for (size_t i = 0; i + 1 < batches.size(); ++i) EXPECT_GE(batches[i], DcmAssoc::kFlushAt) << "batch " << i;

  std::vector<std::pair<uint16_t, std::string>> answers;  // status, data set
  for (const auto& pdvs : pdataPDUs(port->written())) {
    for (const PDV& v : pdvs) {
      if (v.control & 1) {
        auto cmd = parseElems(v.bytes, false);
        ASSERT_TRUE(cmd);
        answers.emplace_back(elemUint16(cmd->elems, kTagStatus).value_or(1), "");
      } else {
        ASSERT_FALSE(answers.empty());
        answers.back().second = v.bytes;
      }
    }
  }
  ASSERT_EQ(answers.size(), 202u);  // echo, 200 pending, success
  // Index 0 is the echo, so match i is at 1 + i.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(answers[1 + i], std::make_pair(kStatusPending, sets[i]));
  EXPECT_EQ(answers.back(), std::make_pair(kStatusSuccess, std::string()));
}

// Connections on a loopback port, each served by the server in a task of its own.
class ServerOnPort {
 public:
  explicit ServerOnPort(Server& server) : server_(server) {
    auto ln = net::TcpListener::listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    listener_ = std::make_unique<net::TcpListener>(std::move(*ln));
    acceptor_ = std::jthread([this] {
      for (;;) {
        // Waits with the context, so cancelling it makes accept() fail, which ends the loop and
        // the thread.
        auto conn = listener_->accept(ctx_.get());
        if (!conn) return;
        auto shared = std::make_shared<net::TcpConn>(std::move(*conn));
        // The lists need no lock: the acceptor thread alone changes them until the destructor has
        // joined it.
        conns_.push_back(shared);
        // The task holds its own shared pointer, which keeps the connection alive while serve()
        // uses it by reference.
        tasks_.emplace_back([this, shared] { server_.serve(ctx_, *shared); });
      }
    });
  }
  // The order matters. Cancelling ends accept(), and joining the acceptor means that no connection
  // or task is added any more. Closing the connections then ends reads still waiting for a peer,
  // so that clearing the tasks, which joins their threads, does not hang.
  ~ServerOnPort() {
    ctx_->cancel();
    acceptor_.join();
    for (auto& c : conns_) c->close();
    tasks_.clear();
  }
  int port() const { return listener_->port(); }

 private:
  // Must outlive this object, as the tasks use it until the destructor has joined them; declare
  // the server first.
  Server& server_;
  ContextPtr ctx_ = Context::withCancel(Context::background());
  std::unique_ptr<net::TcpListener> listener_;
  std::list<std::shared_ptr<net::TcpConn>> conns_;
  std::list<std::jthread> tasks_;
  std::jthread acceptor_;
};

// Dials the port and asks for an association; the answer PDU.
std::pair<net::TcpConn, PDU> associate(int port) {
  auto conn = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(5000));
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->writeAll(simpleRequest()));
  auto answer = readPDU(*conn);
  EXPECT_TRUE(answer) << answer.error().message();
  // A failed read has already been reported above; the empty PDU gives the caller something to
  // inspect instead of a missing value.
  return {std::move(*conn), answer ? *answer : PDU{}};
}

TEST(DicomServer, RefusesAssociationsBeyondSixteenUntilOneEnds) {
  ScriptedHandler handler;
  std::mutex logMu;
  std::vector<std::string> logs;
  // Each connection is served on its own thread, so log lines can arrive at the same time.
  Server server(handler, "ORVA", [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs.emplace_back(line);
  });
  // Declared after the handler, the log and the server, so it is destroyed before them and its
  // tasks are joined while those still exist.
  ServerOnPort on(server);

  // Holding the connections keeps their places taken. If they closed at the end of each round, the
  // limit would not be reached.
  std::vector<net::TcpConn> open;
  for (int i = 0; i < 16; ++i) {
    auto [conn, answer] = associate(on.port());
    ASSERT_EQ(answer.type, kAssociateAC) << "association " << i + 1;
    open.push_back(std::move(conn));
  }
  // The 17th: A-ASSOCIATE-RJ, rejected-transient by the service provider, local limit exceeded.
  auto [refused, rj] = associate(on.port());
  EXPECT_EQ(rj.type, kAssociateRJ);
  // A zero byte, then result 2, source 3 and reason 2.
  EXPECT_EQ(rj.body, std::string({'\0', '\x02', '\x03', '\x02'}));
  // With a deadline, a server that kept the refused connection open would fail the test instead of
  // blocking it. The end of stream expected next shows that the server closed it after the
  // rejection.
  refused.setReadDeadline(net::Clock::now() + std::chrono::seconds(5));
  auto after = refused.readByte();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::eof)) << after.error().message();
  {
    std::lock_guard lock(logMu);
    EXPECT_THAT(logs, ::testing::Contains(::testing::HasSubstr(": association: dicom: too many associations")));
  }

  // One peer releases: its place goes to the next one.
  ASSERT_TRUE(open[0].writeAll(pdu(kReleaseRQ, std::string(4, '\0'))));
  auto rp = readPDU(open[0]);
  ASSERT_TRUE(rp) << rp.error().message();
  EXPECT_EQ(rp->type, kReleaseRP);
  // The release reply may reach the peer before the server has given up the place, so the first
  // attempts may still be refused. Each try dials a new connection, and a refused one is dropped
  // before the next.
  EXPECT_TRUE(test::waitUntil([&] { return associate(on.port()).second.type == kAssociateAC; },
                              std::chrono::seconds(10)));
}

// ---- Encoding ----

std::string hdrImplicit(uint32_t tag, uint32_t len) { return le16(tag >> 16) + le16(tag & 0xFFFF) + le32(len); }
// The explicit header with a 16-bit length: 4 bytes of tag, 2 of VR and 2 of length, 8 in all.
std::string hdrShort(uint32_t tag, std::string_view vr, uint32_t len) {
  return le16(tag >> 16) + le16(tag & 0xFFFF) + std::string(vr) + le16(len);
}
// The explicit header with a 32-bit length: two zero bytes follow the VR, which makes 12 bytes in
// all.
std::string hdrLong(uint32_t tag, std::string_view vr, uint32_t len) {
  return le16(tag >> 16) + le16(tag & 0xFFFF) + std::string(vr) + std::string(2, '\0') + le32(len);
}

TEST(DicomEncode, ElementsPadAndUseTheRightHeaders) {
  struct Case {
    const char* name;
    DcmElem elem;
    std::string implicit, explicitVR;
  };
  // Most elements leave their VR empty, so the encoder has to find it from the tag; even the "LO"
  // given for the unknown tag comes out as UN. The VR also decides the pad byte, a NUL for UI and
  // a space for PN and UN. The declared length includes the pad: "Doe^J" is 5 characters and is
  // written with length 6.
  const Case cases[] = {
      {"PN odd → space", {0x00100010, "", "Doe^J", {}}, hdrImplicit(0x00100010, 6) + "Doe^J ",
       hdrShort(0x00100010, "PN", 6) + "Doe^J "},
      {"UI odd → NUL", {0x0020000D, "", "1.2.3", {}}, hdrImplicit(0x0020000D, 6) + std::string("1.2.3\0", 6),
       hdrShort(0x0020000D, "UI", 6) + std::string("1.2.3\0", 6)},
      {"even kept", {0x00080060, "", "DX", {}}, hdrImplicit(0x00080060, 2) + "DX", hdrShort(0x00080060, "CS", 2) + "DX"},
      {"empty", {0x00400002, "", "", {}}, hdrImplicit(0x00400002, 0), hdrShort(0x00400002, "DA", 0)},
      {"unknown tag is UN, long", {0x00091001, "LO", "abc", {}}, hdrImplicit(0x00091001, 4) + "abc ",
       hdrLong(0x00091001, "UN", 4) + "abc "},
      {"empty sequence", {0x00400100, "", "", {}}, hdrImplicit(0x00400100, 0), hdrLong(0x00400100, "SQ", 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeElems({c.elem}, false), c.implicit) << c.name;
    EXPECT_EQ(encodeElems({c.elem}, true), c.explicitVR) << c.name;
  }
}

TEST(DicomEncode, SortsStablyAndWritesDefinedLengthItems) {
  // The tags are out of order at the top level and inside the first item, and both levels must
  // come out sorted. The two (0010,0010) elements keep their given order, B before A. The second
  // item is empty and still needs a header, with length 0.
  std::vector<DcmElem> elems = {
      {0x00400100, "", "", {{{0x00400002, "", "20261215", {}}, {0x00080060, "", "DX", {}}}, {}}},
      {0x00100010, "", "B", {}},
      {0x00080005, "", "ISO_IR 192", {}},
      {0x00100010, "", "A", {}},
  };
  // The item holds 10 + 16 = 26 bytes. With its own header of 8 and the empty item's header of 8
  // the sequence is 42 bytes long, and that number goes into its header.
  std::string item1 = hdrShort(0x00080060, "CS", 2) + "DX" + hdrShort(0x00400002, "DA", 8) + "20261215";
  std::string seq = le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(item1.size())) + item1 + le16(0xFFFE) +
                    le16(0xE000) + le32(0);
  std::string want = hdrShort(0x00080005, "CS", 10) + "ISO_IR 192" + hdrShort(0x00100010, "PN", 2) + "B " +
                     hdrShort(0x00100010, "PN", 2) + "A " + hdrLong(0x00400100, "SQ", static_cast<uint32_t>(seq.size())) +
                     seq;
  EXPECT_EQ(encodeElems(elems, true), want);
}

TEST(DicomEncode, BuildCommandBytes) {
  std::string uid = std::string(kVerificationUID) + std::string(1, '\0');  // 17 characters: one NUL
  // The elements must be in tag order and in implicit encoding. A response names the request's
  // message id under (0000,0120).
  std::string body = hdrImplicit(0x00000002, 18) + uid + hdrImplicit(0x00000100, 2) + le16(0x8030) +
                     hdrImplicit(0x00000120, 2) + le16(0x1234) + hdrImplicit(0x00000800, 2) + le16(0x0101) +
                     hdrImplicit(0x00000900, 2) + le16(0);
  // The leading group length counts the bytes after its own element: 26 for the class UID and 10
  // for each of the four 16-bit elements make 66.
  std::string want = hdrImplicit(0, 4) + le32(static_cast<uint32_t>(body.size())) + body;
  EXPECT_EQ(buildCommand(kVerificationUID, kCEchoRSP, 0x1234, kNoDataSet, kStatusSuccess), want);
}

// ---- Parsing ----

TEST(DicomParse, RoundTripsNestedSequencesInBothModes) {
  std::vector<DcmElem> elems = {
      {0x00100010, "", "Doe^John", {}},
      {0x00400100, "", "", {{{0x00080060, "", "DX", {}}, {0x00400100, "", "", {{{0x00400009, "", "S1", {}}}}}},
                            {{0x00400001, "", "ROOM1 ", {}}}}},
      {0x7FE00010, "", std::string("\x01\x02", 2), {}},
  };
  // Implicit encoding has no VR on the wire, so the same VRs can come back in both modes only if
  // the parser derives them from the tag.
  for (bool ex : {false, true}) {
    std::string bytes = encodeElems(elems, ex);
    auto parsed = parseElems(bytes, ex);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->consumed, bytes.size());
    ASSERT_EQ(parsed->elems.size(), 3u);
    EXPECT_EQ(parsed->elems[0].value, "Doe^John");
    EXPECT_EQ(parsed->elems[0].vr, "PN");
    const auto& sq = parsed->elems[1];
    EXPECT_EQ(sq.vr, "SQ");
    ASSERT_EQ(sq.items.size(), 2u);
    EXPECT_EQ(elemString(sq.items[0], 0x00080060), "DX");
    ASSERT_EQ(sq.items[0].size(), 2u);
    ASSERT_EQ(sq.items[0][1].items.size(), 1u);
    EXPECT_EQ(elemString(sq.items[0][1].items[0], 0x00400009), "S1");
    EXPECT_EQ(sq.items[1][0].value, "ROOM1 ");  // the pad byte stays in Value
    // The encoder writes this tag as UN, and the implicit parse gives the same for it.
    EXPECT_EQ(parsed->elems[2].vr, "UN");
    // Encoding the result must give the same bytes again. That works here because the input is in
    // tag order at each level and its values have even lengths.
    EXPECT_EQ(encodeElems(parsed->elems, ex), bytes);
  }
}

TEST(DicomParse, UndefinedLengthSequenceWithUndefinedLengthItem) {
  std::string inner = hdrImplicit(0x00080060, 2) + "CR";
  std::string itemDelim = le16(0xFFFE) + le16(0xE00D) + le32(0);
  std::string seqDelim = le16(0xFFFE) + le16(0xE0DD) + le32(0);
  std::string itemStart = le16(0xFFFE) + le16(0xE000) + le32(0xFFFFFFFF);
  std::string after = hdrImplicit(0x00400101, 2) + "ZZ";  // read after the sequence
  struct Case {
    const char* name;
    bool ex;
    std::string bytes;
  };
  // The defined-length item counts 10 bytes of content, an 8-byte delimiter and an 8-byte empty
  // element, which is inner.size() + 16. Stopping at the delimiter inside it would leave the
  // parser in the middle of the item.
  const Case cases[] = {
      // Implicit: an unknown tag with undefined length is still a sequence.
      {"implicit, table SQ", false, hdrImplicit(0x00400100, 0xFFFFFFFF) + itemStart + inner + itemDelim + seqDelim + after},
      {"implicit, unknown tag", false,
       hdrImplicit(0x00400100 - 1, 0xFFFFFFFF) + itemStart + inner + itemDelim + seqDelim + after},
      // A defined-length item is skipped whole, even past a delimiter inside it.
      {"defined-length item holding a delimiter", false,
       hdrImplicit(0x00400100, 0xFFFFFFFF) + le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(inner.size() + 16)) +
           inner + itemDelim + hdrImplicit(0x00100020, 0) + seqDelim + after},
      {"explicit", true,
       hdrLong(0x00400100, "SQ", 0xFFFFFFFF) + itemStart + hdrShort(0x00080060, "CS", 2) + "CR" + itemDelim + seqDelim +
           hdrShort(0x00400101, "SH", 2) + "ZZ"},
  };
  for (const auto& c : cases) {
    auto parsed = parseElems(c.bytes, c.ex);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->consumed, c.bytes.size()) << c.name;
    // The sequence and the element after it. Reading "ZZ" correctly proves that parsing went on
    // right behind the sequence delimiter.
    ASSERT_EQ(parsed->elems.size(), 2u) << c.name;
    ASSERT_EQ(parsed->elems[0].items.size(), 1u) << c.name;
    EXPECT_EQ(elemString(parsed->elems[0].items[0], 0x00080060), "CR") << c.name;
    EXPECT_EQ(parsed->elems[1].value, "ZZ") << c.name;
  }
}

TEST(DicomParse, ExplicitLongFormVRs) {
  // Every VR with the 12-byte header is read with it, not only those we write that way.
  for (std::string vr : {"OB", "OW", "OF", "SQ", "UT", "UN", "OD", "OL", "UC", "UR", "OV", "SV", "UV"}) {
    // A sequence's value has to consist of items, and "abcd" is none, so SQ is tried empty.
    std::string value = vr == "SQ" ? "" : "abcd";
    std::string bytes = hdrLong(0x00091010, vr, static_cast<uint32_t>(value.size())) + value +
                        hdrShort(0x00100020, "LO", 2) + "ID";
    auto parsed = parseElems(bytes, true);
    ASSERT_TRUE(parsed) << vr << ": " << parsed.error().message();
    // Read with the 8-byte header, the two zero bytes would pass for a length of 0 and the next
    // element would start four bytes early. The second element therefore shows that the longer
    // header was used.
    ASSERT_EQ(parsed->elems.size(), 2u) << vr;
    EXPECT_EQ(parsed->elems[0].vr, vr);
    EXPECT_EQ(parsed->elems[0].value, value) << vr;
    EXPECT_EQ(parsed->elems[1].value, "ID") << vr;
  }
  // A short-form VR of unknown letters takes the 16-bit length.
  auto parsed = parseElems(hdrShort(0x00091010, "ZZ", 2) + "ok", true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->elems[0].value, "ok");
}

std::string nested(int levels) {
  // levels sequences, each with one defined-length item holding the next.
  std::string inside = hdrImplicit(0x00100020, 2) + "ID";
  // Each round adds 16 bytes, an item header and a sequence header of 8 each, around the 10-byte
  // core: one level is 26 bytes, two are 42.
  for (int i = 0; i < levels; ++i) {
    std::string it = le16(0xFFFE) + le16(0xE000) + le32(static_cast<uint32_t>(inside.size())) + inside;
    inside = hdrImplicit(0x00400100, static_cast<uint32_t>(it.size())) + it;
  }
  return inside;
}

TEST(DicomParse, Errors) {
  std::string itemTag = le16(0xFFFE) + le16(0xE000);
  struct Case {
    const char* name;
    bool ex;
    std::string bytes;
    std::string want;
  };
  // Lengths are checked against the enclosing piece. The item that says 9 sits in a sequence of
  // 16, which leaves 8 after the item header. The element inside the last item asks for 2 bytes
  // when its header has already used up the item's 8. The long header is cut to 10 of its 12
  // bytes.
  const Case cases[] = {
      {"long header cut", true, hdrLong(0x00091010, "OB", 4).substr(0, 10), "dicom: truncated element"},
      {"value past end", false, hdrImplicit(0x00100020, 4) + "ab", "dicom: truncated value"},
      {"explicit value past end", true, hdrShort(0x00100020, "LO", 4) + "ab", "dicom: truncated value"},
      {"undefined length non-sequence", true, hdrLong(0x00091010, "OB", 0xFFFFFFFF) + "abcd", "dicom: truncated value"},
      {"sequence past end", false, hdrImplicit(0x00400100, 20) + itemTag + le32(0), "dicom: truncated sequence"},
      {"bad item tag", false, hdrImplicit(0x00400100, 8) + hdrImplicit(0x00100020, 0), "dicom: bad sequence item"},
      {"item past sequence", false, hdrImplicit(0x00400100, 16) + itemTag + le32(9) + "12345678",
       "dicom: truncated item"},
      {"error inside an item", false, hdrImplicit(0x00400100, 16) + itemTag + le32(8) + hdrImplicit(0x00100020, 2),
       "dicom: truncated value"},
      {"six levels", false, nested(6), "dicom: sequence nested too deep"},
  };
  for (const auto& c : cases) {
    auto parsed = parseElems(c.bytes, c.ex);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.want) << c.name;
  }
  // Five levels are the deepest nesting accepted; the sixth is refused above.
  auto five = parseElems(nested(5), false);
  ASSERT_TRUE(five) << five.error().message();
  // Fewer than 8 bytes left over are not an element.
  auto tail = parseElems(hdrImplicit(0x00100020, 2) + "ID" + "1234567", false);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->elems.size(), 1u);
  // 8 bytes of header and 2 of value. The 7 left over are not an error, so a caller that needs
  // complete input has to compare consumed with the size.
  EXPECT_EQ(tail->consumed, 10u);
}

TEST(DicomParse, ElemStringTrimsTrailingSpaceAndNulOnly) {
  // The length is given because the literal contains a NUL, at which it would otherwise end.
  // Space, NUL and space are stripped from the end as a mixed run, and the leading space stays.
  // With two elements of the same tag the first one counts.
  std::vector<DcmElem> elems = {{0x00100010, "", std::string(" Doe \0 ", 7), {}}, {0x00100010, "", "second", {}}};
  EXPECT_EQ(elemString(elems, 0x00100010), " Doe");
  // A missing element reads as an empty string, the same as one that is present without a value.
  EXPECT_EQ(elemString(elems, 0x00100020), "");
  EXPECT_EQ(elemUint16({{kTagCommandField, "", le16(0x8020), {}}}, kTagCommandField), 0x8020);
  // One byte is too short for a 16-bit value and gives no result, not a partial number.
  EXPECT_EQ(elemUint16({{kTagCommandField, "", "x", {}}}, kTagCommandField), std::nullopt);
}

// ---- Matching ----

TEST(DicomMatch, Wildcards) {
  struct Case {
    const char* pattern;
    const char* value;
    bool want;
  };
  // A pattern has to cover the whole value: "*a*b" fails on a value ending in c, while "*a*b*"
  // accepts text after the b. A * may stand for nothing, so "a**" matches "a", and a ? needs
  // exactly one character, so "D?E" does not match "DE".
  const Case cases[] = {
      {"", "anything", true},
      {"*", "", true},
      {"SMITH*", "smith^john", true},
      {"?O*", "Doe", true},
      {"A*", "BA", false},
      {"DOE", "doe", true},
      {"DOE", "doe^j", false},
      {"D?E", "DE", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
      {"a**", "a", true},
      {"?", "ก", true},        // one Thai character is one character, not three bytes
      {"??", "ก", false},
      {"สม*", "สมชาย", true},
      {"ÉCOLE*", "école^m", true},  // Unicode lower-casing, not ASCII only
      {"ДОЕ", "дое", true},
      {"?", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dcmWildcard(c.pattern, c.value), c.want) << c.pattern << " vs " << c.value;
  }
}

TEST(DicomMatch, DateRanges) {
  struct Case {
    const char* query;
    const char* date;
    bool want;
  };
  // Both ends of a range are included, and a missing end leaves that side open, so "-" alone
  // accepts the date. Spaces around the query are ignored.
  const Case cases[] = {
      {"", "20261215", true},
      {" * ", "20261215", true},
      {"20261215", "20261215", true},
      {" 20261215 ", "20261215", true},
      {"20261215", "20261216", false},
      {"20261215-", "20261215", true},
      {"20261215-", "20270101", true},
      {"20261215-", "20261214", false},
      {"-20261215", "20261215", true},
      {"-20261215", "19990101", true},
      {"-20261215", "20261216", false},
      {"20261201-20261231", "20261201", true},
      {"20261201-20261231", "20261231", true},
      {"20261201-20261231", "20270101", false},
      {"-", "20261215", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dcmDateMatch(c.query, c.date), c.want) << "'" << c.query << "' vs " << c.date;
  }
}

// ---- Against a real peer ----

// DCMTK's echoscu, findscu and dcmdump are Linux programs: these run in the Linux build only.
#if !defined(_WIN32)

TEST(DicomPeer, EchoscuOverLoopback) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t peerMax;
    int echoes;
    bool abort;
  };
  const Case cases[] = {
      {"defaults", {}, 16384, 1, false},
      {"small PDU, three contexts, two echoes", {"-pdu", "4096", "-ppc", "3", "--repeat", "2"}, 4096, 2, false},
      {"abort at the end", {"--abort"}, 16384, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listening starts before the program does, so its connection cannot be refused for coming too
    // early.
    auto listener = net::TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message();
    std::vector<std::string> args = {"-aet", "TEST", "-aec", "ORVA"};
    // The options of the case go before the host and port, which the command line expects at its
    // end.
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"127.0.0.1", std::to_string(listener->port())});
    auto proc = test::Process::start("echoscu", args);
    ASSERT_TRUE(proc) << proc.error().message();

    // If the program does not connect, accept() gives up after 20 seconds and the test fails
    // instead of hanging.
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
    auto conn = listener->accept(ctx.get());
    ASSERT_TRUE(conn) << conn.error().message();
    auto assoc = acceptAssociation(*conn, "ORVA");
    ASSERT_TRUE(assoc) << assoc.error().message();
    EXPECT_EQ(assoc->calling, "TEST");
    EXPECT_EQ(assoc->called, "ORVA");
    EXPECT_EQ(assoc->peerMax, c.peerMax);
    EXPECT_FALSE(assoc->contexts.empty());
    for (int i = 0; i < c.echoes; ++i) {
      auto msg = assoc->receive();
      ASSERT_TRUE(msg) << msg.error().message();
      ASSERT_TRUE(assoc->contexts.contains(msg->ctxID));
      EXPECT_EQ(elemUint16(msg->command, kTagCommandField), kCEchoRQ);
      EXPECT_EQ(msg->dataset, "");
      auto id = elemUint16(msg->command, kTagMessageID);
      ASSERT_TRUE(id);
      // The reply goes out on the context the request came in on and repeats its message id, by
      // which the peer pairs the two.
      ASSERT_TRUE(assoc->send(msg->ctxID, true, buildCommand(kVerificationUID, kCEchoRSP, *id, kNoDataSet, kStatusSuccess)));
    }
    // A release and an abort both show up here as end of stream.
    auto end = assoc->receive();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(ErrorKind::eof)) << end.error().message();
    conn->close();  // as the worklist does; after an abort the peer waits for this
    auto code = (*proc)->wait(std::chrono::seconds(20));
    ASSERT_TRUE(code) << "echoscu did not end";
    EXPECT_EQ(*code, 0) << (*proc)->stdoutText() << (*proc)->stderrText();
  }
}

// A worklist answer with a nested sequence, odd values to pad, and one value long enough to be
// sent in several fragments at a 4096-byte peer maximum.
std::vector<DcmElem> sampleAnswer() {
  // Listed out of tag order, which encodeElems() puts right. The description has 6001 characters
  // and is padded to 6002, more than the 4084 content bytes that fit in a PDU of 4096.
  return {
      {0x00100010, "", "Doe^John^Q", {}},
      {0x00100020, "", "HN123", {}},
      {0x0020000D, "", "1.2.3.44", {}},
      {0x00080005, "", "ISO_IR 192", {}},
      {0x00400100, "", "",
       {{{0x00080060, "", "DX", {}},
         {0x00400002, "", "20261215", {}},
         {0x00400001, "", "ROOM1", {}},
         {0x00400007, "", std::string(6001, 'd'), {}}}}},
  };
}

// dcmdump's text for a data set file, or the reason it could not run.
std::string dcmdump(const std::vector<std::string>& args) {
  auto proc = test::Process::start("dcmdump", args);
  if (!proc) return proc.error().message();
  auto code = (*proc)->wait(std::chrono::seconds(20));
  // A wait that ran out has no exit code, which also compares unequal to 0, so a timeout is
  // reported like a failure.
  if (code != 0) return "dcmdump failed: " + (*proc)->stderrText();
  // Warnings and errors go to the error output; adding it lets expectSampleDump() find them.
  return (*proc)->stdoutText() + (*proc)->stderrText();
}

// Checks each element line of a dump: tag, VR, the value as dcmdump shows it (trailing pad
// removed) and the value length on the wire ("# 6," after spaces are collapsed).
void expectSampleDump(const std::string& dump) {
  struct Want {
    std::string element;
    std::string length;
  };
  // The lengths are those on the wire, pad included: ROOM1 has 5 characters and counts 6, HN123
  // likewise. "#=1)" is the number of items in the sequence.
  const Want wants[] = {
      {"(0008,0005) CS [ISO_IR 192]", "# 10,"},
      {"(0010,0010) PN [Doe^John^Q]", "# 10,"},
      {"(0010,0020) LO [HN123]", "# 6,"},
      {"(0020,000d) UI [1.2.3.44]", "# 8,"},
      {"(0040,0100) SQ (Sequence with", "#=1)"},
      {"(0008,0060) CS [DX]", "# 2,"},
      {"(0040,0001) AE [ROOM1]", "# 6,"},
      {"(0040,0002) DA [20261215]", "# 8,"},
      {"(0040,0007) LO [dddd", "# 6002,"},
  };
  std::vector<std::string> lines;
  for (auto line : splitOn(dump, "\n")) {
    std::string collapsed;
    for (char c : line) {
      // Keeps a space only after something other than a space. That removes the indentation of
      // nested elements, so starts_with() below works for them, and reduces column padding to one
      // space.
      if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed.push_back(c);
    }
    lines.push_back(collapsed);
  }
  for (const auto& w : wants) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(w.element); });
    // A failed ASSERT leaves this helper and not the test that called it.
    ASSERT_NE(it, lines.end()) << "missing " << w.element << " in:\n" << dump;
    EXPECT_NE(it->find(w.length), std::string::npos) << *it;
  }
  EXPECT_EQ(dump.find("E: "), std::string::npos) << dump;
  EXPECT_EQ(dump.find("W: "), std::string::npos) << dump;
}

TEST(DicomPeer, DcmdumpReadsOurDataSetsInBothModes) {
  auto dir = test::TempDir::create("dicom");
  ASSERT_TRUE(dir);
  for (bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "explicit" : "implicit");
    std::string path = joinPath(dir->path(), ex ? "explicit.dcm" : "implicit.dcm");
    ASSERT_TRUE(writeFileAtomic(path, encodeElems(sampleAnswer(), ex)));
    // The file is a bare data set without a meta header, so dcmdump has to be told so with -f and
    // told the encoding with -ti or -te.
    expectSampleDump(dcmdump({"-f", ex ? "-te" : "-ti", path}));
  }
}

TEST(DicomPeer, FindscuReceivesFragmentedAnswers) {
  auto dir = test::TempDir::create("dicom");
  ASSERT_TRUE(dir);
  auto listener = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  // The program asks for worklist matches, announces a 4096-byte maximum and stores the answers it
  // gets as files in the temporary directory. PatientID is given without a value, so it arrives as
  // an empty key.
  auto proc = test::Process::start(
      "findscu", {"-W", "-aet", "TEST", "-aec", "ORVA", "-pdu", "4096", "-X", "-od", dir->path(), "-k",
                  "(0008,0005)=ISO_IR 192", "-k", "PatientName=DOE*", "-k", "PatientID",
                  "-k", "ScheduledProcedureStepSequence[0].Modality=DX", "-k",
                  "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20261215-", "127.0.0.1",
                  std::to_string(listener->port())});
  ASSERT_TRUE(proc) << proc.error().message();

  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  auto conn = listener->accept(ctx.get());
  ASSERT_TRUE(conn) << conn.error().message();
  auto assoc = acceptAssociation(*conn, "ORVA");
  ASSERT_TRUE(assoc) << assoc.error().message();
  EXPECT_EQ(assoc->peerMax, 4096u);
  auto msg = assoc->receive();
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_TRUE(assoc->contexts.contains(msg->ctxID));
  // Refers into the association's own map, so assoc must stay in place while pc is used.
  const DcmContext& pc = assoc->contexts.at(msg->ctxID);
  EXPECT_EQ(pc.abstract, kMWL);
  EXPECT_EQ(elemUint16(msg->command, kTagCommandField), kCFindRQ);
  auto id = elemUint16(msg->command, kTagMessageID);
  ASSERT_TRUE(id);

  // The identifier findscu built from its keys.
  auto query = parseElems(msg->dataset, pc.explicitVR);
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(elemString(query->elems, 0x00100010), "DOE*");
  EXPECT_EQ(elemString(query->elems, 0x00080005), "ISO_IR 192");
  EXPECT_EQ(elemString(query->elems, 0x00100020), "");
  const DcmElem* sq = nullptr;
  for (const auto& e : query->elems) {
    // Points into query->elems, which must not change while sq is in use.
    if (e.tag == 0x00400100) sq = &e;
  }
  ASSERT_TRUE(sq != nullptr);
  ASSERT_EQ(sq->items.size(), 1u);
  EXPECT_EQ(elemString(sq->items[0], 0x00080060), "DX");
  EXPECT_TRUE(dcmDateMatch(elemString(sq->items[0], 0x00400002), "20261215"));
  EXPECT_TRUE(dcmWildcard(elemString(query->elems, 0x00100010), "Doe^John^Q"));

  // The command announces a data set, so the next message on this context must be the data set, in
  // the encoding negotiated for the context. The success status after it carries none and ends the
  // find.
  ASSERT_TRUE(assoc->send(msg->ctxID, true, buildCommand(kMWL, kCFindRSP, *id, kDataSetPresent, kStatusPending)));
  ASSERT_TRUE(assoc->send(msg->ctxID, false, encodeElems(sampleAnswer(), pc.explicitVR)));
  ASSERT_TRUE(assoc->send(msg->ctxID, true, buildCommand(kMWL, kCFindRSP, *id, kNoDataSet, kStatusSuccess)));
  auto end = assoc->receive();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::eof)) << end.error().message();
  conn->close();
  auto code = (*proc)->wait(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "findscu did not end";
  EXPECT_EQ(*code, 0) << (*proc)->stdoutText() << (*proc)->stderrText();
  // The number in the file name counts the answers from 1. That there is no second file shows that
  // the final success was not taken for another match.
  std::string answer = joinPath(dir->path(), "rsp0001.dcm");
  ASSERT_TRUE(fileExists(answer)) << (*proc)->stderrText();
  EXPECT_FALSE(fileExists(joinPath(dir->path(), "rsp0002.dcm")));
  expectSampleDump(dcmdump({answer}));
}
#endif

}  // namespace
}  // namespace orva::bridge::dicom
