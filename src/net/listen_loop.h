// Serving a TCP port until a Context ends: listen on all local addresses (waiting and trying again
// after a failure), accept, and serve each connection in a task of its own. Every listening service
// of the bridge runs on it, so they start, re-listen, close and wait for connections the same way.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/tcp.h"

namespace orva::net {

struct ListenLoop {
  int port = 0;
  std::chrono::milliseconds relistenPause{15'000};
  // After each failed listen, before the pause.
  std::function<void(const Error&)> listenFailed;
  // Each time the port is listening (again).
  std::function<void()> listening;
  // Serves one connection in its own task. The connection is closed when the Context ends (which
  // ends a blocked read) and after serve returns.
  std::function<void(TcpConn&)> serve;
  // A connection no task could be started for; it has been closed.
  std::function<void(const std::string& peer, const std::string& why)> serveFailed;
};

// Returns once ctx has ended and every connection task has finished.
void runListenLoop(const ContextPtr& ctx, const ListenLoop& loop);

}  // namespace orva::net
