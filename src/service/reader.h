// The Thai national ID card endpoint: one complete card read per request on /reader, card events
// on /reader/events, and /version. Owns the card dialogue (fixed ISO 7816 commands of the Thai ID
// applet), its error codes and console lines, the rule that only trusted web origins may use the
// reader (ReaderOrigins decides who is trusted), the text decoding of card fields and the
// process-wide reader lock.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "jsonx/jsonx.h"
#include "net/http.h"
#include "service/card_events.h"
#include "service/pcsc.h"
#include "service/reader_origins.h"

namespace orva::service {

struct ObjCardData {
  std::string cardUse, cid, prefixEN, firstnameEN, lastnameEN, prefixTH, firstnameTH, lastnameTH, birthDate, gender,
      address, issueDate, regisDate, expireDate, photo, issuer;
};

struct ObjResponse {
  std::string status;
  std::string message;
  ObjCardData cardData;
};

constexpr auto jsonFields(jsonx::Tag<ObjCardData>) {
  using T = ObjCardData;
  using jsonx::field;
  return jsonx::fields(field("card_use", &T::cardUse), field("citizen_code", &T::cid),
                       field("en_prefix", &T::prefixEN), field("en_firstname", &T::firstnameEN),
                       field("en_lastname", &T::lastnameEN), field("th_prefix", &T::prefixTH),
                       field("th_firstname", &T::firstnameTH), field("th_lastname", &T::lastnameTH),
                       field("birth_date", &T::birthDate), field("gender", &T::gender), field("address", &T::address),
                       field("issue_date", &T::issueDate), field("regis_date", &T::regisDate),
                       field("expire_date", &T::expireDate), field("photo", &T::photo), field("issuer", &T::issuer));
}

constexpr auto jsonFields(jsonx::Tag<ObjResponse>) {
  using T = ObjResponse;
  return jsonx::fields(jsonx::field("status", &T::status), jsonx::field("message", &T::message),
                       jsonx::field("card_data", &T::cardData));
}

// Serialises every card dialogue of the process; the card status only tries it.
Mutex& readerLock();

// One whole card dialogue with its console line; never throws.
ObjResponse readCard();

// Codes of our own follow the card dialogue's: E11 is a page of an origin that is not trusted (HTTP
// 403 with this message), E12 an event subscriber too many (HTTP 503).
inline constexpr std::string_view kOriginRefused = "เว็บไซต์นี้ไม่ได้รับอนุญาตให้อ่านบัตรประชาชน ผู้ดูแลอนุญาตได้ที่หน้าตั้งค่าของโปรแกรม (เครื่องอ่านบัตร)";

// /reader: one card read per request (any method but OPTIONS), for trusted origins and programs.
net::Handler readerHandler(ReaderOrigins& origins);
// /reader/events: the card events stream (GET), same origin rule as /reader.
net::Handler eventsHandler(ReaderOrigins& origins, CardEvents& events);
// /version: open to every origin.
void versionHandler(const net::Request& req, net::Response& res);
// Adds the card reader's endpoints to the program's route table; origins and events must outlive it.
void registerRoutes(net::Router& routes, ReaderOrigins& origins, CardEvents& events);

// The bytes a read command asks for, fetched with GET RESPONSE (header = its first four bytes).
Result<Bytes> getData(PcscCard& card, const Bytes& command, const Bytes& header);
// The same, decoded from Windows-874 and with spaces and NULs trimmed from both ends.
Result<std::string> getString(PcscCard& card, const Bytes& command, const Bytes& header);
// The 20 photo chunks concatenated; a failed chunk is left out and its error is the one returned.
std::pair<Bytes, std::optional<Error>> getPhoto(PcscCard& card, const Bytes& header);
// (prefix, first name, last name) of a card name such as "นาย#สมชาย##ใจดี".
std::tuple<std::string, std::string, std::string> splitName(std::string_view text);

}  // namespace orva::service
