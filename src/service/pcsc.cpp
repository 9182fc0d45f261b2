#include "service/pcsc.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <utility>

#include "base/thread_annotations.h"

namespace orva::service {
namespace {

// pcsc-lite's own words for a return code, e.g. "No smart card inserted.".
Error pcscError(LONG rv) { return Error(pcsc_stringify_error(rv)); }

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
    char reader[MAX_READERNAME + 1] = {};
    DWORD readerLen = sizeof reader;
    DWORD state = 0, protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    LONG rv = SCardStatus(handle_, reader, &readerLen, &state, &protocol, atr, &atrLen);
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
    LONG rv = SCardConnect(ctx_, reader.c_str(), shareModeOf(mode), protocolsOf(protocols), &handle, &active);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    return std::make_unique<RealCard>(handle, active);
  }

  Result<std::vector<std::string>> listReaders() override {
    DWORD len = 0;
    LONG rv = SCardListReaders(ctx_, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return fail(pcscError(rv));
    std::string buf(len, '\0');
    rv = SCardListReaders(ctx_, nullptr, buf.data(), &len);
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
    std::vector<SCARD_READERSTATE> states(readers.size());
    for (size_t i = 0; i < readers.size(); ++i) {
      states[i] = SCARD_READERSTATE{};
      states[i].szReader = readers[i].reader.c_str();
      states[i].dwCurrentState = readers[i].currentState;
    }
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    LONG rv = SCardGetStatusChange(ctx_, static_cast<DWORD>(ms), states.data(), static_cast<DWORD>(states.size()));
    if (rv == SCARD_E_TIMEOUT) return false;
    if (rv == SCARD_E_CANCELLED) return fail(pcsc_stringify_error(rv), ErrorKind::canceled);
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
