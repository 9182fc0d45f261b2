// An ASTM analyser for tests and demos: the instrument's end of an E1381 line over TCP. It sends
// result transfers (with the faults a real line shows: a bad checksum, a repeated frame, a restart
// with ENQ, records split into ETB frames), asks host queries, receives pushed orders and can bid
// for the line at the same moment as the host. Its frame code is its own, independent of the
// bridge's, so each checks the other. Owns only the sockets it is given or opens.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/tcp.h"

namespace orva::astmsim {

using std::chrono::milliseconds;

// Faults and shape of one outbound transfer. Frame indexes count the frames of the transfer from 1.
struct SendOptions {
  std::size_t frameText = 240;  // record bytes per frame; a longer record continues in ETB frames
  int corruptFrame = 0;         // this frame's first sending carries a wrong checksum
  int repeatFrame = 0;          // this frame is sent once more after its ACK (as if the ACK was lost)
  int restartAfter = 0;         // after this many acknowledged frames: ENQ and the whole transfer again
  bool lowerCaseChecksum = false;
  int maxBids = 3;              // ENQ attempts while the host answers NAK
  milliseconds busyWait{50};    // pause after a NAKed ENQ
};

struct SendReport {
  int frames = 0;  // frames written, repeats and retransmissions included
  int naks = 0;    // NAKs received for frames
};

// How to behave while receiving a transfer from the host.
struct ReceiveOptions {
  int nakFrames = 0;  // answer the first N frames with NAK (the host must send them again)
};

struct Received {
  std::vector<std::string> records;  // the text split at CR, without empty pieces
  std::string text;                  // all frame texts joined
  std::vector<int> frameNumbers;     // number of every accepted frame, in order
  std::vector<std::size_t> frameSizes;  // text bytes of every accepted frame
  std::vector<char> terminators;        // ETX or ETB of every accepted frame
};

class Analyser {
 public:
  explicit Analyser(net::TcpConn conn, milliseconds replyTimeout = std::chrono::seconds(5));
  static Result<Analyser> connect(const std::string& address, milliseconds timeout = std::chrono::seconds(5));

  // One transfer (ENQ, frames, EOT); each NAKed frame is sent again, up to 6 sendings in all, after
  // which the transfer ends with EOT and fails. When the host's ENQ crosses ours, the host must give
  // way (ACK) and the transfer goes ahead; otherwise it fails with "line contention".
  Result<SendReport> send(const std::vector<std::string>& records, const SendOptions& options = {});
  // Waits up to wait for the host's ENQ, then acknowledges and collects its frames up to EOT.
  Result<Received> receive(milliseconds wait, const ReceiveOptions& options = {});
  // Like receive, but a host that stays silent until wait has passed is no error: then nothing.
  Result<std::optional<Received>> receiveIfAny(milliseconds wait, const ReceiveOptions& options = {});
  // Answers the host's next ENQ with ENQ, waits for the host to give way (ACK), then sends records.
  Result<SendReport> contend(const std::vector<std::string>& records, milliseconds wait,
                             const SendOptions& options = {});
  // A host query for the barcodes, then the host's answer.
  Result<Received> query(const std::vector<std::string>& barcodes, milliseconds wait);
  // Reads until the host closes the connection; the bytes it sent before that. Fails when the
  // connection stays open past wait.
  Result<std::string> readUntilClosed(milliseconds wait);

  net::TcpConn& conn() { return conn_; }

 private:
  Result<unsigned char> readByte(net::Clock::time_point deadline);
  Result<SendReport> sendFrames(const std::vector<std::string>& records, const SendOptions& options);
  Result<Received> collect(net::Clock::time_point deadline, const ReceiveOptions& options);

  net::TcpConn conn_;
  milliseconds replyTimeout_;
};

// The analyser as the listening side: for devices in connect mode and for order hosts.
class Server {
 public:
  static Result<Server> listen(const std::string& host, int port);
  int port() const { return listener_.port(); }
  // The next connection, or an error when none comes within wait.
  Result<Analyser> accept(milliseconds wait);
  void close() { listener_.close(); }

 private:
  net::TcpListener listener_;
};

// A realistic result message: H, P (patient id in P-3), O (tube in O-3), one R per test, L.
struct TestValue {
  std::string code, name, value, unit, range, flag;
};
std::vector<std::string> resultMessage(const std::string& patientID, const std::string& barcode,
                                       const std::vector<TestValue>& tests);
// H, one Q record asking for the barcodes (each as a ^barcode range, joined by the repeat delimiter), L.
std::vector<std::string> queryMessage(const std::vector<std::string>& barcodes);

}  // namespace orva::astmsim
