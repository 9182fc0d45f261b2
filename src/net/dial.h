// How a dial and an accept go, the same on every OS, over the OS's calls for one step. A dial looks
// the name up (again without AI_ADDRCONFIG when that hid every address), tries its IPv4 and IPv6
// addresses in turn on one deadline that each address shares with at least 2 s of its own, and
// reports the first failure, or a cancel at once. An accept waits for the next connection, passes
// over connections that went away in the queue and words its errors. The OS files implement the
// two interfaces and call dialWith and acceptWith from sys::dial and sys::accept. Internal to net.
// Thread-safety: a DialSystem or AcceptSystem serves one call, on the thread that makes it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"

// The resolver's answer and a socket address, read by the OS files only.
struct addrinfo;
struct sockaddr_storage;

namespace orva::net::sys {

// The OS's side of one dial. getaddrinfo itself is the same on every OS, and called by the plan.
class DialSystem {
 public:
  // getaddrinfo's failure code in words ("no such host").
  virtual std::string lookupError(int code) = 0;
  // Whether code is the failure AI_ADDRCONFIG causes when it hides every address.
  virtual bool maybeHiddenByAddrConfig(int code) = 0;
  // "host:port" of an address, for error texts.
  virtual std::string textOf(const sockaddr_storage& ss) = 0;
  // Readies the wake-up by which the dial's Context ends a wait; else the step and why ("eventfd: ...").
  virtual std::optional<std::string> prepare() = 0;
  // One connect to one address until deadline. Fails with "connect: <reason>", "i/o timeout"
  // (ErrorKind::timeout), or "operation was canceled" (ErrorKind::canceled) when the Context ended.
  virtual Outcome<Connected> connectOne(const addrinfo& ai, Clock::time_point deadline) = 0;

 protected:
  ~DialSystem() = default;
};

Result<Connected> dialWith(DialSystem& os, const std::string& host, const std::string& port,
                           std::string_view address, std::chrono::milliseconds timeout, Context* ctx);

// What comes after one accept call or one wait for a connection.
enum class AcceptNext { again, wait, closed, canceled, failed };
struct AcceptTurn {
  AcceptNext next;
  std::string why = {};  // for failed: the reason in socket wording
};

// The OS's side of one accept on a listener.
class AcceptSystem {
 public:
  // As DialSystem::prepare.
  virtual std::optional<std::string> prepare() = 0;
  // One non-blocking accept: the connection, else again (one went away in the queue, or the call
  // was interrupted), wait (none yet), closed (the listener was closed) or failed.
  virtual std::expected<Connected, AcceptTurn> acceptOne() = 0;
  // Waits for the next connection: again when one may be there, else closed, canceled or failed.
  virtual AcceptTurn wait() = 0;

 protected:
  ~AcceptSystem() = default;
};

// open: whether the listener was still open when the call took it.
Result<Connected> acceptWith(AcceptSystem& os, bool open, std::string_view addr, Context* ctx);

}  // namespace orva::net::sys
