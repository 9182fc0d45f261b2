/*
 * Serves the card reader over HTTP. registerRoutes binds three handlers; the two reader ones first
 * go through admit, which either writes the refusal or sets the headers for the caller. An
 * admitted /reader request runs readCard, which wraps dialogue in a catch-all so that an exception
 * becomes an error record. dialogue holds readerLock from start to finish while it connects to a
 * card, selects the applet and reads the fields through getString and getPhoto, which both rest on
 * getData's two-step exchange. The GET RESPONSE header chosen from the card's ATR is passed down
 * to each of those reads.
 */
#include "service/reader.h"

#include <cstdio>
#include <exception>

#include "base/cp874.h"
#include "base/encoding.h"
#include "base/text.h"
#include "bridge/console/frame.h"
#include "service/build_info.h"
#include "service/card_stats.h"

namespace orva::service {
namespace {

using namespace std::string_literals;

// Command APDUs of the Thai ID applet.
const Bytes kSelectThaiID = "\x00\xA4\x04\x00\x08\xA0\x00\x00\x00\x54\x48\x00\x01"s;
// Bytes 3 and 4 are the offset on the card and the last byte is the length: here offset 0x0004 and
// 0x0D, 13 bytes. getData takes that last byte as the length to fetch, so it must stay last. The s
// suffix keeps the zero bytes at which a plain C string would end.
const Bytes kReadCitizen = "\x80\xB0\x00\x04\x02\x00\x0D"s;
const Bytes kReadThaiName = "\x80\xB0\x00\x11\x02\x00\x64"s;
const Bytes kReadEnglishName = "\x80\xB0\x00\x75\x02\x00\x64"s;
const Bytes kReadBirthDate = "\x80\xB0\x00\xD9\x02\x00\x08"s;
const Bytes kReadGender = "\x80\xB0\x00\xE1\x02\x00\x01"s;
const Bytes kReadIssuer = "\x80\xB0\x00\xF6\x02\x00\x64"s;
const Bytes kReadIssueDate = "\x80\xB0\x01\x67\x02\x00\x08"s;
const Bytes kReadExpiryDate = "\x80\xB0\x01\x6F\x02\x00\x08"s;
const Bytes kReadAddress = "\x80\xB0\x15\x79\x02\x00\x64"s;
// Four of the five bytes: getData appends the length of the read command it follows.
const Bytes kGetResponse = "\x00\xC0\x00\x00"s;
const Bytes kGetResponseP2 = "\x00\xC0\x00\x01"s;  // cards whose ATR begins 3B 67

struct VersionAnswer {
  std::string version;
};
constexpr auto jsonFields(jsonx::Tag<VersionAnswer>) { return jsonx::fields(jsonx::field("version", &VersionAnswer::version)); }

// Twenty chunks of 255 bytes cover 5100 bytes, offsets 379 to 5478, which ends before the address
// at 0x1579 (5497). 255 is also the largest value one length byte can hold.
constexpr int kPhotoChunks = 20;
constexpr int kPhotoOffset = 0x017B;
constexpr int kPhotoChunkSize = 255;

// Result lines of the endpoint go to standard output, one whole line per write.
void consoleLine(std::string_view text) {
  static Mutex mu;
  MutexLock lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed each time, because output to a pipe or file is otherwise held back until the buffer
  // fills.
  std::fflush(stdout);
}

// Access-Control-Allow-Origin is the caller's: "*" for programs (no Origin), else the page's origin.
void setCommonHeaders(net::Response& res, const char* methods, const std::string& allowOrigin = "*") {
  res.setHeader("Access-Control-Allow-Origin", allowOrigin);
  res.setHeader("Access-Control-Allow-Methods", methods);
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
  res.setHeader("Access-Control-Allow-Private-Network", "true");
  // The type for JSON answers; eventsHandler sets its own after admit has called this.
  res.setHeader("Content-Type", "application/json");
}

// Drops a '#' when the last kept character is one too, so a run of any length becomes one:
// "12##A###B" gives "12#A#B".
std::string reduceHashRuns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '#' && !out.empty() && out.back() == '#') continue;
    out.push_back(c);
  }
  return out;
}

// Fills resp from the card; returns after setting the outcome. Locks, connection and context are
// released by their owners' destructors, also when a failure escapes as an exception.
void dialogue(ObjResponse& resp) {
  auto answerError = [&](const char* code, std::string message) {
    resp.message = std::move(message);
    consoleLine(fmt::format("[{}] Reader response error.\n", code));
  };

  // Declared before the other owners and so released last: the card is disconnected, then the
  // context released, and only then can another dialogue begin.
  MutexLock lock(readerLock());

  auto ctx = newContext();
  if (!ctx) return answerError("E01", "Error EstablishContext: " + ctx.error().message());
  struct ContextRelease {
    PcscContext& c;
    ~ContextRelease() { (void)c.release(); }
  } releaseContext{**ctx};

  auto readers = (*ctx)->listReaders();
  if (!readers) return answerError("E02", "Error ListReaders: " + readers.error().message());
  if (readers->empty()) return answerError("E03", "Error card readers not found.");

  std::unique_ptr<PcscCard> card;
  std::vector<std::string> failures;
  // The first reader that connects wins, so with two readers and one card an empty first reader
  // only adds a text to failures. Those texts are reported only when no reader connects.
  for (const auto& reader : *readers) {
    auto c = (*ctx)->connect(reader, ShareMode::shared, Protocol::any);
    if (c) {
      card = std::move(*c);
      break;
    }
    failures.push_back(reader + ": " + c.error().message());
  }
  if (!card) return answerError("E06", "Error Connect (no card inserted?): " + joinWith(failures, "; "));
  // Set up only once card is filled, so the earlier returns have nothing to disconnect. Being
  // declared after releaseContext, it runs while the context is still open.
  struct CardDisconnect {
    PcscCard& c;
    ~CardDisconnect() { (void)c.disconnect(Disposition::leaveCard); }
  } disconnectCard{*card};

  Bytes atr;
  // When the attribute fails or has under two bytes, the ATR comes from status instead. Two bytes
  // are the least the prefix test below needs.
  if (auto a = card->getAttrib(kAttrATRString); a && a->size() >= 2) {
    atr = std::move(*a);
  } else if (auto s = card->status(); s) {
    atr = s->atr;
  }
  if (atr.size() < 2) return answerError("E07", "Error GetAttrib: cannot read card ATR");

  const Bytes& header = atr.starts_with("\x3B\x67") ? kGetResponseP2 : kGetResponse;

  auto selected = card->transmit(kSelectThaiID);
  if (!selected) return answerError("E08", "Error select Thai ID applet: " + selected.error().message());
  const Bytes& sw = *selected;
  // The first status byte is next to last. 0x61 means response bytes are waiting and 0x90 means
  // success; an answer ending 6A 82 gives E09. The size test must come first, and the cast matters
  // where char is signed, since 0x90 would then be a negative number.
  if (sw.size() < 2 || (static_cast<unsigned char>(sw[sw.size() - 2]) != 0x61 &&
                        static_cast<unsigned char>(sw[sw.size() - 2]) != 0x90)) {
    return answerError("E09", fmt::format("Error card is not a Thai national ID card (SW {})", hexSpaced(sw)));
  }

  auto cid = getString(*card, kReadCitizen, header);
  // The one field the read cannot do without. getString has already trimmed it, so a field of
  // blanks counts as empty.
  if (!cid || cid->empty()) return answerError("E10", "Error read citizen id from card");
  ObjCardData& data = resp.cardData;
  data.cid = std::move(*cid);

  // Later fields never fail the read: an unreadable one stays empty.
  auto field = [&](const Bytes& command) { return getString(*card, command, header).value_or(""); };
  std::string thaiName = field(kReadThaiName);
  std::string englishName = field(kReadEnglishName);
  data.birthDate = field(kReadBirthDate);
  data.gender = field(kReadGender);
  data.issuer = field(kReadIssuer);
  data.issueDate = field(kReadIssueDate);
  data.expireDate = field(kReadExpiryDate);
  std::string address = field(kReadAddress);
  std::tie(data.prefixTH, data.firstnameTH, data.lastnameTH) = splitName(thaiName);
  std::tie(data.prefixEN, data.firstnameEN, data.lastnameEN) = splitName(englishName);
  data.address = reduceHashRuns(address);

  // The error half of the pair is not used: getPhoto has already printed it, and a failed chunk
  // does not turn the read into an error.
  data.photo = base64Encode(getPhoto(*card, header).first);

  // The only place that sets success; each earlier return leaves the "error" that readCard put
  // there.
  resp.status = "success";
  resp.message = "Reader successfully";
  consoleLine("[OK] Reader response successfully.\n");
  noteReadOK();
}

}  // namespace

Mutex& readerLock() {
  // Built on first use and shared by every caller, so it is ready whichever thread comes first.
  static Mutex mu;
  return mu;
}

ObjResponse readCard() {
  ObjResponse resp;
  resp.status = "error";
  std::string failure;
  try {
    dialogue(resp);
    return resp;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  consoleLine(fmt::format("[E99] Reader panic: {}\n", failure));
  // Set again because an exception may come after dialogue has written "success", for example from
  // its last console line.
  resp.status = "error";
  resp.message = fmt::format("Error reading card: {}", failure);
  return resp;
}

// Sends the read command, then GET RESPONSE with the same length. For kReadCitizen that is 80 B0
// 00 04 02 00 0D, then 00 C0 00 00 0D; a full answer has 15 bytes, of which 13 are returned. The
// first answer is checked only for a transmit failure; its bytes are not used.
Result<Bytes> getData(PcscCard& card, const Bytes& command, const Bytes& header) {
  // Prints transmit failures, which getString and getPhoto then print again under their own names;
  // the short response below is printed by those callers alone.
  auto reportFailure = [](const Error& e) {
    consoleLine(fmt::format("getData: {}\n", e.message()));
    return fail(e);
  };
  if (auto r = card.transmit(command); !r) return reportFailure(r.error());
  Bytes getResponse = header;
  getResponse.push_back(command.back());
  auto r = card.transmit(getResponse);
  if (!r) return reportFailure(r.error());
  // The last two bytes are the status word. Without this check size() - 2 would wrap to a huge
  // length; exactly two bytes give empty data.
  if (r->size() < 2) return fail(fmt::format("short response ({} bytes)", r->size()));
  r->resize(r->size() - 2);
  return std::move(*r);
}

Result<std::string> getString(PcscCard& card, const Bytes& command, const Bytes& header) {
  auto data = getData(card, command, header);
  if (!data) {
    consoleLine(fmt::format("getString: {}\n", data.error().message()));
    return fail(data.error());
  }
  // The explicit length 2 keeps the NUL in the trim set; the bare literal would end before it and
  // trim spaces only.
  return std::string(trimBytes(decodeWindows874(*data), std::string_view(" \0", 2)));
}

std::pair<Bytes, std::optional<Error>> getPhoto(PcscCard& card, const Bytes& header) {
  Bytes photo;
  std::optional<Error> last;
  for (int i = 0; i < kPhotoChunks; ++i) {
    // For i = 1 the offset is 379 + 255 = 634 (0x027A), sent high byte first as 02 7A.
    int offset = kPhotoOffset + kPhotoChunkSize * i;
    Bytes command = {'\x80', '\xB0', static_cast<char>(offset >> 8), static_cast<char>(offset & 0xFF), '\x02', '\x00',
                     static_cast<char>(kPhotoChunkSize)};
    auto chunk = getData(card, command, header);
    if (!chunk) {
      consoleLine(fmt::format("getPhoto: {}\n", chunk.error().message()));
      // A later failure replaces an earlier one, and the loop still goes on to the next chunk.
      last = chunk.error();
      continue;
    }
    photo += *chunk;
  }
  return {std::move(photo), std::move(last)};
}

std::tuple<std::string, std::string, std::string> splitName(std::string_view text) {
  // Without this "A#B##C" would split into four parts and the last name would come out empty.
  std::string collapsed = replaceAll(text, "##", "#");
  auto parts = splitOn(collapsed, "#");
  // There is no '#', so words decide. Two words are first and last name without a prefix; "Mr. A B
  // C" gives "Mr.", "A" and "B C". A single word falls through and becomes the prefix.
  if (parts.size() == 1) {
    auto words = splitFields(text);
    if (words.size() == 2) return {"", std::string(words[0]), std::string(words[1])};
    if (words.size() > 2) {
      std::vector<std::string> rest(words.begin() + 2, words.end());
      return {std::string(words[0]), std::string(words[1]), joinWith(rest, " ")};
    }
  }
  // Missing parts become empty texts, and parts after the third are ignored.
  auto part = [&](size_t i) { return i < parts.size() ? std::string(trimSpace(parts[i])) : std::string(); };
  return {part(0), part(1), part(2)};
}

namespace {

// An error answer of the reader's own shape, with a status code other than 200.
void answerError(net::Response& res, int status, const char* code, std::string message) {
  ObjResponse resp;
  resp.status = "error";
  resp.message = std::move(message);
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = jsonx::marshal(resp).value_or("");
  consoleLine(fmt::format("[{}] Reader response error.\n", code));
}

// Whoever's card sits in the reader: only this computer, and of the web pages in its browser only
// those of trusted origins, may use it. Requests without an Origin come from programs on this
// computer and are answered as they always were. Sets the headers of an admitted request; writes
// the refusal of any other and returns false.
bool admit(const net::Request& req, net::Response& res, ReaderOrigins& origins, const char* methods) {
  // Tested first, so a request from another computer is never entered among the refused origins.
  if (!net::isLoopback(req.remoteAddr)) {
    net::writePlainText(res, 403, "forbidden: the card reader answers only requests from this computer");
    return false;
  }
  auto origin = req.headers.find("Origin");
  if (origin == req.headers.end()) {
    setCommonHeaders(res, methods);
    return true;
  }
  // The answer differs by origin, so caches must not hand one origin's answer to another.
  res.setHeader("Vary", "Origin");
  // The service's own console page asks from the address it was served from; the Host check keeps
  // out pages whose names were made to point at this computer.
  bool ownPage = bridge::console::localRequest(req) && origin->second == "http://" + req.header("Host");
  // The own page is tested first, so it is not recorded as a refusal. The port counts too: with
  // 8008 in Host, an Origin with 8079 does not match.
  if (!ownPage && !origins.admit(origin->second)) {
    answerError(res, 403, "E11", std::string(kOriginRefused));
    return false;
  }
  setCommonHeaders(res, methods, origin->second);
  return true;
}

}  // namespace

net::Handler readerHandler(ReaderOrigins& origins) {
  return [&origins](const net::Request& req, net::Response& res) {
    if (!admit(req, res, origins, "GET, POST, OPTIONS")) return;
    // A browser's preflight ends here with the headers admit has set, before the card is touched.
    if (req.method == "OPTIONS") return;
    // Only an invalid number could fail to encode, and this record holds texts alone.
    res.body = jsonx::marshal(readCard()).value_or("");
  };
}

net::Handler eventsHandler(ReaderOrigins& origins, CardEvents& events) {
  return [&origins, &events](const net::Request& req, net::Response& res) {
    if (!admit(req, res, origins, "GET, OPTIONS")) return;
    if (req.method == "OPTIONS") return;
    if (req.method != "GET") return net::writePlainText(res, 405, "method not allowed");
    // Comes after the method checks, so a preflight or a wrong method takes none of the limited
    // places.
    auto stream = events.subscribe();
    if (!stream) {
      return answerError(res, 503, "E12",
                         fmt::format("มีหน้าเว็บติดตามเครื่องอ่านบัตรครบ {} หน้าแล้ว ปิดหน้าที่ไม่ใช้แล้วลองใหม่",
                                     CardEvents::kMaxSubscribers));
    }
    res.setHeader("Content-Type", "text/event-stream");
    res.setHeader("Cache-Control", "no-store");
    res.stream = std::move(stream);
  };
}

// Does not go through admit, so it asks for neither a trusted origin nor a local caller.
void versionHandler(const net::Request& req, net::Response& res) {
  setCommonHeaders(res, "GET, OPTIONS");
  if (req.method == "OPTIONS") return;
  res.body = jsonx::marshal(VersionAnswer{build::kVersion}).value_or("");
}

void registerRoutes(net::Router& routes, ReaderOrigins& origins, CardEvents& events) {
  routes.handle("/reader", readerHandler(origins));
  routes.handle("/reader/events", eventsHandler(origins, events));
  routes.handle("/version", versionHandler);
}

}  // namespace orva::service
