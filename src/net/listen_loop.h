// Serving a TCP port until a Context ends: listen on all local addresses (waiting and trying again
// after a failure), accept, and serve each connection in a task of its own. Every listening service
// (device links, the worklist, the local HTTP server) runs on it, so they start, re-listen, pause
// after accept failures, cap their connections, close and wait for connections the same way.
// Thread-safety: the callbacks of a ListenLoop run on the loop's thread (listenFailed, listening,
// serveFailed, acceptFailed) or on connection tasks (serve), several at once; the struct itself is
// read-only while the loop runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/tcp.h"
#include "platform/clock.h"

namespace orva::net {

struct ListenLoop {
  int port = 0;
  std::chrono::milliseconds relistenPause{15'000};
  // At most this many connections are served at once (0: no cap). One more is accepted and closed
  // at once (serveFailed says so), so peers that connect and stay silent cannot use up descriptors.
  int maxConnections = 0;
  // After each failed listen, before the pause.
  std::function<void(const Error&)> listenFailed = nullptr;
  // Each time the port is listening (again).
  std::function<void()> listening = nullptr;
  // Serves one connection in its own task. The connection is closed when the Context ends (which
  // ends a blocked read) and after serve returns.
  std::function<void(TcpConn&)> serve = nullptr;
  // A connection that was not served (no task could be started, or the cap was reached); it has
  // been closed.
  std::function<void(const std::string& peer, const std::string& why)> serveFailed = nullptr;
  // The first failed accept of a run of them (descriptors exhausted, say). The loop pauses a little
  // longer after each failure, up to a second, and reports again only after an accept succeeded.
  std::function<void(const Error&)> acceptFailed = nullptr;
  // The pauses wait on it; null means the system clock.
  platform::Clock* clock = nullptr;
};

// Returns once ctx has ended and every connection task has finished.
void runListenLoop(const ContextPtr& ctx, const ListenLoop& loop);

// Serves a listener that is already open until ctx ends (which closes the listener) or the listener
// is closed, then waits for every connection task. Uses serve, maxConnections, serveFailed,
// acceptFailed and clock of the loop.
void serveListener(const ContextPtr& ctx, TcpListener& listener, const ListenLoop& loop);

}  // namespace orva::net
