#include "net/listen_loop.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

namespace orva::net {
namespace {

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

// One connection task. `finished` turns true as the task's last step, so the accept loop can join
// finished tasks without waiting.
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

platform::Clock& clockOf(const ListenLoop& loop) { return loop.clock ? *loop.clock : platform::Clock::system(); }

}  // namespace

void serveListener(const ContextPtr& ctx, TcpListener& listener, const ListenLoop& loop) {
  std::list<ConnTask> tasks;
  TcpListener* ln = &listener;
  auto closer = ctx->onCancel([ln] { ln->close(); });
  std::chrono::milliseconds pause{0};

  while (!ctx->done()) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (ctx->done() || !listener.isOpen()) break;
      // Out of descriptors or memory, say: the same failure would come back at once, so wait a
      // little (longer each time) and report only the first of the run.
      if (pause.count() == 0 && loop.acceptFailed) loop.acceptFailed(accepted.error());
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      joinFinished(tasks);  // a finished task may give its descriptor back
      clockOf(loop).waitFor(*ctx, pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    joinFinished(tasks);
    auto conn = std::make_shared<TcpConn>(std::move(*accepted));
    if (loop.maxConnections > 0 && tasks.size() >= static_cast<size_t>(loop.maxConnections)) {
      const std::string peer = conn->remoteAddr();
      conn->close();
      if (loop.serveFailed) loop.serveFailed(peer, fmt::format("too many open connections ({})", loop.maxConnections));
      continue;
    }
    ConnTask& task = tasks.emplace_back();
    try {
      task.thread = std::jthread([&ctx, &loop, conn, finished = task.finished] {
        auto connCloser = ctx->onCancel([conn] { conn->close(); });
        loop.serve(*conn);
        ctx->removeOnCancel(connCloser);
        conn->close();
        finished->store(true);
      });
    } catch (const std::system_error& e) {
      tasks.pop_back();
      const std::string peer = conn->remoteAddr();
      conn->close();
      if (loop.serveFailed) loop.serveFailed(peer, e.what());
    }
  }

  ctx->removeOnCancel(closer);
  listener.close();
  // Every connection was closed by the cancellation (or is ending on its own); wait for the tasks.
  for (ConnTask& task : tasks) task.thread.join();
}

void runListenLoop(const ContextPtr& ctx, const ListenLoop& loop) {
  while (!ctx->done()) {
    auto listener = TcpListener::listen("", loop.port);
    if (!listener) {
      if (loop.listenFailed) loop.listenFailed(listener.error());
      clockOf(loop).waitFor(*ctx, loop.relistenPause);
      continue;
    }
    if (loop.listening) loop.listening();
    serveListener(ctx, *listener, loop);
  }
}

}  // namespace orva::net
