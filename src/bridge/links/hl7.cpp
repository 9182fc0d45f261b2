#include "bridge/links/hl7.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace orva::bridge {
namespace {

constexpr unsigned char kStartBlock = 0x0B;
constexpr unsigned char kEndBlock = 0x1C;
constexpr unsigned char kCR = 0x0D;

constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kOrderAnswerTimeout = std::chrono::seconds(20);
constexpr size_t kMaxName = 64;
constexpr size_t kMaxValue = 255;

constexpr auto kFrameEndWait = std::chrono::milliseconds(200);

// Whether a look at the next byte answers at once: bytes in memory are all there, a connection
// only has what it has buffered.
bool lookIsQuick(const MLLPReader&) { return true; }
bool lookIsQuick(const net::TcpConn& conn) { return conn.buffered() > 0; }

struct FrameRead {
  std::string body;
  bool endKnown;  // the byte after the 0x1C was there to look at
};

// Shared by the connection and the memory reader so the connection path has no virtual call per byte.
template <typename Reader>
orva::Result<FrameRead> readFrame(Reader& r) {
  for (;;) {
    auto b = r.readByte();
    if (!b) return fail(b.error());
    if (*b == kStartBlock) break;
  }
  std::string body;
  for (;;) {
    auto b = r.readByte();
    if (!b) return fail(b.error());
    if (*b == kEndBlock) break;
    if (body.size() >= kMaxMLLPMessage) return fail("hl7: message too large");
    body.push_back(static_cast<char>(*b));
  }
  // Some analysers end the frame without the CR; whatever follows then belongs to the next read.
  if (!lookIsQuick(r)) return FrameRead{std::move(body), false};
  auto next = r.peekByte();
  if (next && *next == kCR) (void)r.readByte();
  return FrameRead{std::move(body), true};
}

// A frame from the analyser, to be answered. The CR after the 0x1C is taken when it follows within
// a moment; an analyser that never sends it is answered after that moment instead of when it next
// sends, and a later CR is dropped by the next read like any byte outside a frame. deadline is the
// read deadline the caller works with; it bounds the moment and is set again afterwards.
orva::Result<std::string> readFrameToAnswer(net::TcpConn& conn, net::Clock::time_point deadline) {
  auto f = readFrame(conn);
  if (!f) return fail(f.error());
  if (!f->endKnown) {
    conn.setReadDeadline(std::min(deadline, net::Clock::now() + kFrameEndWait));
    auto next = conn.peekByte();
    if (next && *next == kCR) (void)conn.readByte();
    conn.setReadDeadline(deadline);
  }
  return std::move(f->body);
}

void emit(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// Delimiters are one character; looking for a char is much cheaper than for a text.
size_t findSep(std::string_view s, const std::string& sep, size_t start = 0) {
  return sep.size() == 1 ? s.find(sep[0], start) : s.find(sep, start);
}

const std::vector<std::string>* firstSegment(const Hl7Message& m, std::string_view name) {
  for (const auto& seg : m.segments) {
    if (!seg.empty() && seg[0] == name) return &seg;
  }
  return nullptr;
}

// Component 1, cut before the sub-component separator, trimmed and bounded: a person's name or id.
std::string nameOf(const Hl7Message& m, std::string_view field) {
  std::string c = m.comp(field, 1);
  std::string_view v = c;
  if (!m.subSep.empty()) {
    if (auto i = findSep(v, m.subSep); i != std::string_view::npos) v = v.substr(0, i);
  }
  return std::string(cutUTF8(trimSpace(v), kMaxName));
}

// Bytes of a frame as text. Plain ASCII reads the same in every device encoding, and it is what
// most analysers send, so it skips the per-character decoding.
std::string decodeFrame(std::string&& bytes, std::string_view encoding) {
  bool ascii = true;
  for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
  return ascii ? std::move(bytes) : decodeText(bytes, encoding);
}

// MSA-1 AA or CA accepts; the other codes refuse. The texts of the refusal are the caller's.
struct AckAnswer {
  bool accepted;
  std::string code, text;
};
std::optional<AckAnswer> ackAnswer(const Hl7Message& m) {
  const auto* msa = firstSegment(m, "MSA");
  if (!msa) return std::nullopt;
  const std::string& code = hl7Field(*msa, 1);
  return AckAnswer{code == "AA" || code == "CA", code, hl7Field(*msa, 3)};
}

}  // namespace

Error errOrderRejected() { return Error("เครื่องปฏิเสธคำสั่งตรวจ", ErrorKind::order_rejected); }

// ---- MLLP ----------------------------------------------------------------------------------------

orva::Result<unsigned char> MemoryMLLPReader::readByte() {
  if (pos_ >= bytes_.size()) return fail("EOF", ErrorKind::eof);
  return static_cast<unsigned char>(bytes_[pos_++]);
}

orva::Result<int> MemoryMLLPReader::peekByte() {
  if (pos_ >= bytes_.size()) return fail("EOF", ErrorKind::eof);
  return static_cast<unsigned char>(bytes_[pos_]);
}

orva::Result<std::string> readMLLP(net::TcpConn& conn) {
  auto f = readFrame(conn);
  if (!f) return fail(f.error());
  return std::move(f->body);
}

orva::Result<std::string> readMLLP(MLLPReader& reader) {
  auto f = readFrame(reader);
  if (!f) return fail(f.error());
  return std::move(f->body);
}

std::string mllpFrame(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 3);
  out.push_back(static_cast<char>(kStartBlock));
  out.append(bytes);
  out.push_back(static_cast<char>(kEndBlock));
  out.push_back(static_cast<char>(kCR));
  return out;
}

Status writeMLLP(net::TcpConn& conn, std::string_view bytes) { return conn.writeAll(mllpFrame(bytes)); }

// ---- Parsing -------------------------------------------------------------------------------------

const std::string& hl7Field(const std::vector<std::string>& segment, size_t n) {
  static const std::string kEmpty;
  return n < segment.size() ? segment[n] : kEmpty;
}

std::string Hl7Message::comp(std::string_view field, int n) const {
  if (n < 1) return "";
  if (!repSep.empty()) {
    if (auto i = findSep(field, repSep); i != std::string_view::npos) field = field.substr(0, i);
  }
  if (compSep.empty()) return n == 1 ? unescape(field) : "";
  size_t start = 0;
  for (int k = 1; k < n; ++k) {
    auto i = findSep(field, compSep, start);
    if (i == std::string_view::npos) return "";
    start = i + compSep.size();
  }
  auto end = findSep(field, compSep, start);
  return unescape(field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string Hl7Message::unescape(std::string_view text) const {
  if (escape.size() != 1 || text.find(escape[0]) == std::string_view::npos) return std::string(text);
  const char esc = escape[0];
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == esc && i + 2 < text.size() && text[i + 2] == esc) {
      const std::string* with = nullptr;
      switch (text[i + 1]) {
        case 'F': with = &fieldSep; break;
        case 'S': with = &compSep; break;
        case 'T': with = &subSep; break;
        case 'R': with = &repSep; break;
        case 'E': with = &escape; break;
        default: break;
      }
      if (with) {
        out.append(*with);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::pair<std::string, std::string> Hl7Message::messageType() const {
  if (segments.empty()) return {};
  const std::string& f = hl7Field(segments[0], 9);
  return {comp(f, 1), comp(f, 2)};
}

orva::Result<Hl7Message> parseHL7(std::string_view text) {
  // Most analysers end segments with CR alone: then there is nothing to rewrite.
  std::string normalized;
  if (text.find('\n') != std::string_view::npos) {
    normalized = replaceAll(replaceAll(text, "\r\n", "\r"), "\n", "\r");
    text = normalized;
  }
  const std::string_view body = trimBytes(text, "\r");
  const auto lines = splitOn(body, "\r");
  if (body.empty() || lines.empty() || lines[0].size() <= 7 || !lines[0].starts_with("MSH")) {
    return fail("hl7: message does not start with MSH");
  }
  Hl7Message m;
  const std::string_view first = lines[0];
  m.fieldSep = std::string(1, first[3]);
  std::string_view enc = first.substr(4);
  if (auto i = findSep(enc, m.fieldSep); i != std::string_view::npos) enc = enc.substr(0, i);
  std::string* seps[] = {&m.compSep, &m.repSep, &m.escape, &m.subSep};
  for (size_t i = 0; i < 4 && i < enc.size(); ++i) *seps[i] = std::string(1, enc[i]);

  m.segments.reserve(lines.size());
  for (std::string_view raw : lines) {
    const std::string_view line = trimSpace(raw);
    if (line.size() < 3) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i; (i = findSep(line, m.fieldSep, start)) != std::string_view::npos; start = i + 1) {
      fields.emplace_back(line.substr(start, i - start));
    }
    fields.emplace_back(line.substr(start));
    if (fields[0] == "MSH") fields.insert(fields.begin() + 1, m.fieldSep);
    m.segments.push_back(std::move(fields));
  }
  return m;
}

// ---- Results -------------------------------------------------------------------------------------

std::vector<LabResult> hl7Results(const Hl7Message& m) {
  std::vector<LabResult> out;
  std::string patientID;
  std::string placer, tube, obrTime, verifier, technician;
  for (const auto& seg : m.segments) {
    if (seg.empty()) continue;
    const std::string& name = seg[0];
    if (name == "PID") {
      patientID = m.comp(hl7Field(seg, 3), 1);
      if (patientID.empty()) patientID = m.comp(hl7Field(seg, 2), 1);
    } else if (name == "OBR") {
      placer = m.comp(hl7Field(seg, 2), 1);
      tube = m.comp(hl7Field(seg, 3), 1);
      if (tube.empty()) tube = placer;
      obrTime = hl7Field(seg, 7);
      verifier = nameOf(m, hl7Field(seg, 32));
      technician = nameOf(m, hl7Field(seg, 34));
    } else if (name == "OBX") {
      const std::string& valueType = hl7Field(seg, 2);
      if (valueType == "ED" || valueType == "RP") continue;  // embedded documents and references carry no value
      LabResult r;
      r.testCode = m.comp(hl7Field(seg, 3), 1);
      if (r.testCode.empty()) continue;
      r.barcode = tube.empty() ? patientID : tube;
      r.orderID = placer;
      r.patientID = patientID;
      r.testName = m.comp(hl7Field(seg, 3), 2);
      r.value = std::string(cutUTF8(m.comp(hl7Field(seg, 5), 1), kMaxValue));
      r.unit = m.comp(hl7Field(seg, 6), 1);
      r.refRange = m.unescape(hl7Field(seg, 7));
      r.flag = m.comp(hl7Field(seg, 8), 1);
      r.status = hl7Field(seg, 11);
      r.observedAt = hl7Field(seg, 14);
      if (r.observedAt.empty()) r.observedAt = obrTime;
      r.operatorName = nameOf(m, hl7Field(seg, 16));
      if (r.operatorName.empty()) r.operatorName = technician;
      r.verifier = verifier;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// ---- Messages the bridge writes ------------------------------------------------------------------

std::string hl7Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out.append("\\E\\"); break;
      case '|': out.append("\\F\\"); break;
      case '^': out.append("\\S\\"); break;
      case '&': out.append("\\T\\"); break;
      case '~': out.append("\\R\\"); break;
      case '\r':
      case '\n': out.push_back(' '); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string hl7Ack(const Hl7Message& m, std::string_view code, std::string_view text) {
  static const std::vector<std::string> kNoSegment;
  const auto& msh = m.segments.empty() ? kNoSegment : m.segments[0];
  const SysTime now = std::chrono::system_clock::now();
  const auto trigger = m.messageType().second;
  // The trigger was unescaped on reading; escaping it again keeps a strange one inside MSH-9.
  const std::string type = trigger.empty() ? "ACK" : "ACK^" + hl7Escape(trigger);
  const std::string& version = hl7Field(msh, 12);
  std::string out = joinWith({"MSH", "^~\\&", hl7Field(msh, 5), hl7Field(msh, 6), hl7Field(msh, 3), hl7Field(msh, 4),
                              localCompact(now), "", type, fmt::format("A{}", unixNanos(now)), "P",
                              version.empty() ? "2.3.1" : version},
                             "|");
  out += '\r';
  out += fmt::format("MSA|{}|{}", code, hl7Field(msh, 10));
  if (!text.empty()) out += "|" + hl7Escape(text);
  out += '\r';
  return out;
}

std::string hl7Order(std::string_view sender, std::string_view receiver, SysTime now, const Order& order) {
  const std::string id = hl7Escape(order.id);
  const std::string barcode = hl7Escape(order.barcode);
  const SysTime orderedAt = order.orderedAt.at == SysTime{} ? now : order.orderedAt.at;
  const std::string orderTime = localCompact(orderedAt);
  std::string out = fmt::format("MSH|^~\\&|{}||{}||{}||ORM^O01|O{}-{}|P|2.3.1\r", sender, receiver, localCompact(now),
                                id, unixNanos(now));
  const Patient& p = order.patient;
  out += fmt::format("PID|1||{}||{}||{}|{}\r", hl7Escape(p.hn), hl7Escape(p.name), p.birthdate,
                     p.sex.empty() ? "U" : p.sex);
  int i = 0;
  for (const auto& t : order.tests) {
    ++i;
    out += fmt::format("ORC|NW|{}|{}\r", id, barcode);
    out += fmt::format("OBR|{}|{}|{}|{}^{}|||{}\r", i, id, barcode, hl7Escape(t.code), hl7Escape(t.name), orderTime);
  }
  return out;
}

// ---- Serving -------------------------------------------------------------------------------------

std::string handleHL7(std::string_view text, Host& host, const LogFn& log, const Device& device) {
  auto m = parseHL7(text);
  if (!m) {
    emit(log, fmt::format("[BRIDGE] {}: {}", device.id, m.error()));
    return "";
  }
  const auto [code, trigger] = m->messageType();
  if (code == "ACK") return "";
  if (code == "ORU") {
    auto results = hl7Results(*m);
    if (!results.empty()) {
      ResultBatch batch;
      batch.deviceID = device.id;
      batch.protocol = "hl7";
      batch.receivedAt.at = std::chrono::system_clock::now();
      batch.raw = std::string(text);
      batch.results = std::move(results);
      if (auto st = host.onResults(batch); !st) {
        emit(log, fmt::format("[BRIDGE] {}: store results: {}", device.id, st.error()));
        return hl7Ack(*m, "AE", "cannot store results");
      }
    }
  }
  return hl7Ack(*m, "AA", "");
}

Status hl7SendOnConn(net::TcpConn& conn, Host& host, const LogFn& log, const Device& device, const Order& order) {
  conn.setWriteDeadline(net::Clock::now() + kWriteTimeout);
  const std::string text = hl7Order("ORVA", device.id, std::chrono::system_clock::now(), order);
  if (auto st = writeMLLP(conn, encodeText(text, device.encoding)); !st) return st;

  struct ClearReadDeadline {
    net::TcpConn& c;
    ~ClearReadDeadline() { c.setReadDeadline(net::kNoDeadline); }
  } clear{conn};
  const auto deadline = net::Clock::now() + kOrderAnswerTimeout;
  for (;;) {
    conn.setReadDeadline(deadline);
    auto frame = readFrameToAnswer(conn, deadline);
    if (!frame) return fail(Error::wrap("เครื่องไม่ตอบรับคำสั่งตรวจ", frame.error()));
    const std::string in = decodeFrame(std::move(*frame), device.encoding);
    auto m = parseHL7(in);
    if (!m) continue;
    if (auto answer = ackAnswer(*m)) {
      if (answer->accepted) return {};
      const Error rejected = errOrderRejected();
      return fail(Error::withCause(fmt::format("{}: MSA|{}|{}", rejected, answer->code, answer->text), rejected));
    }
    // Results that crossed the order are served as usual while the answer is awaited.
    const std::string reply = handleHL7(in, host, log, device);
    if (reply.empty()) continue;
    conn.setWriteDeadline(net::Clock::now() + kWriteTimeout);
    if (auto st = writeMLLP(conn, encodeText(reply, device.encoding)); !st) return st;
  }
}

void serveHL7(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device) {
  // An analyser's HL7 stack may send a frame in several small writes and, with Nagle on, hold back
  // the later ones until the first is acknowledged.
  conn.ackAtOnce();
  auto readFailed = [&](const Error& e) {
    if (!e.is(ErrorKind::eof)) emit(log, fmt::format("[BRIDGE] {}: hl7 read: {}", device.id, e));
  };
  for (;;) {
    auto idle = waitIdle(conn, queue);
    if (!idle) return readFailed(idle.error());
    if (idle->has_value()) {
      OutReq req = std::move(**idle);
      Status st = hl7SendOnConn(conn, host, log, device, req.order);
      req.done->trySend(st ? std::nullopt : std::optional<Error>(st.error()));
      // A refusal is an answer on a healthy line; anything else leaves the line in doubt.
      if (!st && !st.error().is(ErrorKind::order_rejected)) return;
      continue;
    }
    auto frame = readFrameToAnswer(conn, net::kNoDeadline);  // waitIdle leaves none set
    if (!frame) return readFailed(frame.error());
    const std::string reply = handleHL7(decodeFrame(std::move(*frame), device.encoding), host, log, device);
    if (reply.empty()) continue;
    conn.setWriteDeadline(net::Clock::now() + kWriteTimeout);
    if (auto st = writeMLLP(conn, encodeText(reply, device.encoding)); !st) {
      emit(log, fmt::format("[BRIDGE] {}: hl7 write ack: {}", device.id, st.error()));
      return;
    }
  }
}

Status sendHL7Order(const std::string& address, std::chrono::milliseconds timeout, const Device& device,
                    const Order& order) {
  auto dialed = net::TcpConn::dial(address, timeout);
  if (!dialed) return fail(dialed.error());
  net::TcpConn& conn = *dialed;
  conn.ackAtOnce();  // as in serveHL7
  struct Closer {
    net::TcpConn& c;
    ~Closer() { c.close(); }
  } closer{conn};
  conn.setDeadline(net::Clock::now() + timeout);
  const std::string text = hl7Order("ORVA", device.id, std::chrono::system_clock::now(), order);
  if (auto st = writeMLLP(conn, encodeText(text, device.encoding)); !st) return st;
  auto frame = readMLLP(conn);
  if (!frame) return fail(Error::wrap("no ACK", frame.error()));
  auto m = parseHL7(decodeFrame(std::move(*frame), device.encoding));
  if (!m) return fail(m.error());
  auto answer = ackAnswer(*m);
  if (!answer) return fail("ACK without MSA segment");
  if (answer->accepted) return {};
  return fail(fmt::format("device rejected order: MSA|{}|{}", answer->code, answer->text), ErrorKind::order_rejected);
}

}  // namespace orva::bridge
