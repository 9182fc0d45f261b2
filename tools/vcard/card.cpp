#include "vcard/card.h"

#include <nlohmann/json.hpp>

#include "base/cp874.h"
#include "base/encoding.h"
#include "base/text.h"
#include "vcard/photo.h"
#include "vcard/thai_id_apdu.h"

namespace orva::vcard {
namespace {

// The one test citizen. Names are kept in their parts so that the expected decoded values come
// from here and not from re-splitting the card's own bytes.
struct Citizen {
  std::string_view citizenCode = "3100600123456";
  std::string_view thPrefix = "นาย";
  std::string_view thFirstname = "สมชาย";
  std::string_view thLastname = "ใจดี";
  std::string_view enPrefix = "Mr.";
  std::string_view enFirstname = "Somchai";
  std::string_view enLastname = "Jaidee";
  std::string_view birthDate = "25300115";  // Buddhist era, as the card stores it
  std::string_view gender = "1";
  std::string_view issuer = "สำนักงานเขตบางรัก/กรุงเทพมหานคร";
  std::string_view issueDate = "25650301";
  std::string_view expireDate = "25730114";
  // Runs of # as real cards have them between empty address parts.
  std::string_view address = "99/9#หมู่ที่ 4###ตำบลบางรัก#อำเภอเมือง#จังหวัดกรุงเทพมหานคร";
};
constexpr Citizen kCitizen;

// Names are stored as "title#first##last".
std::string cardName(std::string_view prefix, std::string_view first, std::string_view last) {
  return fmt::format("{}#{}##{}", prefix, first, last);
}

std::string collapseHashRuns(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '#' && !out.empty() && out.back() == '#') continue;
    out.push_back(c);
  }
  return out;
}

Result<std::string> encodeCp874(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t width;
    auto c = decodeUTF8(utf8, i, &width);
    auto b = c ? encodeWindows874Char(*c) : std::nullopt;
    if (!b) return fail(errorf("text {} has no Windows-874 form at byte {}", quote(utf8), i));
    out.push_back(static_cast<char>(*b));
    i += width;
  }
  return out;
}

// Writes the text into its field, padded with spaces to the field length.
Status putField(std::string& file, const thaiid::Field& field, std::string_view utf8) {
  auto bytes = encodeCp874(utf8);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > field.length) {
    return fail(errorf("{} needs {} bytes, the card field holds {}", field.key, bytes->size(), field.length));
  }
  bytes->resize(field.length, ' ');
  file.replace(field.offset, field.length, *bytes);
  return {};
}

Result<std::string> buildFile() {
  const Citizen& c = kCitizen;
  const std::string values[] = {
      std::string(c.citizenCode),
      cardName(c.thPrefix, c.thFirstname, c.thLastname),
      cardName(c.enPrefix, c.enFirstname, c.enLastname),
      std::string(c.birthDate),
      std::string(c.gender),
      std::string(c.issuer),
      std::string(c.issueDate),
      std::string(c.expireDate),
      std::string(c.address),
  };
  static_assert(std::size(values) == thaiid::kFields.size());
  // The card file ends with the address, the field at the highest offset.
  const auto& last = thaiid::kFields.back();
  std::string file(last.offset + last.length, '\0');
  for (size_t i = 0; i < thaiid::kFields.size(); ++i) {
    if (auto st = putField(file, thaiid::kFields[i], values[i]); !st) return fail(st.error());
  }
  if (kPhotoJpeg.size() > static_cast<size_t>(thaiid::kPhotoSize)) {
    return fail(errorf("photo of {} bytes does not fit the {}-byte photo area", kPhotoJpeg.size(), thaiid::kPhotoSize));
  }
  // The rest of the photo area stays zero, as after the JPEG on a real card.
  file.replace(thaiid::kPhotoOffset, kPhotoJpeg.size(), kPhotoJpeg);
  return file;
}

std::string sw(unsigned char sw1, unsigned char sw2) {
  return std::string{static_cast<char>(sw1), static_cast<char>(sw2)};
}

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// A short answer for GET RESPONSE: one byte. An empty payload cannot be used: vpcd receives the
// answer with recv(MSG_WAITALL) for zero bytes, which on Linux waits for at least one byte, so the
// reader would hang until the card disconnects. One byte reaches SCardTransmit as a 1-byte response.
const std::string kShortAnswer("\x6F", 1);

// Normal cards: TS 3B, T0 68 (TB1, TC1, 8 historical bytes). Anything but 3B 67 will do; 3B 68
// differs from it only in the second byte, so a host that looks at one byte only is caught.
const std::string kAtrNormal("\x3B\x68\x00\x00\x00\x73\xC8\x40\x13\x00\x90\x00", 12);
// The other kind: TS 3B, T0 67 (TB1, TC1, 7 historical bytes).
const std::string kAtr3B67("\x3B\x67\x00\x00\x73\x20\x00\x6C\x68\x90\x00", 11);

}  // namespace

Result<Card> Card::create(CardOptions options) {
  auto file = buildFile();
  if (!file) return fail(file.error());
  return Card(options, std::move(*file));
}

Card::Card(CardOptions options, std::string file)
    : options_(options), atr_(options.atr3b67 ? kAtr3B67 : kAtrNormal), file_(std::move(file)) {}

void Card::reset() {
  selected_ = false;
  pending_.reset();
  pendingChunk_.reset();
}

std::string Card::transmit(std::string_view command) {
  if (command.size() < 4) return sw(0x67, 0x00);
  unsigned char cla = byteAt(command, 0), ins = byteAt(command, 1);
  if (cla == 0x00 && ins == 0xA4) {
    pending_.reset();
    if (options_.notThai || command != thaiid::kSelectApplet) {
      selected_ = false;
      return sw(0x6A, 0x82);
    }
    selected_ = true;
    return sw(0x61, 0x0A);
  }
  if (cla == 0x80 && ins == 0xB0) return readBinary(command);
  if (cla == 0x00 && ins == 0xC0) return getResponse(command);
  return sw(0x6D, 0x00);
}

std::string Card::readBinary(std::string_view command) {
  if (command.size() != 7 || byteAt(command, 4) != 0x02 || byteAt(command, 5) != 0x00) return sw(0x67, 0x00);
  if (!selected_) return sw(0x69, 0x86);
  size_t offset = (size_t{byteAt(command, 2)} << 8) | byteAt(command, 3);
  size_t length = byteAt(command, 6) == 0 ? 256 : byteAt(command, 6);
  if (offset + length > file_.size()) return sw(0x6B, 0x00);
  pending_ = file_.substr(offset, length);
  pendingChunk_.reset();
  for (int i = 0; i < thaiid::kPhotoChunks; ++i) {
    if (offset == thaiid::photoChunkOffset(i)) pendingChunk_ = i;
  }
  return sw(0x61, static_cast<unsigned char>(length));
}

std::string Card::getResponse(std::string_view command) {
  if (command.size() != 5 || byteAt(command, 2) != 0x00) return sw(0x67, 0x00);
  unsigned char wantP2 = options_.atr3b67 ? 0x01 : 0x00;
  if (byteAt(command, 3) != wantP2) return sw(0x6A, 0x86);
  if (!pending_) return sw(0x69, 0x85);
  size_t length = byteAt(command, 4) == 0 ? 256 : byteAt(command, 4);
  if (length != pending_->size()) return sw(0x6C, static_cast<unsigned char>(pending_->size()));
  std::string data = std::move(*pending_);
  bool failChunk = pendingChunk_ && options_.failPhotoChunk == pendingChunk_;
  pending_.reset();
  pendingChunk_.reset();
  if (options_.shortResponses || failChunk) return kShortAnswer;
  return data + sw(0x90, 0x00);
}

std::string dumpJson() {
  const Citizen& c = kCitizen;
  std::string photo(kPhotoJpeg);
  photo.resize(thaiid::kPhotoSize, '\0');
  nlohmann::ordered_json j;
  j["card_use"] = "";
  j["citizen_code"] = c.citizenCode;
  j["en_prefix"] = c.enPrefix;
  j["en_firstname"] = c.enFirstname;
  j["en_lastname"] = c.enLastname;
  j["th_prefix"] = c.thPrefix;
  j["th_firstname"] = c.thFirstname;
  j["th_lastname"] = c.thLastname;
  j["birth_date"] = c.birthDate;
  j["gender"] = c.gender;
  j["address"] = collapseHashRuns(c.address);
  j["issue_date"] = c.issueDate;
  j["regis_date"] = "";
  j["expire_date"] = c.expireDate;
  j["photo"] = base64Encode(photo);
  j["issuer"] = c.issuer;
  return j.dump() + "\n";
}

}  // namespace orva::vcard
