// The virtual Thai national ID card: one test citizen laid out in a card file the way real cards
// pad it, and the card's answers to command APDUs (ISO 7816-4 SELECT, READ BINARY, GET RESPONSE),
// with switches that make it misbehave the ways tests need. No I/O: the vpcd link lives in main.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::vcard {

struct CardOptions {
  bool atr3b67 = false;                // present an ATR beginning 3B 67 (GET RESPONSE then wants P2 = 01)
  bool notThai = false;                // refuse the applet SELECT with 6A 82
  std::optional<int> failPhotoChunk;   // this photo chunk's GET RESPONSE comes back short
  bool shortResponses = false;         // every GET RESPONSE comes back short
};

class Card {
 public:
  // Fails only when the built-in citizen does not fit the card file (a programming error).
  static Result<Card> create(CardOptions options);

  const std::string& atr() const { return atr_; }
  // Power on, power off and reset all end the applet selection and drop a pending response.
  void reset();
  // The response APDU, status word included, to one command APDU.
  std::string transmit(std::string_view command);

 private:
  Card(CardOptions options, std::string file);

  std::string readBinary(std::string_view command);
  std::string getResponse(std::string_view command);

  CardOptions options_;
  std::string atr_;
  std::string file_;
  bool selected_ = false;
  std::optional<std::string> pending_;  // data a READ BINARY left for GET RESPONSE
  std::optional<int> pendingChunk_;     // photo chunk index of the pending data
};

// The card as a host should decode it, one JSON object with the keys of the reader answer's
// card_data (photo = Base64 of the whole 5,100-byte photo area), followed by a line break.
std::string dumpJson();

}  // namespace orva::vcard
