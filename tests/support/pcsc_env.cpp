/*
 * Runs a private pcscd for tests and reaches it through PC/SC. start() prepares a directory,
 * points libpcsclite at a socket in it, launches the daemon and waits for its readers; only then
 * is files_ filled, on which readerName() and insertCard() depend. insertCard() and removeCard()
 * start and stop a card process, then poll cardPresent() until the reader agrees. PcscTest gives
 * each test its own environment, while CardConnection is a separate client with its own context.
 */
#include "support/pcsc_env.h"

#include <unistd.h>
#include <reader.h>
#include <winscard.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// pcscd is ready in about 50 ms and notices a card within its 400 ms poll; these bounds only
// keep a broken setup from hanging the test run.
constexpr milliseconds kStartTimeout = seconds(10);
constexpr milliseconds kCardTimeout = seconds(5);

// Keeps the end of a log, where a process that died usually says why.
std::string tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// KEY=VALUE lines as tools/pcscd-private writes them (values possibly double-quoted).
std::map<std::string, std::string> parseEnvFile(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto line : splitOn(text, "\n")) {
    // The first "=" splits, so a value may contain more of them: A="x=1" gives x=1. Lines without
    // one are skipped, and a later duplicate key wins.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[std::string(line.substr(0, eq))] = std::string(value);
  }
  return out;
}

// An empty TMPDIR counts as unset. The path is the same for every PcscEnv of this process, which
// fits libpcsclite reading the socket name just once. It also means one PcscEnv at a time: a
// second start() would delete the first one's directory.
std::string processDir() {
  const char* tmp = std::getenv("TMPDIR");
  return joinPath(tmp && *tmp ? tmp : "/tmp", "orva-pcsc-" + std::to_string(::getpid()));
}

Result<std::vector<std::string>> listReaders(SCARDCONTEXT ctx) {
  // The first call asks for the size, the second fills the buffer. With no readers PC/SC returns
  // an error, so the caller sees a failure and not an empty list.
  DWORD size = 0;
  LONG rv = SCardListReaders(ctx, nullptr, nullptr, &size);
  if (rv != SCARD_S_SUCCESS) return fail(pcscErrorText(rv));
  std::string buf(size, '\0');
  rv = SCardListReaders(ctx, nullptr, buf.data(), &size);
  if (rv != SCARD_S_SUCCESS) return fail(pcscErrorText(rv));
  std::vector<std::string> names;
  // Names end with a zero byte and the list with one more: "A\0B\0\0" gives A and B, and the empty
  // pieces are dropped. The separator needs its explicit length, or it would be an empty string.
  for (auto name : splitOn(std::string_view(buf).substr(0, size), std::string_view("\0", 1))) {
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::string pcscErrorText(long rv) {
  // The cast keeps the low 32 bits, so a code prints as eight hex digits whatever the width or
  // sign of long.
  return fmt::format("{} (0x{:08X})", pcsc_stringify_error(rv), static_cast<std::uint32_t>(rv));
}

std::optional<std::string> PcscEnv::unavailableReason() {
  // Static, so the probe runs once per process and later tests reuse its result.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    auto probe = Process::start("unshare", {"--mount", "--net", "true"});
    if (!probe) return "cannot run unshare: " + probe.error().message();
    auto code = (*probe)->wait(seconds(10));
    if (code == 0) return std::nullopt;
    return "a private pcscd needs mount and network namespaces, and unshare --mount --net failed here (run as "
           "root or with CAP_SYS_ADMIN): " +
           std::string(trimSpace((*probe)->stderrText()));
  }();
  return reason;
}

Result<std::unique_ptr<PcscEnv>> PcscEnv::start() {
  // Owned from the beginning, so each failed return below runs the destructor, which cleans up
  // whatever exists by then.
  std::unique_ptr<PcscEnv> env(new PcscEnv());
  env->dir_ = processDir();
  std::error_code ec;
  std::filesystem::remove_all(env->dir_, ec);  // left by an earlier PcscEnv of this process
  if (auto st = makeDirs(env->dir_, 0700); !st) return fail(st.error());
  env->socketPath_ = joinPath(env->dir_, "run/pcscd.comm");
  env->env_["PCSCLITE_CSOCK_NAME"] = env->socketPath_;
  // Before this process's first PC/SC call: libpcsclite reads it once.
  ::setenv("PCSCLITE_CSOCK_NAME", env->socketPath_.c_str(), 1);

  std::string log = joinPath(env->dir_, "pcscd.log");
  auto pcscd = Process::start(ORVA_PCSCD_PRIVATE_PATH, {env->dir_}, {.stdoutPath = log, .stderrPath = log});
  if (!pcscd) return fail(pcscd.error());
  env->pcscd_ = std::move(*pcscd);
  if (auto st = env->waitUntilReady(); !st) return fail(st.error());
  return env;
}

// Polls every 10 ms until kReaders readers are listed, keeping the latest obstacle in lastError
// for the timeout message. The env file is read only after that.
Status PcscEnv::waitUntilReady() {
  std::string lastError = "no answer yet";
  bool ready = waitUntil(
      [&] {
        // A dead daemon will never become ready, so true ends the polling early. The check after
        // the loop tells this case from success.
        if (!pcscd_->running()) return true;
        // The context is established once and kept for later polls, for cardPresent() and for the
        // destructor.
        if (context_ == 0) {
          SCARDCONTEXT ctx;
          LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
          if (rv != SCARD_S_SUCCESS) {
            lastError = pcscErrorText(rv);
            return false;
          }
          context_ = ctx;
        }
        auto readers = listReaders(context_);
        if (!readers) {
          lastError = readers.error().message();
          return false;
        }
        if (readers->size() < static_cast<size_t>(kReaders)) {
          lastError = fmt::format("{} readers listed", readers->size());
          return false;
        }
        return true;
      },
      kStartTimeout, milliseconds(10));
  if (!pcscd_->running()) {
    return fail(errorf("pcscd-private ended with code {}: {}", pcscd_->wait(milliseconds(0)).value_or(-1),
                       tail(pcscd_->stdoutText())));
  }
  if (!ready) return fail(errorf("pcscd did not list its readers within {} s: {}", kStartTimeout.count() / 1000, lastError));
  auto files = readFile(joinPath(dir_, "env"));
  if (!files) return fail(files.error());
  files_ = parseEnvFile(*files);
  return {};
}

PcscEnv::~PcscEnv() {
  // Order matters: cards go while their daemon still runs, the context is released while pcscd can
  // still answer, and the directory with the socket and logs goes last.
  for (auto& card : cards_) card.reset();
  if (context_ != 0) SCardReleaseContext(context_);
  pcscd_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PcscEnv::readerName(int index) const {
  auto it = files_.find("READER_" + std::to_string(index));
  return it == files_.end() ? std::string() : it->second;
}

// Null for an index out of range as well as for an empty reader.
Process* PcscEnv::card(int readerIndex) {
  if (readerIndex < 0 || readerIndex >= kReaders) return nullptr;
  return cards_[readerIndex].get();
}

Result<bool> PcscEnv::cardPresent(int readerIndex) {
  std::string name = readerName(readerIndex);
  SCARD_READERSTATE state{};
  state.szReader = name.c_str();
  // UNAWARE with a timeout of 0 makes the call return the current state at once instead of waiting
  // for a change. szReader points into name, which must therefore outlive the call.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  LONG rv = SCardGetStatusChange(context_, 0, &state, 1);
  if (rv != SCARD_S_SUCCESS) return fail("SCardGetStatusChange: " + pcscErrorText(rv));
  return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

Result<Process*> PcscEnv::insertCard(int readerIndex, const std::vector<std::string>& extraArgs) {
  if (readerIndex < 0 || readerIndex >= kReaders) return fail(errorf("no reader {}", readerIndex));
  if (cards_[readerIndex]) return fail(errorf("reader {} already holds a card", readerIndex));
  std::string port = files_["VCARD_PORT_" + std::to_string(readerIndex)];
  // The card ports exist only in pcscd's own network namespace.
  std::vector<std::string> args = {"--net=" + files_["PCSCD_NETNS"], "--", ORVA_VCARD_PATH, "--port", port};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::string log = joinPath(dir_, "card" + std::to_string(readerIndex) + ".log");
  auto card = Process::start("nsenter", args, {.stdoutPath = log, .stderrPath = log});
  if (!card) return fail(card.error());
  // The local result owns the process until the reader reports the card, so a failed insertion
  // leaves the slot empty and can be tried again. The returned pointer is valid until removeCard()
  // or the end of the PcscEnv.
  Process* p = card->get();
  std::string lastError;
  bool present = waitUntil(
      [&] {
        // As in waitUntilReady(), true here only stops the polling; the check below reports the
        // exit code.
        if (!p->running()) return true;
        auto r = cardPresent(readerIndex);
        if (!r) lastError = r.error().message();
        return r && *r;
      },
      kCardTimeout);
  if (!p->running()) {
    return fail(errorf("orva-vcard ended with code {}: {}", p->wait(milliseconds(0)).value_or(-1),
                       tail(p->stdoutText())));
  }
  if (!present) {
    return fail(errorf("reader {} did not report the card within {} s {}", readerIndex, kCardTimeout.count() / 1000,
                       lastError));
  }
  cards_[readerIndex] = std::move(*card);
  return p;
}

Status PcscEnv::removeCard(int readerIndex) {
  if (readerIndex < 0 || readerIndex >= kReaders || !cards_[readerIndex]) {
    return fail(errorf("reader {} holds no card", readerIndex));
  }
  cards_[readerIndex]->stop();
  // The slot is emptied before the wait, so card() returns null even if the reader still reports a
  // card at the timeout.
  cards_[readerIndex].reset();
  std::string lastError;
  bool gone = waitUntil(
      [&] {
        auto r = cardPresent(readerIndex);
        if (!r) lastError = r.error().message();
        // A failed query proves nothing about the card, so polling goes on.
        return r && !*r;
      },
      kCardTimeout);
  if (!gone) return fail(errorf("reader {} still reports a card {}", readerIndex, lastError));
  return {};
}

void PcscTest::SetUp() {
  // Lacking namespaces skips the test, while a pcscd that does not start where they work fails it.
  if (auto why = PcscEnv::unavailableReason()) GTEST_SKIP() << *why;
  auto env = PcscEnv::start();
  ASSERT_TRUE(env) << env.error().message();
  env_ = std::move(*env);
}

void PcscTest::TearDown() { env_.reset(); }

Result<std::unique_ptr<CardConnection>> CardConnection::connect(const std::string& readerName) {
  std::unique_ptr<CardConnection> c(new CardConnection());
  SCARDCONTEXT ctx;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) return fail("SCardEstablishContext: " + pcscErrorText(rv));
  // Stored at once, like card_ below, so that the destructor releases them on any later error
  // return.
  c->context_ = ctx;
  SCARDHANDLE card;
  DWORD protocol;
  rv = SCardConnect(ctx, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                    &protocol);
  if (rv != SCARD_S_SUCCESS) return fail("SCardConnect: " + pcscErrorText(rv));
  c->card_ = card;
  c->protocol_ = protocol;
  // vpcd does not answer the ATR attribute (SCARD_E_UNSUPPORTED_FEATURE); the card status has it.
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr;
  rv = SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLen);
  if (rv != SCARD_S_SUCCESS) {
    char name[256];
    DWORD nameLen = sizeof name, state, proto;
    // The failed call may have changed atrLen, so it is set back to the full buffer size.
    atrLen = sizeof atr;
    rv = SCardStatus(card, name, &nameLen, &state, &proto, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return fail("SCardStatus: " + pcscErrorText(rv));
  }
  c->atr_.assign(reinterpret_cast<const char*>(atr), atrLen);
  return c;
}

CardConnection::~CardConnection() {
  // LEAVE_CARD neither resets nor powers down the card. The handle belongs to the context, so it
  // is closed first.
  if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
  if (context_ != 0) SCardReleaseContext(context_);
}

Result<std::string> CardConnection::transmit(const std::string& command) {
  // The header must match the protocol that SCardConnect settled on.
  const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  unsigned char buf[MAX_BUFFER_SIZE_EXTENDED];
  DWORD len = sizeof buf;
  LONG rv = SCardTransmit(card_, pci, reinterpret_cast<const unsigned char*>(command.data()),
                          static_cast<DWORD>(command.size()), nullptr, buf, &len);
  if (rv != SCARD_S_SUCCESS) return fail("SCardTransmit: " + pcscErrorText(rv));
  // The answer is raw bytes ending in the card's two status bytes. A refusal by the card is still
  // a successful call: 6A 82 comes back as a two-byte string, not as an error.
  return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace orva::test
