// The dial and accept plans of every OS; the OS's calls are behind DialSystem and AcceptSystem.
#include "net/dial.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// getaddrinfo and its structures are the same in POSIX and in Winsock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace orva::net::sys {

Result<Connected> dialWith(DialSystem& os, const std::string& host, const std::string& port,
                           std::string_view address, std::chrono::milliseconds timeout, Context* ctx) {
  // A name is looked up without a time limit of its own; IP literals, the usual case here, are not
  // looked up at all.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  int code = ::getaddrinfo(node, port.c_str(), &hints, &list);
  if (code != 0 && os.maybeHiddenByAddrConfig(code)) {
    // AI_ADDRCONFIG hides ::1 and 127.0.0.1 on a machine with only loopback; try again without it.
    hints.ai_flags &= ~AI_ADDRCONFIG;
    code = ::getaddrinfo(node, port.c_str(), &hints, &list);
  }
  if (code != 0) return fail(fmt::format("dial tcp: lookup {}: {}", host, os.lookupError(code)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }
  if (addrs.empty()) return fail(fmt::format("dial tcp: lookup {}: no such host", host));

  if (auto why = os.prepare()) return fail(fmt::format("dial tcp {}: {}", address, *why));
  const Clock::time_point deadline = timeout.count() > 0 ? Clock::now() + timeout : kNoDeadline;

  std::optional<Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // Several addresses share the time, each getting at least 2 s, so one unreachable address
    // does not use up the whole dial.
    Clock::time_point attemptDeadline = deadline;
    if (deadline != kNoDeadline && addrs.size() - i > 1) {
      auto share = (deadline - Clock::now()) / static_cast<long>(addrs.size() - i);
      attemptDeadline = std::min(deadline, Clock::now() + std::max<Clock::duration>(share, std::chrono::seconds(2)));
    }
    auto connected = os.connectOne(*addrs[i], attemptDeadline);
    if (connected) return std::move(*connected);
    Failure why = std::move(connected.error());
    if (why.kind == ErrorKind::canceled) {
      // The Context ended; when it ran out of time, that is this dial's timeout.
      auto cause = ctx ? ctx->err() : std::nullopt;
      if (cause && cause->kind() == ErrorKind::timeout) why = Failure{std::string(kTimeoutText), ErrorKind::timeout};
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, addrs[i]->ai_addr, std::min<size_t>(addrs[i]->ai_addrlen, sizeof ss));
    Error e(fmt::format("dial tcp {}: {}", os.textOf(ss), why.why), why.kind);
    if (why.kind == ErrorKind::canceled) return fail(e);
    if (!first) first = e;
    if (Clock::now() >= deadline) break;
  }
  return fail(*first);
}

Result<Connected> acceptWith(AcceptSystem& os, bool open, std::string_view addr, Context* ctx) {
  const std::string where = fmt::format("accept tcp {}", addr);
  auto closed = [&] { return fail(fmt::format("{}: {}", where, kClosedText)); };
  auto canceled = [&] { return fail(Error(fmt::format("{}: {}", where, kCanceledText), ErrorKind::canceled)); };
  if (!open) return closed();
  if (auto why = os.prepare()) return fail(fmt::format("{}: {}", where, *why));
  for (;;) {
    if (ctx && ctx->done()) return canceled();
    auto accepted = os.acceptOne();
    if (accepted) return std::move(*accepted);
    AcceptTurn turn = std::move(accepted.error());
    if (turn.next == AcceptNext::wait) turn = os.wait();
    switch (turn.next) {
      case AcceptNext::again:
      case AcceptNext::wait:
        continue;
      case AcceptNext::closed:
        return closed();
      case AcceptNext::canceled:
        return canceled();
      case AcceptNext::failed:
        return fail(fmt::format("{}: {}", where, turn.why));
    }
  }
}

}  // namespace orva::net::sys
