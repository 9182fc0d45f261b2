// bench_pcsc_raw: the floor for one Thai ID card read over PC/SC, with nothing but libpcsclite.
// Each read is the whole dialogue a reader request performs: establish a context, list readers,
// connect (shared, T=0 or T=1), read the ATR (attribute, else card status), then the 59 exchanges (SELECT, 9 fields and 20
// photo chunks, each READ BINARY followed by GET RESPONSE), disconnect leaving the card, release.
// Prints the mean and median time per read; every answer is checked so failures are not timed.
#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "vcard/thai_id_apdu.h"

namespace orva::bench {
namespace {

namespace thaiid = orva::thaiid;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] =
    "usage: bench_pcsc_raw [-n READS] [--reader NAME] [--wait SECONDS]\n"
    "Reads the Thai ID card READS times (default 50) in the named reader (default: the first that\n"
    "holds a card, waiting up to SECONDS, default 5, for one) and prints the time per read.\n";

// Builds the message used for PC/SC failures here: the call's name, the library's text and the
// code as eight hex digits. The cast makes the value unsigned 32-bit whatever the width and sign
// of LONG, so a code such as 0x80100069 never prints as a negative number.
Error pcscError(const char* call, LONG rv) {
  return errorf("{}: {} (0x{:08X})", call, pcsc_stringify_error(rv), static_cast<std::uint32_t>(rv));
}

// An empty reader name means that any reader holding a card will do.
struct Options {
  int reads = 50;
  std::string reader;
  int waitSeconds = 5;
};

// The first reader that reports a card, waiting for one up to the deadline.
Result<std::string> findCardReader(const Options& o) {
  // The clock is checked only at the end of a pass, so a wait of 0 seconds still looks at the
  // readers once.
  auto deadline = Clock::now() + std::chrono::seconds(o.waitSeconds);
  // Returned as it stands only if no pass had a failing context or list call; otherwise the latest
  // such failure replaces it.
  Error last("no reader holds a card");
  for (;;) {
    SCARDCONTEXT ctx;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv == SCARD_S_SUCCESS) {
      char buf[4096];
      DWORD len = sizeof buf;
      rv = SCardListReaders(ctx, nullptr, buf, &len);
      if (rv == SCARD_S_SUCCESS) {
        // The list is a run of names, each ended by a NUL, with one more NUL at the end. The
        // separator's length is given because a plain "\0" literal would read as empty; empty
        // pieces are skipped below.
        for (auto name : splitOn(std::string_view(buf, len), std::string_view("\0", 1))) {
          if (name.empty() || (!o.reader.empty() && name != o.reader)) continue;
          SCARD_READERSTATE st{};
          // The reader state only points at this string, so it must outlive the status call.
          std::string n(name);
          st.szReader = n.c_str();
          st.dwCurrentState = SCARD_STATE_UNAWARE;
          // A zero timeout with the state given as unaware makes the call report the present state
          // at once instead of waiting for a change.
          if (SCardGetStatusChange(ctx, 0, &st, 1) == SCARD_S_SUCCESS && (st.dwEventState & SCARD_STATE_PRESENT)) {
            // This return bypasses the release at the end of the pass, so the context is released
            // here.
            SCardReleaseContext(ctx);
            return n;
          }
        }
      } else {
        last = pcscError("SCardListReaders", rv);
      }
      SCardReleaseContext(ctx);
    } else {
      last = pcscError("SCardEstablishContext", rv);
    }
    if (Clock::now() >= deadline) return fail(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Borrows a connected card handle; connecting and disconnecting stay with the caller. The one
// receive buffer is overwritten by each exchange, which is why transmit returns a copy.
class Dialogue {
 public:
  Dialogue(SCARDHANDLE card, DWORD protocol) : card_(card), protocol_(protocol) {}

  // Success means only that the exchange took place. The card's two status bytes stay at the end
  // of the returned string for the caller to judge.
  Result<std::string> transmit(const std::string& cmd) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    // Capacity going in, answer length coming out, so it is set afresh for each call.
    DWORD len = sizeof buf_;
    LONG rv = SCardTransmit(card_, pci, reinterpret_cast<const unsigned char*>(cmd.data()),
                            static_cast<DWORD>(cmd.size()), nullptr, buf_, &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError("SCardTransmit", rv));
    return std::string(reinterpret_cast<const char*>(buf_), len);
  }

  // READ BINARY and GET RESPONSE; the data must come back whole with 90 00.
  Status read(std::uint16_t offset, std::uint8_t length, bool p2One) {
    // Only a transport failure stops here; the card's status bytes for this command are not
    // examined.
    auto r = transmit(thaiid::readBinary(offset, length));
    if (!r) return fail(r.error());
    auto g = transmit(thaiid::getResponse(p2One, length));
    if (!g) return fail(g.error());
    // For a length of 100 the answer must be 102 bytes, the last two being 90 00. The size is
    // compared first, so substr never starts past the end.
    if (g->size() != length + 2u || g->substr(length) != std::string("\x90\x00", 2)) {
      return fail(errorf("read at {:04X}: answer {}", offset, hexSpaced(g->substr(0, 8))));
    }
    return {};
  }

 private:
  SCARDHANDLE card_;
  DWORD protocol_;
  unsigned char buf_[65548];  // the receive buffer a reader request uses
};

// The reader request's fallback when the ATR attribute is not answered (vpcd never answers it).
LONG readAtrFromStatus(SCARDHANDLE card, unsigned char* atr, DWORD* atrLen) {
  char name[256];
  DWORD nameLen = sizeof name, state, protocol;
  *atrLen = MAX_ATR_SIZE;
  return SCardStatus(card, name, &nameLen, &state, &protocol, atr, atrLen);
}

// Failures are gathered in result instead of returned early, so once the context exists every path
// reaches the clean-up at the end.
Status oneRead(const std::string& reader) {
  SCARDCONTEXT ctx;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail(pcscError("SCardEstablishContext", rv));
  Status result;
  char names[4096];
  DWORD namesLen = sizeof names;
  // Stays 0 unless the connect succeeds, which tells the clean-up whether there is a card to
  // disconnect.
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr;
  // Each condition performs the next step and runs only if the earlier ones succeeded. The names
  // are not used afterwards: the connect takes the reader passed in.
  if ((rv = SCardListReaders(ctx, nullptr, names, &namesLen)) != SCARD_S_SUCCESS) {
    result = fail(pcscError("SCardListReaders", rv));
  } else if ((rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                &protocol)) != SCARD_S_SUCCESS) {
    result = fail(pcscError("SCardConnect", rv));
  } else if ((rv = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLen)) != SCARD_S_SUCCESS &&
             (rv = readAtrFromStatus(card, atr, &atrLen)) != SCARD_S_SUCCESS) {
    // Reached only when both ways of getting the ATR failed; rv then holds the second one's code.
    result = fail(pcscError("SCardStatus", rv));
  } else {
    bool p2One = thaiid::atrWantsP2One(std::string_view(reinterpret_cast<const char*>(atr), atrLen));
    Dialogue d(card, protocol);
    auto sel = d.transmit(thaiid::kSelectApplet);
    if (!sel) {
      // The byte before last is the first status byte: 61 says response data is waiting, 90 is
      // plain success. An answer ending 61 0A passes, one ending 6A 82 fails.
      result = fail(sel.error());
    } else if (sel->size() < 2 || ((*sel)[sel->size() - 2] != '\x61' && (*sel)[sel->size() - 2] != '\x90')) {
      result = fail(errorf("SELECT answered {}", hexSpaced(*sel)));
    }
    // After a failure both loops run on without touching the card, keeping the first error. With
    // SELECT the count is 1 + 9 x 2 + 20 x 2 = 59 exchanges.
    for (const auto& f : thaiid::kFields) {
      if (result) result = d.read(f.offset, f.length, p2One);
    }
    for (int i = 0; i < thaiid::kPhotoChunks; ++i) {
      if (result) result = d.read(thaiid::photoChunkOffset(i), thaiid::kPhotoChunkSize, p2One);
    }
  }
  // The handle belongs to the context, so it is disconnected before the context is released.
  if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return result;
}

// Returns 2 for bad arguments, 1 when finding or reading the card fails, and 0 once the figures
// are printed.
int run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "-n" && hasValue) {
      // The range is checked on the 64-bit value before it is narrowed to int. At least one read
      // also keeps the list of times non-empty for the statistics below.
      auto n = parseInt64(argv[++i]);
      if (!n || *n < 1 || *n > 100000) {
        std::fprintf(stderr, "bench_pcsc_raw: -n wants 1..100000\n");
        return 2;
      }
      o.reads = static_cast<int>(*n);
    } else if (a == "--reader" && hasValue) {
      o.reader = argv[++i];
    } else if (a == "--wait" && hasValue) {
      auto n = parseInt64(argv[++i]);
      if (!n || *n < 0 || *n > 3600) {
        std::fprintf(stderr, "bench_pcsc_raw: --wait wants 0..3600\n");
        return 2;
      }
      o.waitSeconds = static_cast<int>(*n);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  auto reader = findCardReader(o);
  if (!reader) {
    std::fprintf(stderr, "bench_pcsc_raw: %s\n", reader.error().message().c_str());
    return 1;
  }
  // One read first, unmeasured, so connection set-up inside pcscd is not in the figures.
  if (auto st = oneRead(*reader); !st) {
    std::fprintf(stderr, "bench_pcsc_raw: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(o.reads));
  for (int i = 0; i < o.reads; ++i) {
    // The timed span runs from establishing the context to releasing it; finding the reader is
    // outside it.
    auto t0 = Clock::now();
    auto st = oneRead(*reader);
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "bench_pcsc_raw: read %d: %s\n", i + 1, st.error().message().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  size_t n = ms.size();
  // Needs the sorted times: 10, 12, 14 and 20 ms give (12 + 14) / 2 = 13, while an odd count takes
  // the middle one.
  double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf("reader: %s\nreads: %d (59 exchanges each)\nmean_ms: %.3f\nmedian_ms: %.3f\nmin_ms: %.3f\nmax_ms: %.3f\n",
              reader->c_str(), o.reads, mean, median, ms.front(), ms.back());
  return 0;
}

}  // namespace
}  // namespace orva::bench

int main(int argc, char** argv) { return orva::bench::run(argc, argv); }
