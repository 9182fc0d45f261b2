// The device transport's own knobs, for tests: the choice of protocol on a connection, and the
// listen/connect/serve loops with their pauses and protocol loop replaceable. Everything else
// calls the entry points of link.h, which use the fixed pauses and the real protocol loops.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/links/link.h"

namespace orva::bridge {

// Runs the protocol on a served connection until it ends (serveASTM / serveHL7 by default).
using ProtocolLoop = std::function<void(std::string_view protocol, net::TcpConn& conn, Host& host, const LogFn& log,
                                        OrderQueue* queue, const Device& device)>;

struct TransportOptions {
  std::chrono::milliseconds dialTimeout{10'000};
  // Connect mode: after a failed dial and after a served connection ends.
  std::chrono::milliseconds redialPause{5'000};
  // Listen mode: after the port could not be opened.
  std::chrono::milliseconds relistenPause{15'000};
  // Empty: "astm" runs serveASTM, every other protocol serveHL7.
  ProtocolLoop protocolLoop;
};

// The device's protocol; for "auto" the first byte decides (ENQ → "astm", anything else or a read
// error → "hl7"), waiting until it arrives. The byte stays unread.
std::string chooseProtocol(net::TcpConn& conn, const Device& device);

void run(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log, const TransportOptions& opts);
void runConnect(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
                const TransportOptions& opts);
void runListen(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
               const TransportOptions& opts);
void serve(const Device& device, net::TcpConn& conn, Host& host, const LogFn& log, const TransportOptions& opts);

}  // namespace orva::bridge
