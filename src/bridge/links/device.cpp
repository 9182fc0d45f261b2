#include "bridge/links/device.h"

#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace orva::bridge {
namespace {

constexpr auto kOrderTimeout = std::chrono::seconds(20);
constexpr unsigned char kENQ = 0x05;

void say(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// States are recorded only when the host keeps them.
void setState(Host& host, const Device& device, const std::string& state, const std::string& detail) {
  if (auto* tracker = dynamic_cast<stateTracker*>(&host)) tracker->deviceState(device.ID, state, detail);
}

// One connection task of listen mode. `finished` turns true as the task's last step, so the
// accept loop can join finished tasks without waiting.
struct ConnTask {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

void joinFinished(std::list<ConnTask>& tasks) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::string chooseProtocol(net::TcpConn& conn, const Device& device) {
  if (device.Protocol != "auto") return device.Protocol;
  auto first = conn.peekByte();
  return first && *first == kENQ ? "astm" : "hl7";
}

void serve(const Device& device, net::TcpConn& conn, Host& host, const LogFn& log, const TransportOptions& opts) {
  const std::string peer = conn.remoteAddr();
  say(log, fmt::format("[BRIDGE] {}: connected {}", device.ID, peer));
  setState(host, device, "connected", peer);

  const std::string protocol = chooseProtocol(conn, device);
  // Taken only after the protocol is known, so with "auto" no order leaves before the analyser speaks.
  std::shared_ptr<OrderQueue> queue = outboxOf(host, device);
  if (opts.protocolLoop) {
    opts.protocolLoop(protocol, conn, host, log, queue.get(), device);
  } else if (protocol == "astm") {
    serveASTM(conn, host, log, queue.get(), device);
  } else {
    serveHL7(conn, host, log, queue.get(), device);
  }

  say(log, fmt::format("[BRIDGE] {}: disconnected {}", device.ID, peer));
  conn.close();
}

void runConnect(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
                const TransportOptions& opts) {
  const std::string address = dialAddress(device.Host, device.Port);
  while (!ctx->done()) {
    setState(host, device, "connecting", address);
    auto conn = net::TcpConn::dial(address, opts.dialTimeout, ctx.get());
    if (conn) {
      net::TcpConn* open = &*conn;
      auto closer = ctx->onCancel([open] { open->close(); });
      serve(device, *conn, host, log, opts);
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
  std::atomic<int> openConns{0};
  std::list<ConnTask> tasks;

  while (!ctx->done()) {
    auto listener = net::TcpListener::listen("", device.Port);
    if (!listener) {
      say(log, fmt::format("[BRIDGE] {}: listen :{}: {}", device.ID, device.Port, listener.error()));
      setState(host, device, "error", fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", device.Port));
      ctx->waitFor(opts.relistenPause);
      continue;
    }
    say(log, fmt::format("[BRIDGE] {}: listening on :{} ({})", device.ID, device.Port, device.Protocol));
    setState(host, device, "listening", "");
    net::TcpListener* ln = &*listener;
    auto closer = ctx->onCancel([ln] { ln->close(); });

    for (;;) {
      auto accepted = listener->accept();
      if (!accepted) break;  // closed by cancellation, or failed: listen again
      joinFinished(tasks);
      auto conn = std::make_shared<net::TcpConn>(std::move(*accepted));
      ConnTask& task = tasks.emplace_back();
      try {
        task.thread = std::jthread([&, conn, finished = task.finished] {
          auto connCloser = ctx->onCancel([conn] { conn->close(); });
          openConns.fetch_add(1);
          serve(device, *conn, host, log, opts);
          if (openConns.fetch_sub(1) == 1 && !ctx->done()) setState(host, device, "listening", "");
          ctx->removeOnCancel(connCloser);
          finished->store(true);
        });
      } catch (const std::system_error& e) {
        tasks.pop_back();
        say(log, fmt::format("[BRIDGE] {}: cannot serve {}: {}", device.ID, conn->remoteAddr(), e.what()));
        conn->close();
      }
    }

    ctx->removeOnCancel(closer);
    listener->close();
  }

  // Every connection was closed by the cancellation; wait for their tasks to leave the host alone.
  for (ConnTask& task : tasks) task.thread.join();
}

void run(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log, const TransportOptions& opts) {
  if (device.Mode == "listen") {
    runListen(device, ctx, host, log, opts);
  } else if (device.Mode == "folder") {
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

Status SendOrder(const Device& device, const Order& order) {
  if (device.OrderHost.empty()) return fail(fmt::format("{}: ไม่ได้ตั้งที่อยู่ส่งคำสั่งตรวจ", device.ID));
  const std::string address = dialAddress(device.OrderHost, device.OrderPort);
  if (device.Protocol == "astm") return sendASTMOrder(address, kOrderTimeout, device, order);
  return sendHL7Order(address, kOrderTimeout, device, order);
}

}  // namespace orva::bridge
