/*
 * Builds HL7 result messages and acknowledgements as text and exchanges them over TCP in frames of
 * a start byte, the message, an end byte and a carriage return. Sending a result writes one frame,
 * then reads frames until one carries an acknowledgement code. Orders can arrive at any moment, so
 * both the wait for that code and the idle wait pass each incoming message through the same order
 * check, which answers before anything else is read. Both waits run against one fixed deadline,
 * which arriving messages do not extend.
 */
#include "hl7-sim/sim.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"

namespace orva::hl7sim {
namespace {

constexpr char kStart = 0x0B, kEnd = 0x1C, kCR = 0x0D;
// 1 MiB, counted without the framing bytes; it bounds the memory used when an end byte never
// comes.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string stamp() { return localCompact(std::chrono::system_clock::now()); }

// The views point into message, which must outlive them. Stripping leading line feeds lets CR LF
// endings work, and the empty piece after the final CR is dropped.
std::vector<std::string_view> segments(std::string_view message) {
  std::vector<std::string_view> out;
  for (auto seg : splitOn(message, "\r")) {
    while (!seg.empty() && (seg.front() == '\n' || seg.front() == ' ')) seg.remove_prefix(1);
    if (!seg.empty()) out.push_back(seg);
  }
  return out;
}

}  // namespace

// The time is taken once so that the header, OBR and OBX stamps agree. Texts go in as given, so
// they must not contain HL7 separators or a CR.
std::string resultMessage(std::string_view controlID, std::string_view barcode, const std::vector<TestValue>& tests) {
  const std::string now = stamp();
  std::string m = fmt::format("MSH|^~\\&|SIM-HEMA|LAB|ORVA||{}||ORU^R01|{}|P|2.3.1\r", now, controlID);
  m += fmt::format("PID|1||{}\r", barcode);
  m += fmt::format("OBR|1|{0}|{0}|CBC^Complete blood count|||{1}\r", barcode, now);
  int seq = 0;
  for (const auto& t : tests) {
    m += fmt::format("OBX|{}|NM|{}^{}||{}||||||F|||{}|||TECH1\r", ++seq, t.code, t.code, t.value, now);
  }
  return m;
}

// Returns field n, in HL7 numbering, of the first matching segment, or "" when the segment or
// field is absent.
std::string field(std::string_view message, std::string_view segment, int n) {
  for (auto seg : segments(message)) {
    if (seg.size() < 4 || seg.substr(0, 3) != segment) continue;
    auto fields = splitOn(seg, "|");
    // MSH-1 is the separator itself, so splitting leaves the later fields one index lower: MSH-9
    // is at index 8.
    if (segment == "MSH") {
      if (n == 1) return "|";
      --n;  // MSH-2 is the first field after the separator
    }
    return n >= 0 && static_cast<std::size_t>(n) < fields.size() ? std::string(fields[n]) : std::string();
  }
  return {};
}

std::string ackOf(std::string_view message, std::string_view code) {
  const std::string trigger = [&] {
    auto type = field(message, "MSH", 9);
    auto caret = type.find('^');
    // For ORM^O01^X the carets are at 3 and 7, giving three characters, O01. With no second caret
    // the length is huge and substr stops at the end.
    return caret == std::string::npos ? std::string() : type.substr(caret + 1, type.find('^', caret + 1) - caret - 1);
  }();
  // The request's control ID returns unchanged in MSA-2, which ties the answer to it; the answer's
  // own ID is the same with A in front.
  return fmt::format("MSH|^~\\&|SIM-HEMA|LAB|{}||{}||ACK{}{}|A{}|P|2.3.1\rMSA|{}|{}\r", field(message, "MSH", 3),
                     stamp(), trigger.empty() ? "" : "^", trigger, field(message, "MSH", 10), code,
                     field(message, "MSH", 10));
}

Analyser::Analyser(net::TcpConn conn, milliseconds replyTimeout)
    : conn_(std::move(conn)), replyTimeout_(replyTimeout) {}

Result<Analyser> Analyser::connect(const std::string& address, milliseconds timeout) {
  auto c = net::TcpConn::dial(address, timeout);
  if (!c) return fail(c.error());
  return Analyser(std::move(*c));
}

Result<std::string> Analyser::readMessage(net::Clock::time_point deadline) {
  conn_.setReadDeadline(deadline);
  // Skips whatever precedes the start byte. An error here is passed on unwrapped, and answerOrders
  // checks it for a timeout.
  for (;;) {
    auto b = conn_.readByte();
    if (!b) return fail(b.error());
    if (*b == kStart) break;
  }
  std::string m;
  for (;;) {
    auto b = conn_.readByte();
    if (!b) return fail(Error::wrap("hl7-sim: reading a frame", b.error()));
    if (*b == static_cast<unsigned char>(kEnd)) break;
    if (m.size() >= kMaxMessage) return fail("hl7-sim: message too large");
    m.push_back(static_cast<char>(*b));
  }
  // Peeked first, so that if the CR is missing, the next frame's first byte stays unread. The
  // message is already complete, so a failed peek is ignored.
  if (auto cr = conn_.peekByte(); cr && *cr == kCR) (void)conn_.readByte();
  return m;
}

Status Analyser::writeMessage(std::string_view message) {
  conn_.setWriteDeadline(net::Clock::now() + replyTimeout_);
  std::string frame;
  frame.reserve(message.size() + 3);
  frame.push_back(kStart);
  frame.append(message);
  frame.push_back(kEnd);
  frame.push_back(kCR);
  return conn_.writeAll(frame);
}

// False means the message is no order and is left to the caller. An order is listed only after its
// answer was written.
Result<bool> Analyser::answerIfOrder(const std::string& message, std::vector<std::string>* orders) {
  if (field(message, "MSH", 9).rfind("ORM", 0) != 0) return false;
  if (auto w = writeMessage(ackOf(message, "AA")); !w) return fail(w.error());
  if (orders) orders->push_back(message);
  return true;
}

Result<std::string> Analyser::send(std::string_view message, std::vector<std::string>* orders) {
  if (auto w = writeMessage(message); !w) return fail(w.error());
  const auto deadline = net::Clock::now() + replyTimeout_;
  for (;;) {
    auto m = readMessage(deadline);
    if (!m) return fail(Error::wrap("hl7-sim: no acknowledgement", m.error()));
    auto order = answerIfOrder(*m, orders);
    if (!order) return fail(order.error());
    if (*order) continue;
    // A message with no MSA code is dropped and the wait goes on.
    if (std::string code = field(*m, "MSA", 1); !code.empty()) return code;
  }
}

Result<std::vector<std::string>> Analyser::answerOrders(milliseconds wait) {
  const auto deadline = net::Clock::now() + wait;
  std::vector<std::string> orders;
  for (;;) {
    auto m = readMessage(deadline);
    // The timeout is the normal way out; any other error discards the orders gathered so far.
    if (!m && m.error().is(ErrorKind::timeout)) return orders;
    if (!m) return fail(m.error());
    auto order = answerIfOrder(*m, &orders);
    if (!order) return fail(order.error());
  }
}

}  // namespace orva::hl7sim
