/*
 * Implements the accepting side of a DICOM association, together with the data-set coding and key
 * matching its messages need. Bytes enter through a PDUPort, which hides whether they come from a
 * socket or from memory. acceptAssociation has to run first, because it fills in the port, the
 * agreed contexts and the peer's size limit that the later DcmAssoc calls use. receive then joins
 * fragments into a command and its data set, while queue cuts outgoing messages into PDUs that
 * gather in unsent until flush writes them. parseElems and encodeElems translate between bytes and
 * element lists, and the matching functions compare query keys with stored values.
 */
#include "bridge/worklist/dicom.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace orva::bridge::dicom {

namespace {

// ---- Byte helpers: PDU headers are big-endian, data sets little-endian ----

uint8_t byteAt(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// None of these readers checks bounds; the caller must know that i plus the width lies inside b.
uint16_t be16(std::string_view b, size_t i) {
  return static_cast<uint16_t>(byteAt(b, i) << 8 | byteAt(b, i + 1));
}
uint32_t be32(std::string_view b, size_t i) {
  // Each byte is widened before the shift, since a byte promoted to int and moved up by 24 could
  // reach the sign bit.
  return static_cast<uint32_t>(byteAt(b, i)) << 24 | static_cast<uint32_t>(byteAt(b, i + 1)) << 16 |
         static_cast<uint32_t>(byteAt(b, i + 2)) << 8 | static_cast<uint32_t>(byteAt(b, i + 3));
}
uint16_t le16(std::string_view b, size_t i) {
  return static_cast<uint16_t>(byteAt(b, i) | byteAt(b, i + 1) << 8);
}
uint32_t le32(std::string_view b, size_t i) {
  return static_cast<uint32_t>(byteAt(b, i)) | static_cast<uint32_t>(byteAt(b, i + 1)) << 8 |
         static_cast<uint32_t>(byteAt(b, i + 2)) << 16 | static_cast<uint32_t>(byteAt(b, i + 3)) << 24;
}

// Only the low 16 bits of v are written; putBE32 relies on this when it passes the two halves.
void putBE16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void putBE32(std::string& out, uint32_t v) {
  putBE16(out, v >> 16);
  putBE16(out, v & 0xFFFF);
}
void putLE16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
void putLE32(std::string& out, uint32_t v) {
  putLE16(out, v & 0xFFFF);
  putLE16(out, v >> 16);
}
// A tag holds the group in its high half and the element in its low half. The group goes first,
// each half little-endian, so 0x00100020 becomes 10 00 20 00; putLE32 would put the element first.
void putTag(std::string& out, DcmTag tag) {
  putLE16(out, tag >> 16);
  putLE16(out, tag & 0xFFFF);
}

// DICOM pads values to even length with a trailing space or NUL. Leading spaces are kept.
std::string_view trimSpaceNul(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// ---- PDU framing ----

constexpr size_t kPDUHeader = 6;
constexpr size_t kReadChunk = 64 * 1024;  // first step of a PDU body's buffer

// The body length from a PDU header, refused above the limit before any body byte is read.
orva::Result<size_t> bodyLength(std::string_view header) {
  // The header must hold all six bytes: type, a reserved byte, then the length at offsets 2 to 5.
  uint32_t n = be32(header, 2);
  if (n > kMaxPDUBody) return fail("dicom: PDU too large");
  return n;
}

// bodySize leaves out the six header bytes, as the length field counts only what follows it.
void putPDUHeader(std::string& out, uint8_t type, size_t bodySize) {
  out.push_back(static_cast<char>(type));
  out.push_back('\0');
  putBE32(out, static_cast<uint32_t>(bodySize));
}

std::string framePDU(uint8_t type, std::string_view body) {
  std::string out;
  out.reserve(kPDUHeader + body.size());
  appendPDU(out, type, body);
  return out;
}

// ---- Association items ----

// One item of an association PDU or one sub-item of an item: type, reserved, 16-bit length, value.
struct Item {
  uint8_t type;
  // A view into the PDU body being parsed, so an Item must not outlive that body.
  std::string_view value;
};

void putItem(std::string& out, uint8_t type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  out.push_back('\0');
  putBE16(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// Sub-items up to the first one that would run past the end (the rest is ignored).
std::vector<Item> subItems(std::string_view b) {
  std::vector<Item> out;
  // The subtraction cannot wrap: p advances only by 4 + n, after n was found to fit in what
  // remains.
  for (size_t p = 0; b.size() - p >= 4;) {
    size_t n = be16(b, p + 2);
    if (n > b.size() - p - 4) break;
    out.push_back({byteAt(b, p), b.substr(p + 4, n)});
    p += 4 + n;
  }
  return out;
}

// The title field has a fixed width of 16 bytes, so longer titles are cut and shorter ones filled
// with spaces.
std::string padAE(std::string_view title) {
  std::string out(title.substr(0, 16));
  out.resize(16, ' ');
  return out;
}

// These values go onto the wire as the result byte of the context answer.
enum : uint8_t { kResultAcceptance = 0, kResultAbstractNotSupported = 3, kResultTransferNotSupported = 4 };

// Our answer item for one proposed presentation context; stores it in contexts when accepted.
std::string answerContext(std::string_view content, std::map<uint8_t, DcmContext>& contexts) {
  // The caller guarantees at least four bytes: the context id and three more, with the sub-items
  // starting at offset 4.
  uint8_t id = byteAt(content, 0);
  std::string abstract;
  std::vector<std::string> proposed;
  for (const Item& sub : subItems(content.substr(4))) {
    if (sub.type == 0x30) abstract = trimSpaceNul(sub.value);
    if (sub.type == 0x40) proposed.emplace_back(trimSpaceNul(sub.value));
  }
  // The result starts as the harshest refusal and improves step by step: an unknown abstract
  // syntax stays at 3, a known one without a usable transfer syntax ends at 4, a match gives 0.
  // chosen keeps a valid UID even on refusal, because the reply carries a transfer syntax sub-item
  // in either case.
  uint8_t result = kResultAbstractNotSupported;
  std::string_view chosen = kImplicitVRLittleEndian;
  if (abstract == kModalityWorklistFindUID || abstract == kVerificationUID) {
    result = kResultTransferNotSupported;
    // Our order decides, not the peer's: when both syntaxes are proposed, implicit VR wins.
    for (std::string_view ts : {kImplicitVRLittleEndian, kExplicitVRLittleEndian}) {
      if (std::find(proposed.begin(), proposed.end(), ts) != proposed.end()) {
        result = kResultAcceptance;
        chosen = ts;
        break;
      }
    }
  }
  if (result == kResultAcceptance) {
    contexts[id] = DcmContext{abstract, chosen == kExplicitVRLittleEndian};
  } else {
    contexts.erase(id);  // a repeated id must not keep an earlier acceptance
  }
  // Built from single characters because the reply contains NUL bytes, at which a plain string
  // literal would end.
  std::string reply{static_cast<char>(id), '\0', static_cast<char>(result), '\0'};
  putItem(reply, 0x40, chosen);
  std::string item;
  putItem(item, 0x21, reply);
  return item;
}

// ---- Data-set details ----

bool isLongVR(std::string_view vr) {
  // In explicit VR these have two reserved bytes and a 32-bit length after the VR, so their header
  // takes 12 bytes instead of 8. Missing one here would make parseElems read the length from the
  // wrong place.
  static constexpr std::array<std::string_view, 13> kLong = {"OB", "OW", "OF", "SQ", "UT", "UN", "OD",
                                                             "OL", "UC", "UR", "OV", "SV", "UV"};
  return std::find(kLong.begin(), kLong.end(), vr) != kLong.end();
}

// Only these get the long header when we write; every other VR is written with a 16-bit length.
bool writesLongHeader(std::string_view vr) {
  return vr == "SQ" || vr == "UN" || vr == "OB" || vr == "OW" || vr == "UT";
}

}  // namespace

// ---- VR table ----

std::string_view vrOf(DcmTag tag) {
  // Both directions depend on this table: encodeElems takes the VR from here rather than from the
  // element, and parseElems uses it where the stream carries no VR. A tag listed as SQ is read and
  // written as nested items, and an unlisted tag becomes UN.
  switch (tag) {
    case 0x00080005: return "CS";
    case 0x00080050: return "SH";
    case 0x00080060: return "CS";
    case 0x00080090: return "PN";
    case 0x00100010: return "PN";
    case 0x00100020: return "LO";
    case 0x00100030: return "DA";
    case 0x00100040: return "CS";
    case 0x0020000D: return "UI";
    case 0x00321060: return "LO";
    case 0x00400001: return "AE";
    case 0x00400002: return "DA";
    case 0x00400003: return "TM";
    case 0x00400006: return "PN";
    case 0x00400007: return "LO";
    case 0x00400009: return "SH";
    case 0x00400100: return "SQ";
    case 0x00401001: return "SH";
    default: return "UN";
  }
}

// ---- PDUs ----

orva::Result<PDU> readPDU(net::TcpConn& conn) {
  // One deadline covers header and body together, so bytes that trickle in do not extend it.
  conn.setReadDeadline(net::Clock::now() + kPDUTimeout);
  char header[kPDUHeader];
  if (auto st = conn.readFull(header, sizeof header); !st) return fail(st.error());
  auto n = bodyLength(std::string_view(header, sizeof header));
  if (!n) return fail(n.error());
  // The declared length is only a claim: the buffer grows with the bytes that arrive (one chunk,
  // then doubling), so a peer that announces 1 MiB and stalls costs one chunk.
  PDU pdu{static_cast<uint8_t>(header[0]), {}};
  size_t have = 0;
  while (have < *n) {
    // Grows only when the buffer is full and never beyond the declared length. A 200 KiB body gets
    // 64, then 128, then 200 KiB.
    if (have == pdu.body.size()) pdu.body.resize(std::min(*n, std::max(have + kReadChunk, 2 * have)));
    auto got = conn.read(pdu.body.data() + have, pdu.body.size() - have);
    if (!got) {
      // An end of stream inside the body gets its own text but keeps the eof kind, so callers
      // testing the kind see both cases alike.
      if (have > 0 && got.error().is(ErrorKind::eof)) return fail("unexpected EOF", ErrorKind::eof);
      return fail(got.error());
    }
    have += *got;
  }
  return pdu;
}

Status writePDU(net::TcpConn& conn, uint8_t type, std::string_view body) {
  conn.setWriteDeadline(net::Clock::now() + kPDUTimeout);
  return conn.writeAll(framePDU(type, body));
}

// Appends after whatever out already holds, so several PDUs can be collected for one write.
void appendPDU(std::string& out, uint8_t type, std::string_view body) {
  putPDUHeader(out, type, body.size());
  out.append(body);
}

// Framing lives in the base class; a port only has to supply readPDU and write.
Status PDUPort::writePDU(uint8_t type, std::string_view body) { return write(framePDU(type, body)); }

// The qualifier is needed because the member's own name hides the free function.
orva::Result<PDU> ConnPort::readPDU() { return dicom::readPDU(conn_); }

Status ConnPort::write(std::string_view pdus) {
  conn_.setWriteDeadline(net::Clock::now() + kPDUTimeout);
  return conn_.writeAll(pdus);
}

orva::Result<PDU> MemoryPort::readPDU() {
  // pos_ moves only once a whole PDU is present, so a failed read leaves the position where it
  // was.
  std::string_view rest = std::string_view(in_).substr(pos_);
  if (rest.size() < kPDUHeader) return fail("EOF", ErrorKind::eof);
  auto n = bodyLength(rest);
  if (!n) return fail(n.error());
  if (rest.size() - kPDUHeader < *n) return fail("unexpected EOF", ErrorKind::eof);
  pos_ += kPDUHeader + *n;
  return PDU{byteAt(rest, 0), std::string(rest.substr(kPDUHeader, *n))};
}

Status MemoryPort::write(std::string_view pdus) {
  out_ += pdus;
  return {};
}

// ---- Association ----

orva::Result<DcmAssoc> acceptAssociation(net::TcpConn& conn, std::string_view aeTitle, const AdmitFn& admit) {
  auto assoc = acceptAssociation(std::make_shared<ConnPort>(conn), aeTitle, admit);
  // The association keeps a plain pointer, so the connection must outlive it.
  if (assoc) assoc->conn = &conn;
  return assoc;
}

orva::Result<DcmAssoc> acceptAssociation(std::shared_ptr<PDUPort> port, std::string_view /*aeTitle*/,
                                         const AdmitFn& admit) {
  // Our configured title is deliberately not compared with the called one: modalities are often
  // set up with a slightly different title, and refusing them would only hide the worklist.
  auto pdu = port->readPDU();
  if (!pdu) return fail(pdu.error());
  // The fixed part is 68 bytes: 2 for the version, 2 reserved, two titles of 16 and 32 reserved.
  // The items start right after it, and the title offsets below rely on this check.
  if (pdu->type != kAssociateRQ || pdu->body.size() < 68) return fail("dicom: expected A-ASSOCIATE-RQ");
  std::string_view body = pdu->body;

  DcmAssoc assoc;
  assoc.called = trimSpace(body.substr(4, 16));
  assoc.calling = trimSpace(body.substr(20, 16));
  std::string replies;
  for (size_t p = 68; p < body.size();) {
    // The remaining size is tested first so that be16 stays in bounds. Unlike subItems, which
    // ignores a broken tail, a truncated item here fails the whole request.
    if (body.size() - p < 4 || be16(body, p + 2) > body.size() - p - 4) {
      return fail("dicom: truncated association item");
    }
    uint8_t type = byteAt(body, p);
    std::string_view content = body.substr(p + 4, be16(body, p + 2));
    p += 4 + content.size();
    // answerContext reads the id and skips to offset 4, so shorter contents are passed over
    // without an answer. Item types not handled here are skipped as well.
    if (type == 0x20 && content.size() > 3) {
      replies += answerContext(content, assoc.contexts);
    } else if (type == 0x50) {
      for (const Item& sub : subItems(content)) {
        if (sub.type != 0x51 || sub.value.size() != 4) continue;
        // Smaller values (0 means "no limit") are ignored: we never send PDUs near them anyway.
        if (uint32_t max = be32(sub.value, 0); max >= 1024) assoc.peerMax = max;
      }
    }
  }

  // Asked only after the request has parsed, so a malformed one fails without calling admit. An
  // empty function admits everyone.
  if (admit && !admit()) {
    const std::string rj{'\0', static_cast<char>(kRejectTransient), static_cast<char>(kRejectSourcePresentation),
                         static_cast<char>(kRejectLocalLimit)};
    if (auto st = port->writePDU(kAssociateRJ, rj); !st) return fail(st.error());
    // The rejection was sent successfully, yet the caller still gets an error, as there is no
    // association to serve.
    return fail("dicom: too many associations");
  }

  // The acceptance repeats the 68-byte fixed layout of the request, echoing both titles, followed
  // by the application context, the context answers in proposal order and the user information.
  std::string ac;
  putBE16(ac, 0x0001);
  putBE16(ac, 0);
  ac += padAE(assoc.called);
  ac += padAE(assoc.calling);
  ac.append(32, '\0');
  putItem(ac, 0x10, kApplicationContextUID);
  ac += replies;
  std::string user;
  std::string max;
  putBE32(max, kOurMaxPDU);
  putItem(user, 0x51, max);
  putItem(user, 0x52, kImplementationClassUID);
  putItem(user, 0x55, kImplementationVersionName);
  putItem(ac, 0x50, user);
  if (auto st = port->writePDU(kAssociateAC, ac); !st) return fail(st.error());
  // Moved only now, because the writes above still go through port.
  assoc.port = std::move(port);
  return assoc;
}

Status DcmAssoc::send(uint8_t ctxID, bool command, std::string_view bytes) {
  // PDUs queued earlier leave first, so the order on the wire is the order of the calls.
  if (auto st = queue(ctxID, command, bytes); !st) return st;
  return flush();
}

Status DcmAssoc::queue(uint8_t ctxID, bool command, std::string_view bytes) {
  // The 12 bytes are the PDU header (6), the PDV length (4), the context id and the control byte.
  // A peerMax of 16384 gives fragments of 16372 bytes; a limit of 524 or less falls back to 512.
  size_t fragment = peerMax > 512 + 12 ? peerMax - 12 : 512;
  size_t pos = 0;
  // The body runs at least once, so empty input still yields one fragment marked as last. With
  // fragments of 16372, 20000 bytes go out as 16372 and 3628.
  do {
    size_t n = std::min(fragment, bytes.size() - pos);
    bool last = pos + n == bytes.size();
    putPDUHeader(unsent, kPDataTF, 6 + n);
    // The PDV length counts the context id and control byte but not itself, hence n + 2 here and n
    // + 6 for the PDU body.
    putBE32(unsent, static_cast<uint32_t>(n + 2));
    unsent.push_back(static_cast<char>(ctxID));
    // Bit 0 marks a command fragment and bit 1 the last one; receive tests the same bits.
    unsent.push_back(static_cast<char>((command ? 0x01 : 0x00) | (last ? 0x02 : 0x00)));
    unsent.append(bytes.substr(pos, n));
    // Keeps unsent from growing with the message. Part of a message may therefore be on the wire
    // already when queue returns, while the rest waits for flush.
    if (unsent.size() >= kFlushAt) {
      if (auto st = flush(); !st) return st;
    }
    pos += n;
  } while (pos < bytes.size());
  return {};
}

Status DcmAssoc::flush() {
  if (unsent.empty()) return {};
  Status st = port->write(unsent);
  // Cleared even when the write failed, so a later flush does not send the same PDUs again.
  unsent.clear();
  return st;
}

orva::Result<DcmMessage> DcmAssoc::receive() {
  // Both buffers live outside the loop because one message may span several PDUs and one PDU may
  // carry several fragments.
  std::string command;
  std::string dataset;
  std::optional<DcmMessage> msg;
  for (;;) {
    auto pdu = port->readPDU();
    if (!pdu) return fail(pdu.error());
    switch (pdu->type) {
      // Leaves the switch only; the fragments are handled below it.
      case kPDataTF: break;
      case kReleaseRQ:
        // The peer is going either way; a failed answer changes nothing for us.
        (void)port->writePDU(kReleaseRP, std::string(4, '\0'));
        return fail("dicom: association released", ErrorKind::eof);
      case kAbort: return fail("dicom: association aborted", ErrorKind::eof);
      default: return fail(fmt::format("dicom: unexpected PDU type {:#x}", pdu->type));
    }
    std::string_view body = pdu->body;
    for (size_t p = 0; body.size() - p >= 6;) {
      uint32_t len = be32(body, p);
      // len covers the context id and control byte, so it is at least 2. A len of 10 means 8 data
      // bytes and moves p on by 14.
      if (len < 2 || len > body.size() - p - 4) return fail("dicom: bad PDV");
      uint8_t ctx = byteAt(body, p + 4);
      uint8_t control = byteAt(body, p + 5);
      std::string_view fragment = body.substr(p + 6, len - 2);
      p += 4 + len;
      bool last = (control & 0x02) != 0;
      if (control & 0x01) {
        // Command sets are a few hundred bytes; the cap keeps memory bounded like the data set's.
        if (command.size() + fragment.size() > kMaxDataset) return fail("dicom: command set too large");
        command.append(fragment);
        if (!last) continue;
        // Command sets are in implicit VR whatever transfer syntax the context agreed on.
        auto parsed = parseElems(command, false, 0);
        if (!parsed) return fail(parsed.error());
        msg = DcmMessage{ctx, std::move(parsed->elems), std::move(command), {}};
        // A moved-from string has unspecified contents, so it is emptied before the next command
        // is collected.
        command.clear();
        // An absent element gives nullopt, which differs from kNoDataSet, so the loop then waits
        // for a data set.
        if (elemUint16(msg->command, kTagCommandDataSetType) == kNoDataSet) return std::move(*msg);
      } else {
        if (dataset.size() + fragment.size() > kMaxDataset) return fail("dicom: dataset too large");
        dataset.append(fragment);
        if (!last) continue;
        if (msg) {
          msg->dataset = std::move(dataset);
          return std::move(*msg);
        }
        dataset.clear();  // a data set before any command belongs to no message
      }
    }
  }
}

// ---- Data sets ----

std::string encodeElems(const std::vector<DcmElem>& elems, bool explicitVR) {
  // DICOM requires ascending tags. Sorting pointers leaves the caller's list untouched and avoids
  // copying nested items; equal tags keep their order.
  std::vector<const DcmElem*> sorted;
  sorted.reserve(elems.size());
  for (const DcmElem& e : elems) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const DcmElem* a, const DcmElem* b) { return a->tag < b->tag; });

  std::string out;
  for (const DcmElem* e : sorted) {
    std::string_view vr = vrOf(e->tag);
    std::string value;
    if (vr == "SQ") {
      // Items are written with their exact length, so no delimitation items are needed. An empty
      // list gives a sequence of length 0.
      for (const auto& item : e->items) {
        std::string encoded = encodeElems(item, explicitVR);
        putTag(value, kTagItem);
        putLE32(value, static_cast<uint32_t>(encoded.size()));
        value += encoded;
      }
    } else {
      value = e->value;
      // Values must have even length: UIDs are filled with NUL, everything else with a space.
      if (value.size() % 2 != 0) value.push_back(vr == "UI" ? '\0' : ' ');
    }
    putTag(out, e->tag);
    if (!explicitVR) {
      putLE32(out, static_cast<uint32_t>(value.size()));
    } else {
      out += vr;
      if (writesLongHeader(vr)) {
        putLE16(out, 0);
        putLE32(out, static_cast<uint32_t>(value.size()));
      } else {
        // A 16-bit length cannot say more; cutting keeps the stream readable for the peer.
        if (value.size() > 0xFFFE) value.resize(0xFFFE);
        // The limit above is 0xFFFE rather than 0xFFFF because the length must stay even.
        putLE16(out, static_cast<uint32_t>(value.size()));
      }
    }
    out += value;
  }
  return out;
}

orva::Result<ParsedElems> parseElems(std::string_view bytes, bool explicitVR, int depth) {
  ParsedElems out;
  size_t pos = 0;
  // Fewer than 8 bytes cannot hold an element header; such a tail is ignored.
  while (bytes.size() - pos >= 8) {
    DcmTag tag = static_cast<DcmTag>(le16(bytes, pos)) << 16 | le16(bytes, pos + 2);
    // A delimiter closes this level. consumed includes its 8 bytes of tag and length, which lets
    // the caller continue behind an item of undefined length.
    if (tag == kTagItemDelimitation || tag == kTagSequenceDelimitation) {
      out.consumed = pos + 8;
      return out;
    }
    DcmElem e;
    e.tag = tag;
    uint32_t len = 0;
    bool sequence = false;
    // Tags of group FFFE carry no VR even in an explicit stream, so they take the implicit branch.
    if (explicitVR && (tag >> 16) != 0xFFFE) {
      e.vr = bytes.substr(pos + 4, 2);
      if (isLongVR(e.vr)) {
        // The loop condition vouches for 8 bytes only, while the long header needs 12.
        if (bytes.size() - pos < 12) return fail("dicom: truncated element");
        len = le32(bytes, pos + 8);
        pos += 12;
      } else {
        len = le16(bytes, pos + 6);
        pos += 8;
      }
      sequence = e.vr == "SQ";
    } else {
      e.vr = vrOf(tag);
      len = le32(bytes, pos + 4);
      pos += 8;
      // Without a VR in the stream, an undefined length is taken as the mark of a sequence, so an
      // unlisted tag can still be parsed as items.
      sequence = e.vr == "SQ" || len == kUndefinedLength;
    }

    if (!sequence) {
      if (len == kUndefinedLength || len > bytes.size() - pos) return fail("dicom: truncated value");
      e.value = bytes.substr(pos, len);
      pos += len;
      out.elems.push_back(std::move(e));
      continue;
    }

    // Limits the recursion: starting from depth 0, sequences at depths 0 to 4 are read and a sixth
    // level fails.
    if (depth > 4) return fail("dicom: sequence nested too deep");
    e.vr = "SQ";
    // For an undefined length the end is only an outer bound; the sequence delimitation item ends
    // the loop earlier.
    size_t end = bytes.size();
    if (len != kUndefinedLength) {
      if (len > bytes.size() - pos) return fail("dicom: truncated sequence");
      end = pos + len;
    }
    size_t p = pos;
    // A sequence of length 16 holding one item of length 8: the item header moves p to pos + 8,
    // the item to pos + 16, which is end.
    while (end - p >= 8) {
      DcmTag itemTag = static_cast<DcmTag>(le16(bytes, p)) << 16 | le16(bytes, p + 2);
      uint32_t itemLen = le32(bytes, p + 4);
      p += 8;
      if (itemTag == kTagSequenceDelimitation) break;
      if (itemTag != kTagItem) return fail("dicom: bad sequence item");
      // An item of undefined length is given everything up to end, and the nested call finds where
      // it stops.
      std::string_view itemBytes = bytes.substr(p, end - p);
      if (itemLen != kUndefinedLength) {
        if (itemLen > end - p) return fail("dicom: truncated item");
        itemBytes = itemBytes.substr(0, itemLen);
      }
      auto item = parseElems(itemBytes, explicitVR, depth + 1);
      if (!item) return fail(item.error());
      // A defined-length item is skipped whole; an undefined one ends after its delimitation item.
      p += itemLen != kUndefinedLength ? itemLen : item->consumed;
      e.items.push_back(std::move(item->elems));
    }
    // A defined length is trusted over the items, so leftover bytes too short for an item header
    // are skipped; otherwise p already stands behind the delimiter.
    pos = len != kUndefinedLength ? end : p;
    out.elems.push_back(std::move(e));
  }
  out.consumed = pos;
  return out;
}

// Searches this level only, not inside sequences, and the first match wins. A missing element and
// an empty one both give an empty string.
std::string elemString(const std::vector<DcmElem>& elems, DcmTag tag) {
  for (const DcmElem& e : elems) {
    if (e.tag == tag) return std::string(trimSpaceNul(e.value));
  }
  return "";
}

std::optional<uint16_t> elemUint16(const std::vector<DcmElem>& elems, DcmTag tag) {
  for (const DcmElem& e : elems) {
    if (e.tag != tag) continue;
    // The first element with the tag decides; a value too short for two bytes counts as absent.
    if (e.value.size() < 2) return std::nullopt;
    return le16(e.value, 0);
  }
  return std::nullopt;
}

std::string buildCommand(std::string_view sopClassUID, uint16_t commandField, uint16_t respondingTo,
                         uint16_t dataSetType, uint16_t status) {
  auto u16 = [](uint16_t v) {
    std::string s;
    putLE16(s, v);
    return s;
  };
  std::string uid(sopClassUID);
  // vrOf has no entry for command tags, so encodeElems would pad an odd UID with a space where a
  // UID needs NUL.
  if (uid.size() % 2 != 0) uid.push_back('\0');
  std::string elems = encodeElems(
      {
          {kTagAffectedSOPClassUID, "UI", uid, {}},
          {kTagCommandField, "US", u16(commandField), {}},
          {kTagMessageIDBeingRespondedTo, "US", u16(respondingTo), {}},
          {kTagCommandDataSetType, "US", u16(dataSetType), {}},
          {kTagStatus, "US", u16(status), {}},
      },
      false);
  // The group length counts the bytes after its own element, so the rest is encoded first. A UID
  // of 18 bytes gives 26 + 4 × 10 = 66.
  std::string out;
  putTag(out, kTagCommandGroupLength);
  putLE32(out, 4);
  putLE32(out, static_cast<uint32_t>(elems.size()));
  return out + elems;
}

// ---- Matching ----

namespace {

// Lower-cased characters; an invalid byte becomes a value outside Unicode so it only matches itself.
std::u32string lowerChars(std::string_view s) {
  // Works on characters rather than bytes, so that "?" stands for one whole character even when
  // UTF-8 needs several bytes for it.
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    auto c = decodeUTF8(s, i, &w);
    out.push_back(c ? toLowerRune(*c) : 0x110000 + byteAt(s, i));
    i += w;
  }
  return out;
}

}  // namespace

bool dcmWildcard(std::string_view pattern, std::string_view value) {
  if (pattern.empty() || pattern == "*") return true;
  std::u32string p = lowerChars(pattern);
  std::u32string v = lowerChars(value);
  // Greedy matching that returns to the last "*" on a mismatch: O(|p|·|v|) at worst.
  size_t pi = 0, vi = 0;
  // star is the position of the last "*" seen, and starV is where the text it currently absorbs
  // ends.
  size_t star = std::u32string::npos, starV = 0;
  while (vi < v.size()) {
    // Tested before the literal comparison, or a "*" in the value would use up the wildcard as an
    // ordinary character.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      starV = vi;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == v[vi])) {
      ++pi;
      ++vi;
    } else if (star != std::u32string::npos) {
      // Lets the last "*" absorb one more character and retries behind it. For "a*c" against
      // "abcc" it takes "b", matches the first "c", finds the pattern used up too early, then
      // takes "bc" and matches the final "c".
      pi = star + 1;
      vi = ++starV;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The value is used up here, so the match holds only if nothing but "*" was left in the pattern.
  return pi == p.size();
}

bool dcmDateMatch(std::string_view query, std::string_view date) {
  std::string_view q = trimSpace(query);
  if (q.empty() || q == "*") return true;
  size_t dash = q.find('-');
  // Without a dash the query is a single date and must match exactly.
  if (dash == std::string_view::npos) return date == q;
  std::string_view lower = q.substr(0, dash);
  std::string_view upper = q.substr(dash + 1);
  // Bounds are inclusive and compared as text, which follows calendar order for dates of the form
  // YYYYMMDD. An empty side is open, so "-" alone matches every date.
  if (!lower.empty() && date < lower) return false;
  if (!upper.empty() && date > upper) return false;
  return true;
}

}  // namespace orva::bridge::dicom
