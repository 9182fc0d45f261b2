/*
 * Plays one end of a serial-style dialogue over a TCP stream, where a bid, an answer and then
 * checksummed frames follow each other byte by byte. Outbound transfers win the line in send or
 * contend and then share sendFrames; inbound ones wait for an ENQ in receive or receiveIfAny and
 * share collect. Every step blocks on readByte with its own deadline, and a failed read or write
 * ends the call with an error. The calls all use the one connection, so a transfer must finish
 * before the next begins.
 */
#include "astm-sim/sim.h"

#include <thread>

#include <fmt/format.h>

namespace orva::astmsim {
namespace {

constexpr unsigned char kENQ = 0x05, kACK = 0x06, kNAK = 0x15, kEOT = 0x04, kSTX = 0x02, kETX = 0x03, kETB = 0x17,
                        kCR = 0x0D, kLF = 0x0A;
constexpr int kFrameAttempts = 6;

std::string byte(unsigned char b) { return std::string(1, static_cast<char>(b)); }

// The body is what lies between STX and the checksum: number, text and terminator. For "1zz" plus
// ETX the sum is 0x31 + 0x7A + 0x7A + 0x03 = 0x128, and modulo 256 that leaves "28".
std::string checksumText(std::string_view body, bool lower) {
  unsigned sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  return lower ? fmt::format("{:02x}", sum % 256) : fmt::format("{:02X}", sum % 256);
}

struct Frame {
  std::string bytes;    // as written
  std::string corrupt;  // the same with a wrong checksum
};

// The number must be one digit, since a receiver such as collect takes only the first byte as the
// number. Both variants are built together, so a retry after the corrupt sending differs in the
// checksum alone.
Frame makeFrame(int number, std::string_view text, bool last, bool lower) {
  std::string body = fmt::format("{}{}", number, text);
  body.push_back(static_cast<char>(last ? kETX : kETB));
  std::string sum = checksumText(body, lower);
  std::string bad = sum;
  // The second digit becomes 0, or 1 when it was 0, so the result always differs from the true
  // sum: "28" turns into "20" and "80" into "81".
  bad[1] = bad[1] == '0' ? '1' : '0';
  Frame f;
  f.bytes = byte(kSTX) + body + sum + byte(kCR) + byte(kLF);
  f.corrupt = byte(kSTX) + body + bad + byte(kCR) + byte(kLF);
  return f;
}

std::string describe(unsigned char b) {
  switch (b) {
    case kENQ: return "ENQ";
    case kACK: return "ACK";
    case kNAK: return "NAK";
    case kEOT: return "EOT";
    default: return fmt::format("byte 0x{:02x}", b);
  }
}

}  // namespace

Analyser::Analyser(net::TcpConn conn, milliseconds replyTimeout)
    : conn_(std::move(conn)), replyTimeout_(replyTimeout) {}

// The timeout bounds the dial only; the returned Analyser has the constructor's default reply
// timeout.
Result<Analyser> Analyser::connect(const std::string& address, milliseconds timeout) {
  auto c = net::TcpConn::dial(address, timeout);
  if (!c) return fail(c.error());
  return Analyser(std::move(*c));
}

// Takes a point in time, not a duration, so a caller can spread one budget over many reads.
Result<unsigned char> Analyser::readByte(net::Clock::time_point deadline) {
  conn_.setReadDeadline(deadline);
  return conn_.readByte();
}

Result<SendReport> Analyser::send(const std::vector<std::string>& records, const SendOptions& options) {
  // Any answer other than ACK or ENQ counts as a refusal and leads to another bid after the pause.
  // Silence is not retried but fails at once, and with maxBids 0 nothing is written.
  for (int bid = 0; bid < options.maxBids; ++bid) {
    if (auto w = conn_.writeAll(byte(kENQ)); !w) return fail(w.error());
    auto r = readByte(net::Clock::now() + replyTimeout_);
    if (!r) return fail(Error::wrap("astm-sim: no answer to ENQ", r.error()));
    if (*r == kACK) return sendFrames(records, options);
    if (*r == kENQ) {
      // The host bid at the same moment: the instrument keeps the line, and the host gives way with
      // an ACK to the instrument's ENQ.
      auto way = readByte(net::Clock::now() + replyTimeout_);
      if (way && *way == kACK) return sendFrames(records, options);
      return fail("astm-sim: line contention");
    }
    std::this_thread::sleep_for(options.busyWait);
  }
  return fail("astm-sim: host refused ENQ");
}

Result<SendReport> Analyser::sendFrames(const std::vector<std::string>& records, const SendOptions& options) {
  std::vector<std::pair<std::string, bool>> pieces;  // text, last piece of its record
  // A step of 0 would never move pos forward, so 0 falls back to the default size.
  const std::size_t step = options.frameText > 0 ? options.frameText : 240;
  for (const auto& rec : records) {
    // The CR counts as text: with a step of 240, a 240-byte record makes two pieces, the second
    // holding just the CR.
    std::string bytes = rec + byte(kCR);
    for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
      std::size_t n = std::min(step, bytes.size() - pos);
      // The flag picks ETX or ETB. A 500-byte record is 501 bytes with its CR and gives pieces of
      // 240, 240 and 21, ended by ETB, ETB and ETX.
      pieces.emplace_back(bytes.substr(pos, n), pos + n == bytes.size());
    }
  }
  SendReport report;
  // These live outside the restart loop so that each fault happens once per transfer. If restarted
  // were reset on the second pass, the restart would repeat without end.
  bool corrupted = false, repeated = false, restarted = false;
  auto expect = [&](const char* what) -> Result<unsigned char> {
    auto r = readByte(net::Clock::now() + replyTimeout_);
    if (!r) return fail(Error::wrap(fmt::format("astm-sim: no reply to {}", what), r.error()));
    return *r;
  };
  for (bool again = true; again;) {
    again = false;
    int number = 1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Counts through the whole transfer while number wraps, so the options can name any frame,
      // and their default of 0 matches none.
      const int index = static_cast<int>(i) + 1;
      Frame f = makeFrame(number, pieces[i].first, pieces[i].second, options.lowerCaseChecksum);
      bool acked = false;
      for (int attempt = 0; attempt < kFrameAttempts && !acked; ++attempt) {
        // Only the first sending is corrupted; the retry carries the right checksum. The corrupt
        // sending still uses up one of the six attempts.
        bool bad = index == options.corruptFrame && !corrupted;
        corrupted = corrupted || bad;
        if (auto w = conn_.writeAll(bad ? f.corrupt : f.bytes); !w) return fail(w.error());
        ++report.frames;
        auto r = expect("frame");
        if (!r) return fail(r.error());
        if (*r == kACK) {
          acked = true;
        } else if (*r == kNAK) {
          ++report.naks;
        } else if (*r == kEOT) {
          return fail("astm-sim: host aborted the transfer");
        } else {
          return fail(fmt::format("astm-sim: unexpected {} after a frame", describe(*r)));
        }
      }
      if (!acked) {
        // The transfer is given up; EOT tells the host it ends here.
        (void)conn_.writeAll(byte(kEOT));
        return fail("astm-sim: frame rejected six times");
      }
      // The repeat carries the number just acknowledged, by which a receiver can tell it from new
      // text. It gets a single try: any answer but ACK fails the transfer.
      if (index == options.repeatFrame && !repeated) {
        repeated = true;
        if (auto w = conn_.writeAll(f.bytes); !w) return fail(w.error());
        ++report.frames;
        auto r = expect("repeated frame");
        if (!r) return fail(r.error());
        if (*r != kACK) return fail(fmt::format("astm-sim: repeated frame answered with {}", describe(*r)));
      }
      // Numbers run 1 to 7, then 0, then 1 again, so the eighth frame carries 0 and the ninth 1.
      number = (number + 1) % 8;
      // With restartAfter 2 and five pieces, two frames go out, then ENQ, then all five from
      // number 1, so the report shows 7 frames.
      if (index == options.restartAfter && !restarted) {
        restarted = true;
        if (auto w = conn_.writeAll(byte(kENQ)); !w) return fail(w.error());
        auto r = expect("restart ENQ");
        if (!r) return fail(r.error());
        if (*r != kACK) return fail(fmt::format("astm-sim: restart ENQ answered with {}", describe(*r)));
        again = true;
        break;
      }
    }
  }
  // With no records there are no pieces, and the transfer is just ENQ and EOT.
  if (auto w = conn_.writeAll(byte(kEOT)); !w) return fail(w.error());
  return report;
}

Result<Received> Analyser::receive(milliseconds wait, const ReceiveOptions& options) {
  auto deadline = net::Clock::now() + wait;
  for (;;) {
    auto b = readByte(deadline);
    if (!b) return fail(Error::wrap("astm-sim: waiting for ENQ", b.error()));
    if (*b == kENQ) break;
  }
  if (auto w = conn_.writeAll(byte(kACK)); !w) return fail(w.error());
  return collect(deadline, options);
}

Result<std::optional<Received>> Analyser::receiveIfAny(milliseconds wait, const ReceiveOptions& options) {
  auto deadline = net::Clock::now() + wait;
  for (;;) {
    auto b = readByte(deadline);
    // Only a timeout means nothing came; a closed connection is still an error. Once the ENQ has
    // arrived, silence is an error too.
    if (!b && b.error().is(ErrorKind::timeout)) return std::optional<Received>();
    if (!b) return fail(Error::wrap("astm-sim: waiting for ENQ", b.error()));
    if (*b == kENQ) break;
  }
  if (auto w = conn_.writeAll(byte(kACK)); !w) return fail(w.error());
  auto got = collect(net::Clock::now() + replyTimeout_, options);
  if (!got) return fail(got.error());
  return std::optional<Received>(std::move(*got));
}

Result<Received> Analyser::collect(net::Clock::time_point deadline, const ReceiveOptions& options) {
  Received got;
  int last = -1;
  int naked = 0;
  for (;;) {
    // The later of the two limits applies: the host may use what is left of the caller's wait, and
    // after that each gap may still last one reply timeout.
    auto b = readByte(std::max(deadline, net::Clock::now() + replyTimeout_));
    if (!b) return fail(Error::wrap("astm-sim: receiving", b.error()));
    if (*b == kEOT) break;
    if (*b == kENQ) {
      // An ENQ in mid-transfer starts it over, so what was collected is dropped, or the text would
      // appear twice. The count of deliberate NAKs carries on.
      got = Received{};
      last = -1;
      if (auto w = conn_.writeAll(byte(kACK)); !w) return fail(w.error());
      continue;
    }
    if (*b != kSTX) continue;
    std::string f;
    for (;;) {
      auto c = readByte(net::Clock::now() + replyTimeout_);
      if (!c) return fail(Error::wrap("astm-sim: reading a frame", c.error()));
      f.push_back(static_cast<char>(*c));
      if (*c == kLF) break;
    }
    const std::size_t n = f.size();
    // Counted from the end: LF, CR, two checksum digits, terminator; the number is at the front.
    // That makes 6 bytes for an empty text, and testing the length first keeps n - 5 from wrapping
    // below zero. The digits must be upper case.
    bool ok = n >= 6 && static_cast<unsigned char>(f[n - 2]) == kCR &&
              (static_cast<unsigned char>(f[n - 5]) == kETX || static_cast<unsigned char>(f[n - 5]) == kETB) &&
              f.substr(n - 4, 2) == checksumText(std::string_view(f).substr(0, n - 4), false);
    // Only valid frames use up nakFrames; a damaged one is refused in any case.
    if (!ok || naked < options.nakFrames) {
      if (ok) ++naked;
      if (auto w = conn_.writeAll(byte(kNAK)); !w) return fail(w.error());
      continue;
    }
    int number = f[0] - '0';
    // A frame with the number last accepted is a repeat: its text is left out, but it is
    // acknowledged so that the sender moves on.
    if (number != last) {
      last = number;
      got.text.append(f, 1, n - 6);
      got.frameNumbers.push_back(number);
      got.frameSizes.push_back(n - 6);
      got.terminators.push_back(f[n - 5]);
    }
    if (auto w = conn_.writeAll(byte(kACK)); !w) return fail(w.error());
  }
  std::size_t start = 0;
  // Splitting waits until all frames are joined, since a record may span several. The loop runs
  // one past the end to take a tail without CR: "A", CR, CR, "B" gives "A" and "B".
  for (std::size_t i = 0; i <= got.text.size(); ++i) {
    if (i == got.text.size() || got.text[i] == '\r') {
      if (i > start) got.records.push_back(got.text.substr(start, i - start));
      start = i + 1;
    }
  }
  return got;
}

Result<SendReport> Analyser::contend(const std::vector<std::string>& records, milliseconds wait,
                                     const SendOptions& options) {
  auto deadline = net::Clock::now() + wait;
  for (;;) {
    auto b = readByte(deadline);
    if (!b) return fail(Error::wrap("astm-sim: waiting for the host's ENQ", b.error()));
    if (*b == kENQ) break;
  }
  if (auto w = conn_.writeAll(byte(kENQ)); !w) return fail(w.error());
  auto r = readByte(net::Clock::now() + replyTimeout_);
  if (!r) return fail(Error::wrap("astm-sim: host did not give way", r.error()));
  if (*r != kACK) return fail(fmt::format("astm-sim: contention answered with {}", describe(*r)));
  return sendFrames(records, options);
}

Result<Received> Analyser::query(const std::vector<std::string>& barcodes, milliseconds wait) {
  if (auto s = send(queryMessage(barcodes)); !s) return fail(s.error());
  return receive(wait);
}

Result<std::string> Analyser::readUntilClosed(milliseconds wait) {
  auto deadline = net::Clock::now() + wait;
  std::string seen;
  for (;;) {
    auto b = readByte(deadline);
    if (!b) {
      // The host's close is the success case here; every other read error, the timeout included,
      // is a failure.
      if (b.error().is(ErrorKind::eof)) return seen;
      return fail(Error::wrap("astm-sim: connection still open", b.error()));
    }
    seen.push_back(static_cast<char>(*b));
  }
}

Result<Server> Server::listen(const std::string& host, int port) {
  auto l = net::TcpListener::listen(host, port);
  if (!l) return fail(l.error());
  Server s;
  s.listener_ = std::move(*l);
  return s;
}

Result<Analyser> Server::accept(milliseconds wait) {
  auto ctx = Context::withTimeout(Context::background(), wait);
  auto c = listener_.accept(ctx.get());
  if (!c) return fail(c.error());
  return Analyser(std::move(*c));
}

std::vector<std::string> resultMessage(const std::string& patientID, const std::string& barcode,
                                       const std::vector<TestValue>& tests) {
  std::vector<std::string> recs;
  recs.push_back("H|\\^&|||SIM-ANALYSER^1.0^SN4711|||||||P|1|20261215140307");
  recs.push_back(fmt::format("P|1|{}|||SIM^PATIENT||19800101|M", patientID));
  std::string ordered;
  // Codes GLU and UREA become ^^^GLU\^^^UREA. Values go into the records unescaped, so they must
  // not contain the delimiters.
  for (std::size_t i = 0; i < tests.size(); ++i) ordered += (i ? "\\^^^" : "^^^") + tests[i].code;
  recs.push_back(fmt::format("O|1|{}||{}|R|20261215135501|||||N||||||||||||||F", barcode, ordered));
  int seq = 0;
  for (const auto& t : tests) {
    recs.push_back(fmt::format("R|{}|^^^{}^{}|{}|{}|{}|{}||F||OPER1^VERIF1||20261215140301", ++seq, t.code, t.name,
                               t.value, t.unit, t.range, t.flag));
  }
  recs.push_back("L|1|N");
  return recs;
}

std::vector<std::string> queryMessage(const std::vector<std::string>& barcodes) {
  std::string ranges;
  for (std::size_t i = 0; i < barcodes.size(); ++i) ranges += (i ? "\\^" : "^") + barcodes[i];
  return {"H|\\^&|||SIM-ANALYSER^1.0^SN4711|||||||P|1|20261215140307",
          fmt::format("Q|1|{}||^^^ALL||||||||O", ranges), "L|1|N"};
}

}  // namespace orva::astmsim
