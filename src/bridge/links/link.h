// What every device link shares: the log function, the text encodings of device settings, the
// order queue of a device and the idle wait that lets orders travel on the analyser's own
// connection, and the entry points of each protocol that the transport calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "bridge/config.h"
#include "bridge/host.h"
#include "bridge/records.h"
#include "net/tcp.h"

namespace orva::bridge {

// One finished log line (the bridge's log); formatting is the caller's.
using LogFn = std::function<void(std::string_view line)>;

// ---- Text encodings ("utf-8", "tis-620", "ascii" or empty) -----------------------------------
// Bytes from a device as UTF-8 text: tis-620 through the Windows-874 table (undefined bytes
// become U+FFFD); every other name keeps valid UTF-8 and turns each run of invalid bytes into "?".
std::string decodeText(std::string_view bytes, std::string_view encoding);
// Text for a device: ascii → asciiOnly; tis-620 → Windows-874, or asciiOnly when a character has
// no code there; every other name → UTF-8 unchanged.
std::string encodeText(std::string_view text, std::string_view encoding);
// The characters U+0000-U+007F of the text, in order; everything else (undecodable bytes too) dropped.
std::string asciiOnly(std::string_view text);

// ---- Orders on the analyser's own connection ---------------------------------------------------
// The device's order queue when it pushes orders over its own connection and the host offers one.
std::shared_ptr<OrderQueue> outboxOf(Host& host, const Device& device);
// Waits until the analyser starts sending (none) or, while the line is quiet, an order is queued
// (that request). Without a queue it returns at once. Polls every 300 ms only when a queue exists.
orva::Result<std::optional<OutReq>> waitIdle(net::TcpConn& conn, OrderQueue* queue);

// ---- Transport (device.cpp) --------------------------------------------------------------------
// The device task: listen, connect or folder mode until ctx ends.
void run(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log);
void runListen(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log);
// Serves one connection until it ends, then closes it.
void serve(const Device& device, net::TcpConn& conn, Host& host, const LogFn& log);
// Sends an order over the device's separate order connection (order_host:order_port).
Status sendOrder(const Device& device, const Order& order);
// "host:port", or "[host]:port" for an IPv6 literal; host trimmed of white space.
std::string dialAddress(std::string_view host, int port);

// ---- Protocols ---------------------------------------------------------------------------------
// ASTM E1381/E1394 (astm.cpp).
void serveASTM(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device);
Status sendASTMOrder(const std::string& address, std::chrono::milliseconds dialTimeout, const Device& device,
                     const Order& order);
// HL7 v2 over MLLP (hl7.cpp).
void serveHL7(net::TcpConn& conn, Host& host, const LogFn& log, OrderQueue* queue, const Device& device);
Status sendHL7Order(const std::string& address, std::chrono::milliseconds timeout, const Device& device,
                    const Order& order);
// Result folders (folder.cpp).
void runFolder(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log);

}  // namespace orva::bridge
