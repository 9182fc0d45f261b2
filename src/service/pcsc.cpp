#include "service/pcsc.h"

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>

#include "base/windows/utf16.h"
#else
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/thread_annotations.h"

namespace orva::service {
namespace {

// pcsc-lite mirrors winscard's API; the two differ in the width of DWORD, in the Windows functions
// that take text having an A (narrow) and a W form, and in where error texts come from. Reader
// names are narrow text on both.
#if defined(_WIN32)
constexpr auto scardConnect = SCardConnectA;
constexpr auto scardListReaders = SCardListReadersA;
constexpr auto scardStatus = SCardStatusA;
constexpr auto scardGetStatusChange = SCardGetStatusChangeA;
using ReaderState = SCARD_READERSTATEA;
constexpr DWORD kMaxReaderName = 256;
constexpr DWORD kMaxAtr = 36;  // SCARD_ATR_LENGTH is 33; pcsc-lite allows 36

// The system's words for a smart-card code, e.g. "The smart card resource manager is not running.",
// as pcsc-lite gives its own; the code itself where the system has none (Wine).
std::string pcscText(LONG rv) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(rv), 0,
                           buf, static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  if (n == 0) return fmt::format("smart-card error 0x{:08X}", static_cast<unsigned long>(rv));
  return wideToUtf8(std::wstring_view(buf, n));
}

// Codes with which establishing a context says the smart-card service is not there. Windows stops
// that service when the last reader is unplugged, so this is how it reports "no reader"; Wine's
// stub of the smart-card API answers an internal error every time.
bool meansNoService(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_F_INTERNAL_ERROR;
}
#else
constexpr auto scardConnect = SCardConnect;
constexpr auto scardListReaders = SCardListReaders;
constexpr auto scardStatus = SCardStatus;
constexpr auto scardGetStatusChange = SCardGetStatusChange;
using ReaderState = SCARD_READERSTATE;
constexpr DWORD kMaxReaderName = MAX_READERNAME;
constexpr DWORD kMaxAtr = MAX_ATR_SIZE;

// pcsc-lite's own words for a return code, e.g. "No smart card inserted.".
std::string pcscText(LONG rv) { return pcsc_stringify_error(rv); }
#endif

Error pcscError(LONG rv) { return Error(pcscText(rv)); }

constexpr DWORD kMaxResponse = 65548;  // extended APDU: 65,536 data bytes plus headers and status

DWORD shareModeOf(ShareMode mode) {
  switch (mode) {
    case ShareMode::exclusive: return SCARD_SHARE_EXCLUSIVE;
    case ShareMode::direct: return SCARD_SHARE_DIRECT;
    case ShareMode::shared: break;
  }
  return SCARD_SHARE_SHARED;
}

DWORD protocolsOf(Protocol p) {
  DWORD out = 0;
  if (static_cast<unsigned>(p) & static_cast<unsigned>(Protocol::t0)) out |= SCARD_PROTOCOL_T0;
  if (static_cast<unsigned>(p) & static_cast<unsigned>(Protocol::t1)) out |= SCARD_PROTOCOL_T1;
  return out;
}

DWORD dispositionOf(Disposition d) {
  switch (d) {
    case Disposition::resetCard: return SCARD_RESET_CARD;
    case Disposition::unpowerCard: return SCARD_UNPOWER_CARD;
    case Disposition::ejectCard: return SCARD_EJECT_CARD;
    case Disposition::leaveCard: break;
  }
  return SCARD_LEAVE_CARD;
}

class RealCard : public PcscCard {
 public:
  RealCard(SCARDHANDLE handle, DWORD protocol) : handle_(handle), protocol_(protocol) {}
  ~RealCard() override {
    if (handle_ != 0) SCardDisconnect(handle_, SCARD_LEAVE_CARD);
  }

  orva::Status disconnect(Disposition disposition) override {
    if (handle_ == 0) return {};
    LONG rv = SCardDisconnect(handle_, dispositionOf(disposition));
    handle_ = 0;
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    return {};
  }

  Result<Bytes> getAttrib(std::uint32_t attribute) override {
    DWORD len = 0;
    LONG rv = SCardGetAttrib(handle_, attribute, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    Bytes out(len, '\0');
    rv = SCardGetAttrib(handle_, attribute, reinterpret_cast<BYTE*>(out.data()), &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    out.resize(len);
    return out;
  }

  Result<CardState> status() override {
    char reader[kMaxReaderName + 1] = {};
    DWORD readerLen = sizeof reader;
    DWORD state = 0, protocol = 0;
    BYTE atr[kMaxAtr];
    DWORD atrLen = sizeof atr;
    LONG rv = scardStatus(handle_, reader, &readerLen, &state, &protocol, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    CardState s;
    s.reader = reader;
    s.state = static_cast<std::uint32_t>(state);
    s.activeProtocol = protocol == SCARD_PROTOCOL_T1 ? Protocol::t1 : Protocol::t0;
    s.atr.assign(reinterpret_cast<const char*>(atr), atrLen);
    return s;
  }

  Result<Bytes> transmit(const Bytes& command) override {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    Bytes response(kMaxResponse, '\0');
    DWORD len = kMaxResponse;
    LONG rv = SCardTransmit(handle_, pci, reinterpret_cast<const BYTE*>(command.data()),
                            static_cast<DWORD>(command.size()), nullptr, reinterpret_cast<BYTE*>(response.data()), &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    response.resize(len);
    return response;
  }

 private:
  SCARDHANDLE handle_;
  DWORD protocol_;
};

class RealContext : public PcscContext {
 public:
  explicit RealContext(SCARDCONTEXT ctx) : ctx_(ctx) {}
  ~RealContext() override { (void)release(); }

  Result<std::unique_ptr<PcscCard>> connect(const std::string& reader, ShareMode mode, Protocol protocols) override {
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    LONG rv = scardConnect(ctx_, reader.c_str(), shareModeOf(mode), protocolsOf(protocols), &handle, &active);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    return std::make_unique<RealCard>(handle, active);
  }

  Result<std::vector<std::string>> listReaders() override {
    DWORD len = 0;
    LONG rv = scardListReaders(ctx_, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    std::string buf(len, '\0');
    rv = scardListReaders(ctx_, nullptr, buf.data(), &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    // A multi-string: names separated by NUL, ended by an empty name.
    std::vector<std::string> readers;
    for (size_t pos = 0; pos < len && buf[pos] != '\0';) {
      size_t end = buf.find('\0', pos);
      if (end == std::string::npos) end = len;
      readers.push_back(buf.substr(pos, end - pos));
      pos = end + 1;
    }
    return readers;
  }

  Result<bool> GetStatusChange(std::vector<ReaderWatch>& readers, std::chrono::milliseconds timeout) override {
    std::vector<ReaderState> states(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
      states[i] = ReaderState{};
      states[i].szReader = readers[i].reader.c_str();
      states[i].dwCurrentState = readers[i].currentState;
    }
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    LONG rv = scardGetStatusChange(ctx_, static_cast<DWORD>(ms), states.data(), static_cast<DWORD>(states.size()));
    if (rv == SCARD_E_TIMEOUT) return false;
    if (rv == SCARD_E_CANCELLED) return fail(pcscText(rv), ErrorKind::canceled);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    for (size_t i = 0; i < readers.size(); ++i) readers[i].eventState = static_cast<std::uint32_t>(states[i].dwEventState);
    return true;
  }

  orva::Status Cancel() override {
    LONG rv = SCardCancel(ctx_);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    return {};
  }

  orva::Status release() override {
    if (ctx_ == 0) return {};
    LONG rv = SCardReleaseContext(ctx_);
    ctx_ = 0;
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    return {};
  }

 private:
  SCARDCONTEXT ctx_;
};

#if defined(_WIN32)
// The context when the smart-card service is not there: no readers. A watch waits until the service
// has come up (a reader was plugged in) and then fails, so the watcher opens a real context.
class NoServiceContext : public PcscContext {
 public:
  Result<std::unique_ptr<PcscCard>> connect(const std::string&, ShareMode, Protocol) override {
    return fail(pcscError(SCARD_E_NO_SERVICE));
  }
  Result<std::vector<std::string>> listReaders() override { return std::vector<std::string>{}; }
  orva::Status release() override { return {}; }

  Result<bool> GetStatusChange(std::vector<ReaderWatch>& readers, std::chrono::milliseconds timeout) override {
    constexpr auto kRecheck = std::chrono::seconds(2);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        MutexLock lock(mu_);
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + kRecheck);
        changed_.wait_until(mu_, until, [&]() REQUIRES(mu_) { return canceled_; });
        if (canceled_) {
          canceled_ = false;
          return fail(pcscText(SCARD_E_CANCELLED), ErrorKind::canceled);
        }
      }
      if (serviceUp()) return fail("the smart-card service has started");
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    for (auto& r : readers) r.eventState = r.currentState;
    return false;
  }

  orva::Status Cancel() override {
    MutexLock lock(mu_);
    canceled_ = true;
    changed_.notify_all();
    return {};
  }

 private:
  static bool serviceUp() {
    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
    SCardReleaseContext(ctx);
    return true;
  }

  Mutex mu_;
  std::condition_variable_any changed_;
  bool canceled_ GUARDED_BY(mu_) = false;
};
#endif

// The factory newContext uses; replaced by tests.
struct FactorySlot {
  Mutex mu;
  ContextFactory fn GUARDED_BY(mu);  // empty: realContext
};
FactorySlot& factory() {
  static FactorySlot slot;
  return slot;
}

}  // namespace

Result<bool> PcscContext::GetStatusChange(std::vector<ReaderWatch>&, std::chrono::milliseconds) {
  return fail("this smart-card system cannot watch readers");
}

Result<std::unique_ptr<PcscContext>> realContext() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
#if defined(_WIN32)
  if (meansNoService(rv)) return std::make_unique<NoServiceContext>();
#endif
  if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
  return std::make_unique<RealContext>(ctx);
}

Result<std::unique_ptr<PcscContext>> newContext() {
  ContextFactory fn;
  {
    FactorySlot& slot = factory();
    MutexLock lock(slot.mu);
    fn = slot.fn;
  }
  return fn ? fn() : realContext();
}

ContextFactory setContextFactory(ContextFactory fn) {
  FactorySlot& slot = factory();
  MutexLock lock(slot.mu);
  return std::exchange(slot.fn, std::move(fn));
}

}  // namespace orva::service
