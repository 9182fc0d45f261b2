/*
 * Speaks ASTM with an analyser in both directions, on the caller's thread. serveASTM waits for an
 * ENQ or a queued order. An ENQ leads through astmHandleIncoming to astmReceive, which checks and
 * joins the frames; decodeText, astmParse and astmExtract then turn the text into results and
 * queries for the Host. Orders go the other way, from astmOrderRecords through astmSend and
 * sendFrame. When both ends bid at once the analyser goes first. astmHandleIncoming and
 * astmReceive expect the ENQ to be acknowledged already.
 */
#include "bridge/links/astm.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace orva::bridge {
namespace {

constexpr char kENQ = 0x05, kACK = 0x06, kNAK = 0x15, kEOT = 0x04, kSTX = 0x02, kETX = 0x03, kETB = 0x17, kCR = 0x0D,
               kLF = 0x0A;

// The sum of the bytes modulo 256. A frame with number 1 and no text sums '1' (0x31) and ETX
// (0x03) to 0x34, sent as the characters "34".
unsigned char checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<unsigned char>(sum & 0xFF);
}

// Takes both letter cases, though frameBytes writes upper case. -1 marks any other character, for
// which validFrame refuses the frame.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A frame as read after its STX, from the frame number through the LF.
bool validFrame(std::string_view f) {
  // The shortest frame has six bytes: number, ETX or ETB, two checksum digits, CR and LF. This
  // check comes first because the indexes below count back from the end. The LF itself is not
  // tested, as the reading loop stops at it.
  if (f.size() < 6) return false;
  size_t n = f.size();
  if (f[n - 2] != kCR) return false;
  if (f[n - 5] != kETX && f[n - 5] != kETB) return false;
  int hi = hexDigit(f[n - 4]), lo = hexDigit(f[n - 3]);
  if (hi < 0 || lo < 0) return false;
  // The sum covers the frame number through the ETX or ETB, which is everything but the last four
  // bytes.
  return hi * 16 + lo == checksum(f.substr(0, n - 4));
}

// The seven bytes around the text are STX, the number, ETX or ETB, two checksum digits, CR and LF.
// The number becomes a single character, so it must be one digit; astmSend keeps it within 0 to 7.
std::string frameBytes(int number, std::string_view text, bool last) {
  std::string f;
  f.reserve(text.size() + 7);
  f.push_back(kSTX);
  f.push_back(static_cast<char>('0' + number));
  f.append(text);
  f.push_back(last ? kETX : kETB);
  // Taken after the ETX or ETB is appended and without the STX, the same range validFrame sums.
  f += fmt::format("{:02X}", checksum(std::string_view(f).substr(1)));
  f.push_back(kCR);
  f.push_back(kLF);
  return f;
}

// One reply byte, with its own deadline that is cleared again afterwards.
orva::Result<unsigned char> readReply(AstmPort& port, const AstmTimeouts& t) {
  port.setReadDeadline(net::Clock::now() + t.reply);
  auto b = port.readByte();
  port.setReadDeadline(net::kNoDeadline);
  return b;
}

// Sends the same bytes up to six times. ACK ends it with success; an EOT, a failed write or a
// missing reply ends it with an error at once; any other byte counts as a refusal and leads to the
// next attempt. Giving up sends an EOT to end the transfer, except after a failed write.
Status sendFrame(AstmPort& port, const std::string& frame, const AstmTimeouts& t) {
  constexpr int kAttempts = 6;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto w = port.write(frame); !w) return w;
    auto reply = readReply(port, t);
    if (!reply) {
      (void)port.write(std::string(1, kEOT));
      return fail(Error::wrap("astm: no ACK for frame", reply.error()));
    }
    if (*reply == kACK) return {};
    if (*reply == kEOT) {
      (void)port.write(std::string(1, kEOT));
      return fail("astm: device aborted transfer");
    }
  }
  (void)port.write(std::string(1, kEOT));
  return fail("astm: frame rejected (NAK)");
}

void emit(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// Whether the last record of the text (split as astmParse splits) is a terminator (L) record.
bool endsWithTerminator(std::string_view text) {
  // Trimming first removes the closing CR, which would otherwise leave an empty last record:
  // "R|1\rL|1|N\r" loses its final CR, and the piece after the remaining one starts with L.
  text = trimBytes(text, "\r\n ");
  size_t cut = text.rfind(kCR);
  std::string_view last = trimBytes(cut == std::string_view::npos ? text : text.substr(cut + 1), "\n ");
  return !last.empty() && last[0] == 'L';
}

// Whether a record of the text (split as astmParse splits) starts with `type`. A cheap look before
// reading a whole transfer again.
bool hasRecordOf(std::string_view text, char type) {
  for (size_t start = 0; start < text.size();) {
    size_t at = text.find_first_not_of("\n ", start);
    if (at == std::string_view::npos) return false;
    if (text[at] == type) return true;
    size_t cr = text.find(kCR, at);
    if (cr == std::string_view::npos) return false;
    start = cr + 1;
  }
  return false;
}

// Field n in E1394 numbering (1 = record type); "" when the record is shorter.
const std::string& field(const AstmRecord& r, size_t n) {
  // Static because a reference is returned. For a field that exists the reference points into r,
  // so it must not outlive the record.
  static const std::string none;
  return n >= 1 && n <= r.size() ? r[n - 1] : none;
}

}  // namespace

Status AstmPort::pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return {};
}

// Waits by peeking with a deadline, so a timeout is the normal end of the pause and a byte that
// arrives stays buffered for the next read. With a pause of 10 s and a byte after 2 s, the other 8
// s are slept in steps of 50 ms.
Status AstmConnPort::pause(std::chrono::milliseconds d) {
  const auto until = net::Clock::now() + d;
  conn_.setReadDeadline(until);
  auto next = conn_.peekByte();  // close() ends it at once
  conn_.setReadDeadline(net::kNoDeadline);
  if (!next) {
    if (next.error().is(ErrorKind::timeout)) return {};
    return fail(next.error());
  }
  // A byte from the analyser is waiting (it is the reply the next bid reads), so peeking cannot
  // wait any more; only a close may still end the rest of the pause.
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (auto now = net::Clock::now(); now < until; now = net::Clock::now()) {
    if (!conn_.isOpen()) return fail("astm: line closed", ErrorKind::canceled);
    std::this_thread::sleep_for(std::min<net::Clock::duration>(kStep, until - now));
  }
  return {};
}

// Running out of input is an error of kind eof, so a transfer cut short in memory makes
// astmReceive fail.
orva::Result<unsigned char> AstmMemoryPort::readByte() {
  if (pos_ >= in_.size()) return fail("EOF", ErrorKind::eof);
  return static_cast<unsigned char>(in_[pos_++]);
}

// ---- Link layer --------------------------------------------------------------------------------

orva::Result<std::string> astmReceive(AstmPort& port, const AstmTimeouts& timeouts) {
  // With an empty sink no message is offered, so taken stays 0 and no frame is refused for storage
  // reasons.
  auto got = astmReceive(port, timeouts, AstmMessageSink{});
  if (!got) return fail(got.error());
  return std::move(got->text);
}

// text joins the accepted frames as raw bytes; decoding waits until later because a frame may end
// inside a multi-byte character. The bytes before taken have gone to the sink, those after it have
// not. A failed read or write discards text, but messages the sink took stay taken.
orva::Result<AstmTransfer> astmReceive(AstmPort& port, const AstmTimeouts& timeouts, const AstmMessageSink& sink) {
  std::string text;
  size_t taken = 0;      // the leading part of text that the sink took
  int lastNumber = -1;  // none accepted yet
  bool refused = false;  // the last frame was answered NAK because the sink failed
  std::string frame;
  for (;;) {
    // One deadline covers the wait for the next byte and, if that is an STX, the whole frame after
    // it, since the inner loop does not renew it.
    port.setReadDeadline(net::Clock::now() + timeouts.step);
    auto b = port.readByte();
    if (!b) return fail(b.error());
    switch (*b) {
      case kSTX: {
        frame.clear();
        for (;;) {
          auto c = port.readByte();
          if (!c) return fail(c.error());
          frame.push_back(static_cast<char>(*c));
          if (*c == kLF) break;
          // Bounds memory against a frame that never ends: one this long could not be kept anyway.
          if (text.size() + frame.size() > kASTMMaxMessage) return fail("astm: message too large");
        }
        if (!validFrame(frame)) {
          // text and lastNumber stay as they were, so the repeated frame is judged afresh. The
          // break leaves the switch, and the outer loop waits for that repeat.
          if (auto w = port.write(std::string(1, kNAK)); !w) return fail(w.error());
          break;
        }
        // A frame is accepted only once: its number then becomes the last one, and a repeat of it
        // (its ACK was lost) is acknowledged again without being taken twice. A refused frame
        // keeps the old number, so its repeat is offered to the sink once more.
        int number = static_cast<unsigned char>(frame[0]);
        if (number != lastNumber) {
          if (text.size() + frame.size() > kASTMMaxMessage) return fail("astm: message too large");
          const size_t before = text.size();
          // Leaves out the number in front and the five bytes behind the text, so a frame of 20
          // bytes adds 14.
          text.append(frame, 1, frame.size() - 6);
          // ETB means the record goes on in the next frame, so an L record that ends in one may be
          // incomplete and is not offered yet.
          if (sink && frame[frame.size() - 5] == kETX && endsWithTerminator(text)) {
            if (!sink(std::string_view(text).substr(taken))) {
              // Without this the repeat of the refused frame would append its text a second time.
              text.resize(before);
              refused = true;
              if (auto w = port.write(std::string(1, kNAK)); !w) return fail(w.error());
              break;
            }
            taken = text.size();
          }
          lastNumber = number;
          refused = false;
        }
        if (auto w = port.write(std::string(1, kACK)); !w) return fail(w.error());
        break;
      }
      case kEOT:
        // The line outlives the transfer, and a deadline left set would also limit later reads
        // that set none, such as the one in serveASTM.
        port.setReadDeadline(net::kNoDeadline);
        if (refused) return fail("astm: transfer ended after its last message was refused");
        return AstmTransfer{std::move(text), taken};
      case kENQ:
        // The analyser started over.
        text.clear();
        // Messages the sink took before this ENQ stay stored; the caller has to recognise them
        // when they come again.
        taken = 0;
        lastNumber = -1;
        refused = false;
        if (auto w = port.write(std::string(1, kACK)); !w) return fail(w.error());
        break;
      // Other bytes between frames get no reply, and the next round starts a new time limit.
      default:
        break;
    }
  }
}

// Bids up to three times, then sends each record in frames of its own. An ENQ in reply is returned
// at once as contention, so the caller can let the analyser go first; any byte but ACK and ENQ
// counts as busy and is followed by a pause.
Status astmSend(AstmPort& port, const std::vector<std::string>& records, std::string_view encoding,
                const AstmTimeouts& timeouts) {
  constexpr int kBids = 3;
  bool established = false;
  for (int bid = 0; bid < kBids && !established; ++bid) {
    if (auto w = port.write(std::string(1, kENQ)); !w) return w;
    auto reply = readReply(port, timeouts);
    if (!reply) return fail(Error::wrap("astm: no answer to ENQ", reply.error()));
    if (*reply == kENQ) return fail(errLineContention);
    if (*reply == kACK) {
      established = true;
    } else if (auto p = port.pause(timeouts.busyWait); !p) {
      return fail(Error::wrap("astm: line lost while waiting to bid again", p.error()));
    }
  }
  if (!established) return fail("astm: device busy (NAK)");

  int number = 1;
  for (const auto& record : records) {
    // Encoding before splitting makes the frame limit count bytes on the wire, CR included. A
    // record of 500 encoded bytes grows to 501 and goes out as 240 and 240 with ETB, then 21 with
    // ETX.
    std::string bytes = encodeText(record, encoding);
    bytes.push_back(kCR);
    for (size_t pos = 0; pos < bytes.size(); pos += kASTMFrameText) {
      size_t n = std::min(kASTMFrameText, bytes.size() - pos);
      bool last = pos + n == bytes.size();
      if (auto s = sendFrame(port, frameBytes(number, std::string_view(bytes).substr(pos, n), last), timeouts); !s) {
        return s;
      }
      // Runs 1 to 7, then 0, and carries on from one record to the next. A receiver like
      // astmReceive takes an unchanged number for a repeat and would not keep the frame's text.
      number = (number + 1) % 8;
    }
  }
  // No reply is read after the EOT, so success means that each frame was acknowledged and the EOT
  // was written.
  return port.write(std::string(1, kEOT));
}

// ---- Records -----------------------------------------------------------------------------------

namespace {

// Component n (1-based) of text, untrimmed; none when there are fewer.
std::optional<std::string_view> nthPiece(std::string_view text, std::string_view delim, int n) {
  // An empty delimiter would match everywhere without moving start on. In "^^^GLU" piece 2 exists
  // but is empty, piece 4 is GLU and piece 5 does not exist.
  if (n < 1 || delim.empty()) return std::nullopt;
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t at = text.find(delim, start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + delim.size();
  }
  size_t end = text.find(delim, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string AstmDelims::comp(int n, std::string_view text) const {
  auto c = nthPiece(text, component, n);
  return c ? std::string(trimSpace(*c)) : std::string();
}

std::pair<std::string, std::string> AstmDelims::testCode(std::string_view text) const {
  // Of several repeated ids the first one counts. An empty repeat must be excluded, since
  // searching for it matches at 0 and would cut the whole text away.
  if (size_t cut = text.find(repeat); !repeat.empty() && cut != std::string_view::npos) text = text.substr(0, cut);
  std::string code = comp(4, text);
  if (!code.empty()) return {code, comp(5, text)};
  // "GLU^Glucose" has no component 4, so it gives the code GLU and an empty name.
  for (auto part : splitOn(text, component)) {
    auto t = trimSpace(part);
    if (!t.empty()) return {std::string(t), ""};
  }
  return {"", ""};
}

AstmMessage astmParse(std::string_view text) {
  AstmMessage m;
  for (auto raw : splitOn(text, "\r")) {
    auto line = trimBytes(raw, "\n ");
    if (line.empty()) continue;
    if (line[0] == 'H' && line.size() > 4) {
      m.delims.field.assign(1, line[1]);
      m.delims.repeat.assign(1, line[2]);
      m.delims.component.assign(1, line[3]);
      m.delims.escape.assign(1, line[4]);
    }
    AstmRecord r;
    const char fd = m.delims.field[0];
    // The piece after the last delimiter is kept even when empty, so "L|1|" gives three fields and
    // a record has at least one.
    for (size_t start = 0;;) {
      size_t at = line.find(fd, start);
      r.emplace_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    m.records.push_back(std::move(r));
  }
  return m;
}

// Walks the records in order and carries the latest P and O identifiers into the R records that
// follow, so the order of the records decides whose result it is.
AstmExtraction astmExtract(const AstmDelims& d, const std::vector<AstmRecord>& records) {
  AstmExtraction out;
  std::string patientID, specimenID;
  for (const auto& r : records) {
    // A line that begins with the field delimiter has an empty type, and r[0][0] needs a character
    // to look at.
    if (r.empty() || r[0].empty()) continue;
    switch (r[0][0]) {
      case 'P':
        patientID = d.comp(1, field(r, 4));
        if (patientID.empty()) patientID = d.comp(1, field(r, 3));
        break;
      case 'O':
        specimenID = d.comp(1, field(r, 3));
        if (specimenID.empty()) specimenID = d.comp(1, field(r, 4));
        break;
      case 'Q':
        for (auto range : splitOn(field(r, 3), d.repeat)) {
          // "^1001\^1002" gives the tubes 1001 and 1002 from component 2; a plain "1001" is found
          // as component 1. ALL names no single tube and is skipped.
          std::string barcode = d.comp(2, range);
          if (barcode.empty()) barcode = d.comp(1, range);
          if (!barcode.empty() && !equalFold(barcode, "ALL")) out.queries.push_back(std::move(barcode));
        }
        break;
      case 'R': {
        auto [code, name] = d.testCode(field(r, 3));
        if (code.empty()) break;
        LabResult res;
        // The patient identifier stands in for a missing specimen, so barcode is empty only when
        // both are.
        res.barcode = specimenID.empty() ? patientID : specimenID;
        res.patientID = patientID;
        res.testCode = std::move(code);
        res.testName = std::move(name);
        res.value = std::string(cutUTF8(d.comp(1, field(r, 4)), 255));
        res.unit = field(r, 5);
        res.refRange = field(r, 6);
        res.flag = field(r, 7);
        res.status = field(r, 9);
        res.observedAt = field(r, 13);
        const std::string& who = field(r, 11);
        res.operatorName = std::string(cutUTF8(d.comp(1, who), 64));
        res.verifier = std::string(cutUTF8(d.comp(2, who), 64));
        out.results.push_back(std::move(res));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Replaces one character by one space, so the length stays the same. The four delimiters are those
// astmOrderRecords declares in its H record; left in a name or code, they would split it and shift
// the fields after it.
std::string astmClean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '|' || c == '\\' || c == '^' || c == '&' || c == kCR || c == kLF) c = ' ';
  }
  return out;
}

std::vector<std::string> astmOrderRecords(const std::vector<Order>& orders, std::string_view reportType,
                                          SysTime now) {
  std::vector<std::string> recs;
  recs.push_back("H|\\^&|||ORVA|||||||P|1|" + localCompact(now));
  int i = 0;
  for (const auto& o : orders) {
    ++i;
    const Patient& p = o.patient;
    // Position gives a field its meaning, so the empty ones between the bars must stay. hn lands
    // in field 4, where astmExtract looks first for the patient.
    recs.push_back(fmt::format("P|{}||{}||{}||{}|{}", i, astmClean(p.hn), astmClean(p.name), p.birthdate,
                               p.sex.empty() ? "U" : p.sex));
    std::string tests;
    for (size_t k = 0; k < o.tests.size(); ++k) {
      if (k > 0) tests += '\\';
      // The tests GLU and CRE become "^^^GLU\^^^CRE", each code being component 4 as testCode
      // reads it.
      tests += "^^^" + astmClean(o.tests[k].code);
    }
    // An order without a time of its own is dated with the time of sending.
    SysTime at = o.orderedAt.at == SysTime{} ? now : o.orderedAt.at;
    recs.push_back(fmt::format("O|1|{}||{}|R|{}|||||A||||||||||||||{}", astmClean(o.barcode), tests,
                               localCompact(at), reportType));
  }
  recs.push_back(orders.empty() ? "L|1|I" : "L|1|N");
  return recs;
}

// ---- Serving -----------------------------------------------------------------------------------

bool astmHandleIncoming(AstmPort& port, Host& host, const LogFn& log, int depth, const Device& device,
                        const AstmTimeouts& timeouts) {
  // Messages stored during this transfer, by hash and size: an analyser that starts over with ENQ
  // after one was stored sends it again, and it must not become a second batch.
  std::vector<std::pair<size_t, size_t>> stored;
  // Stores one message as one batch. A message without results, such as a plain query, counts as
  // success, so its frame is acknowledged.
  auto store = [&](std::string_view raw) -> Status {
    std::string text = decodeText(raw, device.encoding);
    auto msg = astmParse(text);
    auto found = astmExtract(msg.delims, msg.records);
    if (found.results.empty()) return {};
    // Computed before text is moved into the batch. The key is added to the list only after the
    // host has stored the batch, so a message that failed can be offered again.
    const std::pair<size_t, size_t> key{std::hash<std::string_view>{}(text), text.size()};
    if (std::find(stored.begin(), stored.end(), key) != stored.end()) return {};
    ResultBatch batch;
    batch.deviceID = device.id;
    batch.protocol = "astm";
    batch.receivedAt.at = std::chrono::system_clock::now();
    batch.raw = std::move(text);
    batch.results = std::move(found.results);
    if (auto s = host.onResults(batch); !s) return s;
    stored.push_back(key);
    return {};
  };
  // ASTM has no answer after the EOT, so a message is stored before its last frame is acknowledged.
  auto beforeAck = [&](std::string_view message) -> Status {
    auto s = store(message);
    if (!s) emit(log, fmt::format("[BRIDGE] {}: store results FAILED, answering NAK: {}", device.id, s.error()));
    return s;
  };

  auto got = astmReceive(port, timeouts, beforeAck);
  if (!got) {
    emit(log, fmt::format("[BRIDGE] {}: astm receive: {}", device.id, got.error()));
    return false;
  }
  // Results with no L record after them could only be stored once the EOT had been read.
  if (auto s = store(std::string_view(got->text).substr(got->taken)); !s) {
    emit(log, fmt::format("[BRIDGE] {}: store results FAILED, dropping connection: {}", device.id, s.error()));
    return false;
  }

  // Most transfers carry only results, already read message by message above.
  if (!hasRecordOf(got->text, 'Q')) return true;
  // Reads the whole transfer again because store keeps no queries. The results found here are
  // ignored, having been dealt with above.
  const std::string text = decodeText(got->text, device.encoding);
  auto msg = astmParse(text);
  const std::vector<std::string> queries = astmExtract(msg.delims, msg.records).queries;
  if (!queries.empty()) {
    std::vector<Order> orders;
    for (const auto& barcode : queries) {
      auto some = host.ordersForBarcode(device.id, barcode);
      orders.insert(orders.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    // All queries of the transfer share this one answer, which is sent even when no order was
    // found.
    auto sent = astmSend(port, astmOrderRecords(orders, "Q", std::chrono::system_clock::now()), device.encoding,
                         timeouts);
    if (!sent) {
      constexpr int kMaxDepth = 3;
      // Contention can nest the handling at depths 1 to 3; at depth 3 another one is an error and
      // drops the connection. The ACK must come first, as the nested call expects an acknowledged
      // ENQ.
      if (sent.error().is(ErrorKind::line_contention) && depth < kMaxDepth) {
        // The analyser wants the line first; its transfer comes before the (dropped) answer.
        (void)port.write(std::string(1, kACK));
        return astmHandleIncoming(port, host, log, depth + 1, device, timeouts);
      }
      emit(log, fmt::format("[BRIDGE] {}: astm reply to query: {}", device.id, sent.error()));
      return false;
    }
  }
  return true;
}

void serveASTM(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device,
               const AstmTimeouts& timeouts) {
  AstmConnPort port(conn);
  // End of stream is the normal way for a connection to finish, so it is not logged.
  auto readFailed = [&](const Error& e) {
    if (!e.is(ErrorKind::eof)) emit(log, fmt::format("[BRIDGE] {}: astm read: {}", device.id, e));
  };
  for (;;) {
    auto idle = waitIdle(conn, queue);
    if (!idle) {
      readFailed(idle.error());
      return;
    }
    if (*idle) {
      // Each path below answers req.done exactly once, with nullopt for success or the error.
      // After a failure the connection is given up as well.
      OutReq& req = **idle;
      // Built anew for each attempt, so the time in the H record is that of the sending.
      auto records = [&] { return astmOrderRecords({req.order}, "O", std::chrono::system_clock::now()); };
      auto sent = astmSend(port, records(), device.encoding, timeouts);
      if (!sent && sent.error().is(ErrorKind::line_contention)) {
        // The analyser bid at the same moment: take its transfer first, then offer the order again.
        bool goOn = port.write(std::string(1, kACK)).has_value() &&
                    astmHandleIncoming(port, host, log, 0, device, timeouts);
        if (!goOn) {
          req.done->trySend(sent.error());
          return;
        }
        // This is the last try: a second contention is reported to the requester like any other
        // error.
        sent = astmSend(port, records(), device.encoding, timeouts);
      }
      if (sent) {
        req.done->trySend(std::nullopt);
        continue;
      }
      req.done->trySend(sent.error());
      return;
    }
    auto b = conn.readByte();
    if (!b) {
      readFailed(b.error());
      return;
    }
    // Bytes other than ENQ are skipped here, since a transfer starts with one.
    if (*b == kENQ) {
      if (!port.write(std::string(1, kACK))) return;
      if (!astmHandleIncoming(port, host, log, 0, device, timeouts)) return;
    }
  }
}

void serveASTM(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device) {
  serveASTM(conn, host, log, queue, device, AstmTimeouts{});
}

// Dials a connection for this one order and closes it afterwards. Contention is not resolved here:
// the analyser's transfer is not taken and the error goes back to the caller.
Status sendASTMOrder(const std::string& address, std::chrono::milliseconds dialTimeout, const Device& device,
                     const Order& order, const AstmTimeouts& timeouts) {
  auto conn = net::TcpConn::dial(address, dialTimeout);
  if (!conn) return fail(conn.error());
  AstmConnPort port(*conn);
  auto sent = astmSend(port, astmOrderRecords({order}, "O", std::chrono::system_clock::now()), device.encoding,
                       timeouts);
  conn->close();
  return sent;
}

Status sendASTMOrder(const std::string& address, std::chrono::milliseconds dialTimeout, const Device& device,
                     const Order& order) {
  return sendASTMOrder(address, dialTimeout, device, order, AstmTimeouts{});
}

}  // namespace orva::bridge
