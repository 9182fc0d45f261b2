// HL7 version 2 over MLLP: the frame reader and writer, the message parser with its separators
// from MSH, result extraction from ORU messages, acknowledgements and ORM^O01 orders, and the
// serving loop of one analyser connection (serveHL7 and sendHL7Order are declared in link.h).
// Result files reuse parseHL7 and hl7Results. Owns no connection: the transport opens and closes it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/links/link.h"

namespace orva::bridge {

// The most bytes one MLLP frame may carry (4 MiB).
inline constexpr size_t kMaxMLLPMessage = 4 * 1024 * 1024;

// The analyser answered an order with an acknowledgement code other than AA or CA
// (ErrorKind::order_rejected; the answer itself is in the wrapping error's text).
Error errOrderRejected();

// Where readMLLP takes its bytes from when they do not come from a connection (fuzzing, tests).
class MLLPReader {
 public:
  virtual ~MLLPReader() = default;
  // The next byte, consumed; an ErrorKind::eof error at the end.
  virtual orva::Result<unsigned char> readByte() = 0;
  // The next byte, left in place.
  virtual orva::Result<int> peekByte() = 0;
};

// An MLLPReader over bytes in memory; the bytes must outlive it.
class MemoryMLLPReader : public MLLPReader {
 public:
  explicit MemoryMLLPReader(std::string_view bytes) : bytes_(bytes) {}
  orva::Result<unsigned char> readByte() override;
  orva::Result<int> peekByte() override;
  size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// One framed message without its frame bytes: bytes before 0x0B are dropped, a body over
// kMaxMLLPMessage fails with "hl7: message too large", and the 0x0D after 0x1C is consumed when it
// has already arrived, without waiting for it (any other byte stays unread). The serving loop
// gives a missing 0x0D a short moment more before it answers.
orva::Result<std::string> readMLLP(net::TcpConn& conn);
orva::Result<std::string> readMLLP(MLLPReader& reader);
// 0x0B, the bytes, 0x1C 0x0D.
std::string mllpFrame(std::string_view bytes);
// The frame in one write.
Status writeMLLP(net::TcpConn& conn, std::string_view bytes);

// A parsed message. Each segment is its list of fields with the segment name as field 0, so
// index n is HL7 field n; in MSH, field 1 is the field separator and field 2 the encoding characters.
struct Hl7Message {
  std::vector<std::vector<std::string>> segments;
  std::string fieldSep = "|";
  std::string compSep = "^";
  std::string repSep = "~";
  std::string escape = "\\";
  std::string subSep = "&";

  // Component n (from 1) of the first repetition of the field, unescaped; "" when absent.
  std::string comp(std::string_view field, int n) const;
  // \F\ \S\ \T\ \R\ \E\ (with this message's escape character) replaced by the delimiters they stand for.
  std::string unescape(std::string_view text) const;
  // MSH-9: the message code and the trigger event ("" when absent).
  std::pair<std::string, std::string> messageType() const;
};

// Field n of a segment, or "" when the segment is shorter.
const std::string& hl7Field(const std::vector<std::string>& segment, size_t n);

// Segments split at CR, LF or CR LF; separators from the MSH line that must come first.
orva::Result<Hl7Message> parseHL7(std::string_view text);
// One Result per OBX with a test code (value types ED and RP skipped), with patient and order
// values from the PID and OBR before it.
std::vector<LabResult> hl7Results(const Hl7Message& message);
// The ACK for a received message: MSH with sender and receiver swapped, then MSA with the code,
// the received control id and, when text is not empty, the escaped text. Segments end with CR.
std::string hl7Ack(const Hl7Message& message, std::string_view code, std::string_view text);
// Text made safe inside a field with the standard delimiters; CR and LF become spaces.
std::string hl7Escape(std::string_view text);
// An ORM^O01 for the order: MSH, PID, then ORC and OBR per test. Segments end with CR.
std::string hl7Order(std::string_view sender, std::string_view receiver, SysTime now, const Order& order);

// The reply to one received message ("" = send nothing): results are stored through the host
// before an AA is given; AE "cannot store results" when the host could not store them.
std::string handleHL7(std::string_view text, Host& host, const LogFn& log, const Device& device);
// Writes the order on the analyser's connection and waits up to 20 s for its ACK, handling any
// other message that arrives meanwhile. A refusal wraps errOrderRejected.
Status hl7SendOnConn(net::TcpConn& conn, Host& host, const LogFn& log, const Device& device, const Order& order);

}  // namespace orva::bridge
