// The PC/SC seam: every card access of the service goes through pcscContext and pcscCard, so tests
// can replace the smart-card system. realContext is the pcsc-lite implementation; newContext is the
// one replaceable factory that the card endpoint and the card status both use.
#pragma once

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

// What SCardStatus reports about a connected card.
struct CardState {
  std::string reader;
  std::uint32_t state = 0;
  Protocol activeProtocol = Protocol::any;
  Bytes atr;
};

class pcscCard {
 public:
  virtual ~pcscCard() = default;
  virtual orva::Status Disconnect(Disposition disposition) = 0;
  virtual Result<Bytes> GetAttrib(std::uint32_t attribute) = 0;
  virtual Result<CardState> Status() = 0;
  // The response bytes including the two status bytes.
  virtual Result<Bytes> Transmit(const Bytes& command) = 0;
};

class pcscContext {
 public:
  virtual ~pcscContext() = default;
  virtual Result<std::unique_ptr<pcscCard>> Connect(const std::string& reader, ShareMode mode, Protocol protocols) = 0;
  virtual Result<std::vector<std::string>> ListReaders() = 0;
  virtual orva::Status Release() = 0;
};

// Establishes a PC/SC context of system scope over pcsc-lite.
Result<std::unique_ptr<pcscContext>> realContext();

using ContextFactory = std::function<Result<std::unique_ptr<pcscContext>>()>;
// Opens a new context through the current factory (realContext unless replaced).
Result<std::unique_ptr<pcscContext>> newContext();
// Replaces the factory (tests); returns the previous one. An empty function restores realContext.
ContextFactory setContextFactory(ContextFactory factory);

}  // namespace orva::service
