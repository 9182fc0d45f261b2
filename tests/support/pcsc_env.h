// PcscEnv: a private pcscd (tools/pcscd-private) with two vpcd readers, and virtual Thai ID cards
// (orva-vcard) inserted into them, so tests talk PC/SC to real components without hardware.
// CardConnection: a plain PC/SC connection from the test process, for checks at APDU level.
//
// libpcsclite reads PCSCLITE_CSOCK_NAME once per process, so every PcscEnv of a process uses the
// same socket path (a folder named after the pid) and one may be alive at a time. Children get
// the variable from env(). The built programs' paths come as compile definitions of this
// library: ORVA_VCARD_PATH, ORVA_PCSCD_PRIVATE_PATH and, once the target exists, ORVA_SERVICE_PATH.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace orva::test {

class PcscEnv {
 public:
  static constexpr int kReaders = 2;

  // Why a private pcscd cannot run here (no permission for mount and network namespaces), or
  // none when it can. Missing packages are not a reason: start() fails on them.
  static std::optional<std::string> unavailableReason();
  // Starts pcscd and returns once it lists both readers.
  static Result<std::unique_ptr<PcscEnv>> start();
  // Removes the cards, stops pcscd and deletes its folder.
  ~PcscEnv();
  PcscEnv(const PcscEnv&) = delete;
  PcscEnv& operator=(const PcscEnv&) = delete;

  // Variables a child process needs to use this pcscd (PCSCLITE_CSOCK_NAME).
  const std::map<std::string, std::string>& env() const { return env_; }
  const std::string& socketPath() const { return socketPath_; }
  const std::string& dir() const { return dir_; }
  std::string readerName(int index) const;
  Process& pcscd() { return *pcscd_; }

  // Starts orva-vcard on the reader's port with extra arguments (e.g. "--atr-3b67") and returns
  // once PC/SC reports the card present. The PcscEnv owns the card process.
  Result<Process*> insertCard(int readerIndex, const std::vector<std::string>& extraArgs = {});
  // Ends the card program (SIGTERM) and waits until the reader reports no card.
  Status removeCard(int readerIndex);
  // The card program in the reader, or null.
  Process* card(int readerIndex);
  // Whether PC/SC reports a card in the reader now.
  Result<bool> cardPresent(int readerIndex);

 private:
  PcscEnv() = default;
  Status waitUntilReady();

  std::string dir_;
  std::string socketPath_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> files_;  // DIR/env
  std::unique_ptr<Process> pcscd_;
  std::unique_ptr<Process> cards_[kReaders];
  std::intptr_t context_ = 0;  // the test process's own PC/SC context, 0 when none
};

// A gtest fixture that starts a PcscEnv before each test, or skips the test with the reason when
// the machine does not allow a private pcscd.
class PcscTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PcscEnv& pcsc() { return *env_; }

  std::unique_ptr<PcscEnv> env_;
};

// One shared-mode connection (T=0 or T=1) to the card in a reader of the current pcscd.
class CardConnection {
 public:
  static Result<std::unique_ptr<CardConnection>> connect(const std::string& readerName);
  ~CardConnection();  // leaves the card in place, then releases the context
  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;

  const std::string& atr() const { return atr_; }
  // The response APDU, status word included; fails when SCardTransmit fails.
  Result<std::string> transmit(const std::string& command);

 private:
  CardConnection() = default;

  std::intptr_t context_ = 0;
  std::intptr_t card_ = 0;
  unsigned long protocol_ = 0;
  std::string atr_;
};

// Text of a PC/SC result code, e.g. "No smart card inserted. (0x8010000C)".
std::string pcscErrorText(long rv);

}  // namespace orva::test
