#include "net/listen_loop.h"

#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

namespace orva::net {
namespace {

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

}  // namespace

void runListenLoop(const ContextPtr& ctx, const ListenLoop& loop) {
  std::list<ConnTask> tasks;

  while (!ctx->done()) {
    auto listener = TcpListener::listen("", loop.port);
    if (!listener) {
      if (loop.listenFailed) loop.listenFailed(listener.error());
      ctx->waitFor(loop.relistenPause);
      continue;
    }
    if (loop.listening) loop.listening();
    TcpListener* ln = &*listener;
    auto closer = ctx->onCancel([ln] { ln->close(); });

    for (;;) {
      auto accepted = listener->accept();
      if (!accepted) break;  // closed by cancellation, or failed: listen again
      joinFinished(tasks);
      auto conn = std::make_shared<TcpConn>(std::move(*accepted));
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
    listener->close();
  }

  // Every connection was closed by the cancellation; wait for their tasks to end.
  for (ConnTask& task : tasks) task.thread.join();
}

}  // namespace orva::net
