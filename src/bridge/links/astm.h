// ASTM analysers: the E1381 low-level link (ENQ, numbered frames with checksums, ETB/ETX, EOT)
// in both directions, E1394 records read into results and host queries, order records written
// for an analyser, and the serving of one analyser connection. Frame I/O goes through AstmPort,
// so the same code runs over a socket or over bytes in memory (fuzzing, tests). Owns no threads;
// the transport (device.cpp) owns the connection and calls serveASTM.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/config.h"
#include "bridge/host.h"
#include "bridge/links/link.h"
#include "bridge/records.h"
#include "net/tcp.h"

namespace orva::bridge {

// The time limits of the link. The defaults are the protocol's; tests shorten them.
struct AstmTimeouts {
  std::chrono::milliseconds step{30000};      // for each step of a transfer being received
  std::chrono::milliseconds reply{15000};     // for each reply byte while sending
  std::chrono::milliseconds busyWait{10000};  // before bidding again after a refused ENQ
};

// The most text one inbound transfer may carry (4 MiB).
inline constexpr std::size_t kASTMMaxMessage = 4u << 20;
// The most record bytes one outbound frame carries.
inline constexpr std::size_t kASTMFrameText = 240;

// The analyser answered our ENQ with its own.
inline const Error errLineContention{"astm: line contention", ErrorKind::line_contention};

// Byte I/O of one ASTM line.
class AstmPort {
 public:
  virtual ~AstmPort() = default;
  // Applies to the reads that follow; net::kNoDeadline clears it.
  virtual void setReadDeadline(net::Clock::time_point t) = 0;
  virtual orva::Result<unsigned char> readByte() = 0;
  virtual Status write(std::string_view bytes) = 0;
  // Waits d without reading anything. Lines that can be closed end the wait at once when they
  // are (an error); the default just sleeps.
  virtual Status pause(std::chrono::milliseconds d);
};

// A line over a TCP connection and its buffered reader.
class AstmConnPort final : public AstmPort {
 public:
  explicit AstmConnPort(net::TcpConn& conn) : conn_(conn) {}
  void setReadDeadline(net::Clock::time_point t) override { conn_.setReadDeadline(t); }
  orva::Result<unsigned char> readByte() override { return conn_.readByte(); }
  Status write(std::string_view bytes) override { return conn_.writeAll(bytes); }
  Status pause(std::chrono::milliseconds d) override;

 private:
  net::TcpConn& conn_;
};

// A line over fixed input bytes: reads them in order and then the end of stream, ignores
// deadlines and keeps everything written.
class AstmMemoryPort final : public AstmPort {
 public:
  explicit AstmMemoryPort(std::string input) : in_(std::move(input)) {}
  void setReadDeadline(net::Clock::time_point) override {}
  orva::Result<unsigned char> readByte() override;
  Status write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  const std::string& written() const { return out_; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
};

// ---- Link layer --------------------------------------------------------------------------------
// One inbound transfer, after its ENQ was acknowledged: the frame texts joined, up to the EOT.
orva::Result<std::string> astmReceive(AstmPort& port, const AstmTimeouts& timeouts = {});

// Takes one whole message (the frame texts up to the end of its L record) before the frame that
// completes it is acknowledged; an error means the message was not taken.
using AstmMessageSink = std::function<Status(std::string_view message)>;
// An inbound transfer received with a sink: the same text as astmReceive gives, of which the first
// `taken` bytes are the whole messages the sink took.
struct AstmTransfer {
  std::string text;
  size_t taken = 0;
};
// astmReceive, except that a frame (ETX) completing an L record is answered only after the sink
// has taken the message: ACK when it did, NAK when it failed, so the analyser sends that frame
// again and the sink is offered the message once more. A repeat of a frame already acknowledged is
// not offered again, and an EOT right after a refused frame (the analyser gave up) fails.
orva::Result<AstmTransfer> astmReceive(AstmPort& port, const AstmTimeouts& timeouts, const AstmMessageSink& sink);
// One outbound transfer (ENQ, frames, EOT) of the records, each encoded for the device.
Status astmSend(AstmPort& port, const std::vector<std::string>& records, std::string_view encoding,
                const AstmTimeouts& timeouts = {});

// ---- Records -----------------------------------------------------------------------------------
struct AstmDelims {
  std::string field = "|";
  std::string repeat = "\\";
  std::string component = "^";
  std::string escape = "&";

  // Component n (1-based) of the field, white space trimmed; "" when there are fewer.
  std::string comp(int n, std::string_view field) const;
  // (code, name) of a universal test id: ^^^CODE^NAME, else the first non-empty component.
  std::pair<std::string, std::string> testCode(std::string_view field) const;
  bool operator==(const AstmDelims&) const = default;
};

// One record: its fields split at the field delimiter; element 0 is the record type (field 1).
using AstmRecord = std::vector<std::string>;

struct AstmMessage {
  AstmDelims delims;
  std::vector<AstmRecord> records;
};
// Records of a message, split with the delimiters its H record declares.
AstmMessage astmParse(std::string_view text);

struct AstmExtraction {
  std::vector<LabResult> results;
  std::vector<std::string> queries;  // tube barcodes of host queries (Q records)
};
AstmExtraction astmExtract(const AstmDelims& delims, const std::vector<AstmRecord>& records);

// Delimiters, CR and LF each replaced by a space.
std::string astmClean(std::string_view text);
// H, P and O per order, L: the records answering a query (report type "Q") or pushing orders ("O").
std::vector<std::string> astmOrderRecords(const std::vector<Order>& orders, std::string_view reportType,
                                          SysTime now);

// ---- Serving -----------------------------------------------------------------------------------
// Receives one inbound transfer (its ENQ already acknowledged), stores its results, answers its
// queries. Each message's results are stored before the frame ending its L record is acknowledged
// (NAK when storing fails); results after the last L record are stored after the EOT. False when
// the connection must be dropped.
bool astmHandleIncoming(AstmPort& port, Host& host, const LogFn& log, int depth, const Device& device,
                        const AstmTimeouts& timeouts = {});
// serveASTM and sendASTMOrder of link.h with the link's time limits given.
void serveASTM(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device,
               const AstmTimeouts& timeouts);
Status sendASTMOrder(const std::string& address, std::chrono::milliseconds dialTimeout, const Device& device,
                     const Order& order, const AstmTimeouts& timeouts);

}  // namespace orva::bridge
