// orva-vcard: a virtual Thai national ID card for pcscd's vpcd reader driver.
//
// vpcd listens on a TCP port per reader; a card is inserted by connecting to it and removed by
// closing the connection. Every message either way is a 2-byte big-endian length and a payload.
// One-byte payloads from the driver are controls (0 power off, 1 power on, 2 reset, 4 send the
// ATR); longer ones are command APDUs, each answered with its response APDU.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "vcard/card.h"
#include "vcard/thai_id_apdu.h"

namespace orva::vcard {
namespace {

// Goes to standard error after an argument error and to standard output for --help. The defaults
// and the photo chunk range are spelled out in the text, so a change in Options or
// thaiid::kPhotoChunks has to be made here as well.
constexpr char kUsage[] =
    "usage: orva-vcard [options]\n"
    "       orva-vcard --dump\n"
    "A virtual Thai national ID card: connects to pcscd's vpcd reader as an inserted card; exiting\n"
    "(SIGTERM/SIGINT end it cleanly) removes it. Exits with a message when the reader goes away.\n"
    "  --host HOST, --port PORT  the vpcd reader (default 127.0.0.1:35963)\n"
    "  --wait SECONDS            keep trying to connect this long (default 5)\n"
    "  --atr-3b67                ATR beginning 3B 67: GET RESPONSE must have P2 = 01 (00 gets 6A 86)\n"
    "  --not-thai                answer the applet SELECT with 6A 82\n"
    "  --fail-photo-chunk N      photo chunk N (0-19) comes back as a 1-byte GET RESPONSE answer\n"
    "  --short-responses         every GET RESPONSE comes back as a 1-byte answer\n"
    "  --log FILE                append one line per APDU exchange: command hex, space, response hex\n"
    "  --dump                    print the card's content as a host should decode it (JSON) and exit\n";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "35963";
  int waitSeconds = 5;  // how long to retry connecting while the reader is not listening yet
  std::string logPath;
  bool dump = false;
  bool help = false;
  CardOptions card;
};

// Reads the arguments left to right, so the last value of a repeated option wins. Nothing is acted
// on here: a bad argument after --help or --dump still makes the whole command line an error.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i past the value so the loop does not read it as an option. The next argument is taken
    // whatever it looks like: --log --dump logs to a file named --dump.
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return fail(errorf("{} needs a value", a));
      return std::string_view(argv[++i]);
    };
    auto number = [&](std::int64_t lo, std::int64_t hi) -> Result<std::int64_t> {
      auto v = value();
      if (!v) return fail(v.error());
      auto n = parseInt64(*v);
      if (!n || *n < lo || *n > hi) return fail(errorf("{} wants a number from {} to {}, not {}", a, lo, hi, quote(*v)));
      return *n;
    };
    if (a == "--host") {
      auto v = value();
      if (!v) return fail(v.error());
      o.host = *v;
    } else if (a == "--port") {
      auto n = number(1, 65535);
      if (!n) return fail(n.error());
      o.port = std::to_string(*n);
    } else if (a == "--wait") {
      auto n = number(0, 3600);
      if (!n) return fail(n.error());
      o.waitSeconds = static_cast<int>(*n);
    } else if (a == "--log") {
      auto v = value();
      if (!v) return fail(v.error());
      o.logPath = *v;
    } else if (a == "--fail-photo-chunk") {
      auto n = number(0, thaiid::kPhotoChunks - 1);
      if (!n) return fail(n.error());
      o.card.failPhotoChunk = static_cast<int>(*n);
    } else if (a == "--atr-3b67") {
      o.card.atr3b67 = true;
    } else if (a == "--not-thai") {
      o.card.notThai = true;
    } else if (a == "--short-responses") {
      o.card.shortResponses = true;
    } else if (a == "--dump") {
      o.dump = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else {
      return fail(errorf("unknown argument {}", quote(a)));
    }
  }
  return o;
}

// Why a wait for the reader ended.
enum class Wake { ready, signal };

// Carries length-prefixed messages over the socket, which it owns: destroying the Link closes it
// and so removes the card. Copying is off because two owners would close the same descriptor
// twice. The signal descriptor is only borrowed and stays open.
class Link {
 public:
  Link(int sock, int sigfd) : sock_(sock), sigfd_(sigfd) {}
  ~Link() { ::close(sock_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // One message from the driver; none when a signal arrived. EOF and errors are errors.
  Result<std::optional<std::string>> receive() {
    // Without QUICKACK the kernel delays the ACK of each command, and every exchange costs ~40 ms.
    int one = 1;
    ::setsockopt(sock_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    std::string header;
    auto h = readExactly(2, header);
    if (!h) return fail(h.error());
    // An empty optional means a signal; a message of length 0 is instead an optional holding an
    // empty string, which run skips.
    if (*h == Wake::signal) return std::optional<std::string>();
    // The bytes are made unsigned first, so that values from 80 hex up are not sign-extended: 01
    // 2C gives 1 * 256 + 44 = 300.
    size_t length = (size_t{static_cast<unsigned char>(header[0])} << 8) | static_cast<unsigned char>(header[1]);
    std::string payload;
    auto p = readExactly(length, payload);
    if (!p) return fail(p.error());
    if (*p == Wake::signal) return std::optional<std::string>();
    return std::optional<std::string>(std::move(payload));
  }

  Status send(std::string_view payload) {
    // One write per message, so the length and the payload leave in the same segment.
    std::string msg;
    // The prefix holds lengths up to 65535. The longest answer, 256 data bytes and a status word,
    // has 258 bytes and gets the prefix 01 02.
    msg.push_back(static_cast<char>(payload.size() >> 8));
    msg.push_back(static_cast<char>(payload.size() & 0xFF));
    msg.append(payload);
    std::string_view rest = msg;
    while (!rest.empty()) {
      // Without MSG_NOSIGNAL, sending after the reader has gone could raise SIGPIPE and end the
      // process; this way it comes back as an error. A partial send leaves the remainder in rest
      // for the next turn.
      ssize_t n = ::send(sock_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(systemError("send", "", errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  // Fills out with n bytes, polling both descriptors before each recv, since TCP may deliver a
  // message in pieces. After Wake::signal or an error, out may be partly filled and must not be
  // used. With n = 0 it returns ready at once, without looking at either descriptor.
  Result<Wake> readExactly(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(systemError("poll", "", errno));
      // Checked before the socket, so a signal wins even when data is waiting.
      if (fds[1].revents & POLLIN) return Wake::signal;
      ssize_t m = ::recv(sock_, out.data() + got, n - got, 0);
      if (m < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (m < 0) return fail(systemError("recv", "", errno));
      if (m == 0) return fail(Error("connection closed", ErrorKind::eof));
      got += static_cast<size_t>(m);
    }
    return Wake::ready;
  }

  int sock_;
  int sigfd_;
};

// Tries the host's addresses, IPv4 or IPv6, in the order getaddrinfo gives them, and returns the
// first socket that connects; the caller then owns it. If none does, the error is that of the last
// address tried.
Result<int> connectOnce(const Options& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res); rc != 0) {
    return fail(errorf("resolve {}: {}", o.host, gai_strerror(rc)));
  }
  int lastErr = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      // Nagle's algorithm could hold a small answer back until earlier data is acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail(systemError("connect", o.host + ":" + o.port, lastErr));
}

// Retries while the reader is not listening yet (pcscd still starting), up to --wait seconds.
Result<int> connectReader(const Options& o, int sigfd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.waitSeconds);
  for (;;) {
    auto fd = connectOnce(o);
    // Tested after the attempt, so --wait 0 still tries once. Failed name lookups are retried like
    // refused connections, and the last attempt's error is returned.
    if (fd || std::chrono::steady_clock::now() >= deadline) return fd;
    pollfd p{sigfd, POLLIN, 0};
    // Serves as the 100 ms pause between attempts and ends early when SIGTERM or SIGINT arrives.
    if (::poll(&p, 1, 100) > 0) return fail("stopped by a signal before the reader answered");
  }
}

// Optional record of the APDU exchanges: with an empty path fd_ stays -1 and write does nothing.
// O_APPEND keeps the lines of earlier runs.
class ExchangeLog {
 public:
  Status open(const std::string& path) {
    if (path.empty()) return {};
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(systemError("open", path, errno));
    return {};
  }
  ~ExchangeLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One write per line, so the line is in the file before the answer leaves.
  void write(std::string_view command, std::string_view response) {
    if (fd_ < 0) return;
    std::string line = hexLower(command) + " " + hexLower(response) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
  }

 private:
  int fd_ = -1;
};

// Returns 2 for bad arguments, 0 for help, dump or a signal while connected, and 1 for the other
// endings, a signal during the connection attempts included. Card, log and signal descriptor are
// set up first because connecting already inserts the card, which must then be ready to answer.
int run(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "orva-vcard: %s\n%s", opts.error().message().c_str(), kUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (opts->dump) {
    std::string json = dumpJson();
    std::fwrite(json.data(), 1, json.size(), stdout);
    return 0;
  }
  auto card = Card::create(opts->card);
  if (!card) {
    logPrintf("orva-vcard: {}", card.error());
    return 1;
  }
  ExchangeLog exchangeLog;
  if (auto st = exchangeLog.open(opts->logPath); !st) {
    logPrintf("orva-vcard: exchange log: {}", st.error());
    return 1;
  }

  // Signals are taken from a descriptor, so a blocked receive ends at once and cleanly.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Must come before the wait on sigfd: an unblocked SIGTERM or SIGINT would take its default
  // action and end the process. Once blocked, a signal stays pending, so one that arrives before
  // signalfd is still seen by the first poll.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  if (sigfd < 0) {
    logPrintf("orva-vcard: {}", systemError("signalfd", "", errno));
    return 1;
  }

  auto sock = connectReader(*opts, sigfd);
  if (!sock) {
    logPrintf("orva-vcard: cannot reach the vpcd reader: {}", sock.error());
    return 1;
  }
  logPrintf("orva-vcard: connected to the vpcd reader at {}:{} as an inserted card (ATR {})", opts->host, opts->port,
            hexSpaced(card->atr()));
  Link link(*sock, sigfd);
  for (;;) {
    auto msg = link.receive();
    if (!msg) {
      if (msg.error().is(ErrorKind::eof)) {
        logPrintf("orva-vcard: the reader closed the connection (pcscd stopped or restarted); card removed");
      } else {
        logPrintf("orva-vcard: connection to the reader lost: {}", msg.error());
      }
      return 1;
    }
    if (!*msg) {
      logPrintf("orva-vcard: stopped by a signal; card removed");
      return 0;
    }
    const std::string& payload = **msg;
    // Starts as success: power and reset controls, unknown controls and empty messages get no
    // answer and pass the check below.
    Status sent;
    if (payload.size() == 1) {
      switch (payload[0]) {
        case 0:  // power off
        case 1:  // power on
        case 2:  // reset
          card->reset();
          break;
        case 4:
          sent = link.send(card->atr());
          break;
        default:
          logPrintf("orva-vcard: ignoring unknown control byte {:02x}", static_cast<unsigned char>(payload[0]));
      }
    } else if (!payload.empty()) {
      // Every path of transmit returns at least one byte, so an APDU is never answered with an
      // empty message.
      std::string response = card->transmit(payload);
      exchangeLog.write(payload, response);
      sent = link.send(response);
    }
    if (!sent) {
      logPrintf("orva-vcard: connection to the reader lost: {}", sent.error());
      return 1;
    }
  }
}

}  // namespace
}  // namespace orva::vcard

int main(int argc, char** argv) { return orva::vcard::run(argc, argv); }
