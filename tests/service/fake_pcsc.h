// An in-process Thai ID card behind the PC/SC seam, with switches for every way a dialogue can go
// wrong. Commands and lifecycle calls are recorded so tests can check what the endpoint did.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cp874.h"
#include "base/text.h"
#include "service/pcsc.h"

namespace orva::service::testing {

// Windows-874 bytes of a UTF-8 text (Thai and ASCII only).
inline std::string tis620(std::string_view utf8) {
  // Converts one character at a time; i moves by the width of the decoded sequence, not by one.
  // The Thai letter U+0E01 takes three bytes in UTF-8 and becomes the single byte 0xA1. Both
  // results are unwrapped without a check, so the text must be valid and encodable.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t w;
    char32_t c = decodeUTF8(utf8, i, &w).value();
    out.push_back(static_cast<char>(encodeWindows874Char(c).value()));
    i += w;
  }
  return out;
}

// The defaults describe a card that answers properly, so a test sets only what should go wrong.
// Fields and photo start empty.
struct FakeCardSpec {
  // The explicit length is needed because the bytes include zeros, at which a plain literal would
  // end.
  std::string atr = std::string("\x3B\x78\x18\x00\x00\x73\xC8\x40\x13\x00\x90\x00", 12);
  bool attribFails = false;
  bool statusFails = false;
  // Status 61 0A: ten more bytes are waiting to be fetched.
  std::string selectResponse = "\x61\x0A";
  std::optional<Error> selectError;
  std::map<int, std::string> fields;  // card-file offset → bytes (already padded as the card stores them)
  std::string photo;                  // the photo area
  std::vector<int> failingPhotoChunks;
  // Counts from 0 over all commands in the log, including those of earlier cards sharing it. -1
  // matches none.
  int throwOnCommand = -1;  // index of the command whose transmission throws (for the catcher)
};

struct FakeLog {
  std::vector<std::string> commands;
  int connects = 0, cardsConnected = 0, disconnects = 0, releases = 0;
};

class FakeCard : public PcscCard {
 public:
  // Keeps references only, so the spec and the log must outlive the card.
  FakeCard(const FakeCardSpec& spec, FakeLog& log) : spec_(spec), log_(log) {}
  orva::Status disconnect(Disposition d) override {
    // Other dispositions are not counted, so a test that expects a disconnect also checks that the
    // card was left in place.
    if (d == Disposition::leaveCard) ++log_.disconnects;
    return {};
  }
  Result<Bytes> getAttrib(std::uint32_t attribute) override {
    if (spec_.attribFails || attribute != kAttrATRString) return fail("Unsupported attribute.");
    return spec_.atr;
  }
  Result<CardState> status() override {
    if (spec_.statusFails) return fail("Reader is unavailable.");
    return CardState{"reader", 0, Protocol::t1, spec_.atr};
  }
  Result<Bytes> transmit(const Bytes& c) override {
    int index = static_cast<int>(log_.commands.size());
    // Logged before the throw, so the command that throws is recorded too, and the first one has
    // index 0.
    log_.commands.push_back(c);
    if (index == spec_.throwOnCommand) throw std::out_of_range("index out of range [5] with length 2");
    auto u = [&](size_t i) { return static_cast<unsigned char>(c[i]); };
    if (c.size() >= 5 && u(0) == 0x00 && u(1) == 0xA4) {
      if (spec_.selectError) return fail(*spec_.selectError);
      return spec_.selectResponse;
    }
    // A read hands over no data yet. It remembers offset and length and answers 61 with the
    // length; the data follows on the next command. For 80 B0 01 7B 02 00 FF the offset is 379,
    // the length 255 and the answer 61 FF.
    if (c.size() == 7 && u(0) == 0x80 && u(1) == 0xB0) {
      pending_ = (u(2) << 8) | u(3);
      pendingLen_ = u(6);
      return Bytes("\x61") + static_cast<char>(pendingLen_);
    }
    // A card whose ATR starts with 3B 67 wants 01 in the fourth byte, others want 00. The wrong
    // value falls through to 6D 00 at the end.
    bool p2ok = spec_.atr.starts_with("\x3B\x67") ? u(3) == 0x01 : u(3) == 0x00;
    if (c.size() == 5 && u(0) == 0x00 && u(1) == 0xC0 && p2ok) {
      // The photo area is 20 chunks of 255 bytes from offset 379 up to, but not including, 5479.
      // Offset 634 is chunk 1.
      if (pending_ >= 0x017B && pending_ < 0x017B + 20 * 255) {
        int chunk = (pending_ - 0x017B) / 255;
        for (int f : spec_.failingPhotoChunks) {
          if (f == chunk) return fail("Transaction failed.");
        }
        // A chunk is cut short at the photo's end, but substr throws if it starts beyond it, so
        // the photo must reach every chunk a test reads.
        return spec_.photo.substr(static_cast<size_t>(pending_ - 0x017B), pendingLen_) + std::string("\x90\x00", 2);
      }
      auto it = spec_.fields.find(pending_);
      if (it == spec_.fields.end()) return Bytes("\x6A\x82", 2);
      // Returns the whole stored field, whatever length was asked for; entries must already have
      // the card's width.
      return it->second + std::string("\x90\x00", 2);
    }
    return Bytes("\x6D\x00", 2);
  }

 private:
  const FakeCardSpec& spec_;
  FakeLog& log_;
  // Before the first read no field matches, so fetching data answers 6A 82.
  int pending_ = -1;
  size_t pendingLen_ = 0;
};

struct FakeReader {
  std::string name;
  std::optional<Error> connectError;  // none: a card is inserted
};

struct FakeSystem {
  std::optional<Error> establishError;
  std::optional<Error> listError;
  std::vector<FakeReader> readers = {{"Virtual PCD 00 00", std::nullopt}};
  FakeCardSpec card;
  FakeLog log;
  // Counts attempts, including those that establishError makes fail.
  int contexts = 0;
};

class FakeContext : public PcscContext {
 public:
  explicit FakeContext(FakeSystem& sys) : sys_(sys) {}
  Result<std::unique_ptr<PcscCard>> connect(const std::string& reader, ShareMode, Protocol) override {
    // connects counts every attempt and cardsConnected only those that found a card, so the
    // difference shows readers tried in vain.
    ++sys_.log.connects;
    for (const auto& r : sys_.readers) {
      if (r.name != reader) continue;
      if (r.connectError) return fail(*r.connectError);
      ++sys_.log.cardsConnected;
      return std::make_unique<FakeCard>(sys_.card, sys_.log);
    }
    return fail("Unknown reader specified.");
  }
  Result<std::vector<std::string>> listReaders() override {
    if (sys_.listError) return fail(*sys_.listError);
    std::vector<std::string> names;
    for (const auto& r : sys_.readers) names.push_back(r.name);
    return names;
  }
  orva::Status release() override {
    ++sys_.log.releases;
    return {};
  }

 private:
  FakeSystem& sys_;
};

// Routes newContext to the fake for the lifetime of this object.
class UseFakeSystem {
 public:
  // The factory refers to sys, which must therefore outlive this object and the contexts made
  // through it.
  explicit UseFakeSystem(FakeSystem& sys) {
    previous_ = setContextFactory([&sys]() -> Result<std::unique_ptr<PcscContext>> {
      ++sys.contexts;
      if (sys.establishError) return fail(*sys.establishError);
      return std::make_unique<FakeContext>(sys);
    });
  }
  // Puts back what was there before, so nested uses must end in reverse order, as scoped objects
  // do.
  ~UseFakeSystem() { setContextFactory(previous_); }

 private:
  ContextFactory previous_;
};

}  // namespace orva::service::testing
