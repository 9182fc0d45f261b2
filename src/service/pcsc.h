// The PC/SC seam: every card access of the service goes through PcscContext and PcscCard, so tests
// can replace the smart-card system. realContext is the system's implementation (pcsc-lite on Linux,
// winscard on Windows); newContext is the one replaceable factory that the card endpoint, the card
// status and the card events all use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::service {

using Bytes = std::string;  // raw bytes

enum class ShareMode { exclusive, shared, direct };
enum class Protocol : unsigned { t0 = 1, t1 = 2, any = 3 };
enum class Disposition { leaveCard, resetCard, unpowerCard, ejectCard };

inline constexpr std::uint32_t kAttrATRString = 0x00090303;

// Reader state bits of SCardGetStatusChange (the same values on every PC/SC system).
inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateIgnore = 0x0001;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
// The pseudo reader whose state changes when a reader is attached or detached.
inline constexpr char kPnPNotification[] = "\\\\?PnP?\\Notification";

// One reader followed by GetStatusChange.
struct ReaderWatch {
  std::string reader;
  std::uint32_t currentState = kStateUnaware;  // what the caller knows
  std::uint32_t eventState = 0;                // filled in: the state now
};

// What SCardStatus reports about a connected card.
struct CardState {
  std::string reader;
  std::uint32_t state = 0;
  Protocol activeProtocol = Protocol::any;
  Bytes atr;
};

class PcscCard {
 public:
  virtual ~PcscCard() = default;
  virtual orva::Status disconnect(Disposition disposition) = 0;
  virtual Result<Bytes> getAttrib(std::uint32_t attribute) = 0;
  virtual Result<CardState> status() = 0;
  // The response bytes including the two status bytes.
  virtual Result<Bytes> transmit(const Bytes& command) = 0;
};

class PcscContext {
 public:
  virtual ~PcscContext() = default;
  virtual Result<std::unique_ptr<PcscCard>> connect(const std::string& reader, ShareMode mode, Protocol protocols) = 0;
  virtual Result<std::vector<std::string>> listReaders() = 0;
  virtual orva::Status release() = 0;
  // Waits until a reader's state differs from its currentState and fills every eventState: true on
  // a change, false when the timeout passed first, an error of kind canceled after Cancel. The
  // default (a system that cannot watch) fails at once.
  virtual Result<bool> GetStatusChange(std::vector<ReaderWatch>& readers, std::chrono::milliseconds timeout);
  // Ends a GetStatusChange in progress on this context; the one call that may come from another
  // thread while the context is in use.
  virtual orva::Status Cancel() { return {}; }
};

// Establishes a PC/SC context of system scope. On Windows, a smart-card service that is not running
// (Windows stops it when the last reader is unplugged) gives a context without readers.
Result<std::unique_ptr<PcscContext>> realContext();

using ContextFactory = std::function<Result<std::unique_ptr<PcscContext>>()>;
// Opens a new context through the current factory (realContext unless replaced).
Result<std::unique_ptr<PcscContext>> newContext();
// Replaces the factory (tests); returns the previous one. An empty function restores realContext.
ContextFactory setContextFactory(ContextFactory factory);

}  // namespace orva::service
