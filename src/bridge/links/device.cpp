/*
 * Runs a device's link until its context ends, as a redialling TCP client, a TCP listener or the
 * folder task, and tells the host about state changes on the way. run picks the mode. Both TCP
 * modes pass their connections to serve, which settles the protocol, fetches the order queue and
 * stays in a protocol loop until that returns. sendOrder stands apart from these loops and sends
 * one order to the device's separate order address.
 */
#include "bridge/links/device.h"

#include <atomic>

#include <fmt/format.h>

#include "net/listen_loop.h"

namespace orva::bridge {
namespace {

// Used for both order protocols; TransportOptions does not change it.
constexpr auto kOrderTimeout = std::chrono::seconds(20);
constexpr unsigned char kENQ = 0x05;

void say(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

void setState(Host& host, const Device& device, const std::string& state, const std::string& detail) {
  host.deviceState(device.id, state, detail);
}

}  // namespace

std::string chooseProtocol(net::TcpConn& conn, const Device& device) {
  // A fixed protocol returns without touching the connection, so a silent device does not hold up
  // serving.
  if (device.protocol != "auto") return device.protocol;
  auto first = conn.peekByte();
  return first && *first == kENQ ? "astm" : "hl7";
}

void serve(const Device& device, net::TcpConn& conn, Host& host, const LogFn& log, const TransportOptions& opts) {
  // Read up front because the closing log line needs it after the protocol loop, when a cancel may
  // already have closed the connection.
  const std::string peer = conn.remoteAddr();
  say(log, fmt::format("[BRIDGE] {}: connected {}", device.id, peer));
  setState(host, device, "connected", peer);

  const std::string protocol = chooseProtocol(conn, device);
  // Taken only after the protocol is known, so with "auto" no order leaves before the analyser speaks.
  std::shared_ptr<OrderQueue> queue = outboxOf(host, device);
  // The loops get a bare pointer; the shared_ptr held here keeps the queue alive until they
  // return.
  if (opts.protocolLoop) {
    opts.protocolLoop(protocol, conn, host, log, queue.get(), device);
  } else if (protocol == "astm") {
    serveASTM(conn, host, log, queue.get(), device);
  } else {
    serveHL7(conn, host, log, queue.get(), device);
  }

  say(log, fmt::format("[BRIDGE] {}: disconnected {}", device.id, peer));
  // No new state is reported here, as it depends on the caller: runConnect goes back to
  // "connecting", runListen to "listening".
  conn.close();
}

void runConnect(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
                const TransportOptions& opts) {
  const std::string address = dialAddress(device.host, device.port);
  while (!ctx->done()) {
    setState(host, device, "connecting", address);
    auto conn = net::TcpConn::dial(address, opts.dialTimeout, ctx.get());
    if (conn) {
      net::TcpConn* open = &*conn;
      // serve is not given the context, so a cancel reaches a running protocol loop by closing the
      // connection under it.
      auto closer = ctx->onCancel([open] { open->close(); });
      serve(device, *conn, host, log, opts);
      // Must happen before conn goes out of scope, or a later cancel would call close through a
      // dangling pointer.
      ctx->removeOnCancel(closer);
    } else if (!ctx->done()) {
      // Not logged: an analyser that is switched off would fill the log every few seconds.
      setState(host, device, "error", "ต่อเครื่องที่ " + address + " ไม่ได้");
    }
    // Also after a served connection, so an analyser that drops the line is not redialled in a burst.
    ctx->waitFor(opts.redialPause);
  }
}

void runListen(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
               const TransportOptions& opts) {
  // The callbacks capture this by reference, so it has to outlive every running serve callback.
  std::atomic<int> openConns{0};
  net::runListenLoop(
      ctx, {.port = device.port,
            .relistenPause = opts.relistenPause,
            .maxConnections = 16,  // a lab has a few analysers; more connections are idle peers
            .listenFailed =
                [&](const Error& e) {
                  say(log, fmt::format("[BRIDGE] {}: listen :{}: {}", device.id, device.port, e));
                  setState(host, device, "error",
                           fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", device.port));
                },
            .listening =
                [&] {
                  say(log, fmt::format("[BRIDGE] {}: listening on :{} ({})", device.id, device.port, device.protocol));
                  setState(host, device, "listening", "");
                },
            .serve =
                [&](net::TcpConn& conn) {
                  openConns.fetch_add(1);
                  serve(device, conn, host, log, opts);
                  // fetch_sub returns the count before the decrement: with two open, the first to
                  // end gets 2 and reports nothing, the second gets 1 and reports "listening".
                  if (openConns.fetch_sub(1) == 1 && !ctx->done()) setState(host, device, "listening", "");
                },
            .serveFailed =
                [&](const std::string& peer, const std::string& why) {
                  say(log, fmt::format("[BRIDGE] {}: cannot serve {}: {}", device.id, peer, why));
                }});
}

void run(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log, const TransportOptions& opts) {
  // Any mode other than "listen" and "folder", even an empty one, connects.
  if (device.mode == "listen") {
    runListen(device, ctx, host, log, opts);
  } else if (device.mode == "folder") {
    runFolder(device, ctx, host, log);
  } else {
    runConnect(device, ctx, host, log, opts);
  }
}

void run(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log) {
  run(device, ctx, host, log, TransportOptions{});
}

void runListen(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log) {
  runListen(device, ctx, host, log, TransportOptions{});
}

void serve(const Device& device, net::TcpConn& conn, Host& host, const LogFn& log) {
  serve(device, conn, host, log, TransportOptions{});
}

Status sendOrder(const Device& device, const Order& order) {
  if (device.orderHost.empty()) return fail(fmt::format("{}: ไม่ได้ตั้งที่อยู่ส่งคำสั่งตรวจ", device.id));
  const std::string address = dialAddress(device.orderHost, device.orderPort);
  // There is no first byte to peek at here, so "auto" is sent as HL7.
  if (device.protocol == "astm") return sendASTMOrder(address, kOrderTimeout, device, order);
  return sendHL7Order(address, kOrderTimeout, device, order);
}

}  // namespace orva::bridge
