// An HL7 analyser for tests and demos: the instrument's end of an MLLP line over TCP. It sends
// ORU^R01 result messages and waits for their acknowledgement, and answers the ORM^O01 orders the
// host pushes on the same connection with an AA acknowledgement. Its framing and message code are
// its own, independent of the bridge's, so each checks the other. Owns only its connection; one
// task uses it at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/tcp.h"

namespace orva::hl7sim {

using std::chrono::milliseconds;

struct TestValue {
  std::string code, value;
};

// ORU^R01 with MSH (control id controlID), PID, OBR (the tube in OBR-2 and OBR-3) and one NM OBX per
// test; segments end with CR.
std::string resultMessage(std::string_view controlID, std::string_view barcode, const std::vector<TestValue>& tests);
// The field of a segment as HL7 counts it (MSH-1 is the field separator); "" when missing.
std::string field(std::string_view message, std::string_view segment, int n);
// The acknowledgement (MSA-1 code, MSA-2 the message's MSH-10) of a received message.
std::string ackOf(std::string_view message, std::string_view code);

class Analyser {
 public:
  explicit Analyser(net::TcpConn conn, milliseconds replyTimeout = std::chrono::seconds(15));
  static Result<Analyser> connect(const std::string& address, milliseconds timeout = std::chrono::seconds(5));

  // Sends the message and waits for the answer with an MSA segment; orders that arrive meanwhile are
  // answered and added to orders. The MSA-1 code of the answer.
  Result<std::string> send(std::string_view message, std::vector<std::string>* orders = nullptr);
  // Answers orders until wait has passed; the orders received. Silence is no error.
  Result<std::vector<std::string>> answerOrders(milliseconds wait);

  net::TcpConn& conn() { return conn_; }

 private:
  // The next framed message; an ErrorKind::timeout error when the deadline passes first.
  Result<std::string> readMessage(net::Clock::time_point deadline);
  Status writeMessage(std::string_view message);
  // Answers an ORM (true) or leaves the message to the caller (false).
  Result<bool> answerIfOrder(const std::string& message, std::vector<std::string>* orders);

  net::TcpConn conn_;
  milliseconds replyTimeout_;
};

}  // namespace orva::hl7sim
