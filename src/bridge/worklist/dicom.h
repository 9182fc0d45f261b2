// The DICOM upper layer and data-set codec the X-ray worklist runs on (namespace orva::bridge::dicom):
// PDU framing (PS3.8), accepting an association for Verification and Modality Worklist FIND in
// Implicit or Explicit VR Little Endian, DIMSE messages from and to P-DATA fragments, Little Endian
// data-set encoding and parsing (PS3.5), response command sets (PS3.7), and C-FIND key matching.
// Accepting side only; owns no connection (the caller closes it) and no worklist logic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tcp.h"

namespace orva::bridge::dicom {

// ---- UIDs and limits ----
inline constexpr std::string_view kVerificationUID = "1.2.840.10008.1.1";
inline constexpr std::string_view kModalityWorklistFindUID = "1.2.840.10008.5.1.4.31";
inline constexpr std::string_view kImplicitVRLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitVRLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kApplicationContextUID = "1.2.840.10008.3.1.1.1";
// Our own implementation class UID (a 2.25 UUID-derived UID, which needs no registration) and version name.
inline constexpr std::string_view kImplementationClassUID = "2.25.55287408710351679208051293594797696053";
inline constexpr std::string_view kImplementationVersionName = "DEVAZADIRI";

inline constexpr size_t kMaxPDUBody = 1024 * 1024;    // larger PDU bodies are refused unread
inline constexpr size_t kMaxDataset = 1024 * 1024;    // larger received data sets are refused
inline constexpr uint32_t kDefaultPeerMax = 16384;     // when the peer states no usable maximum
inline constexpr uint32_t kOurMaxPDU = 1024 * 1024;    // the maximum we announce
inline constexpr std::chrono::seconds kPDUTimeout{30}; // read and write deadline per PDU

// PDU types.
inline constexpr uint8_t kAssociateRQ = 0x01;
inline constexpr uint8_t kAssociateAC = 0x02;
inline constexpr uint8_t kAssociateRJ = 0x03;
inline constexpr uint8_t kPDataTF = 0x04;
inline constexpr uint8_t kReleaseRQ = 0x05;
inline constexpr uint8_t kReleaseRP = 0x06;
inline constexpr uint8_t kAbort = 0x07;

// A-ASSOCIATE-RJ result, source and reason when we are at our limit of associations.
inline constexpr uint8_t kRejectTransient = 2;
inline constexpr uint8_t kRejectSourcePresentation = 3;  // service provider, presentation related
inline constexpr uint8_t kRejectLocalLimit = 2;
// Command fields, data-set types and statuses the worklist uses.
inline constexpr uint16_t kCFindRQ = 0x0020;
inline constexpr uint16_t kCFindRSP = 0x8020;
inline constexpr uint16_t kCEchoRQ = 0x0030;
inline constexpr uint16_t kCEchoRSP = 0x8030;
inline constexpr uint16_t kDataSetPresent = 0x0001;
inline constexpr uint16_t kNoDataSet = 0x0101;
inline constexpr uint16_t kStatusSuccess = 0x0000;
inline constexpr uint16_t kStatusPending = 0xFF00;
inline constexpr uint16_t kStatusUnableToProcess = 0xA700;

// ---- Data model ----

// Group in the high 16 bits, element in the low 16 bits: (0010,0010) is 0x00100010.
using DcmTag = uint32_t;

inline constexpr DcmTag kTagCommandGroupLength = 0x00000000;
inline constexpr DcmTag kTagAffectedSOPClassUID = 0x00000002;
inline constexpr DcmTag kTagCommandField = 0x00000100;
inline constexpr DcmTag kTagMessageID = 0x00000110;
inline constexpr DcmTag kTagMessageIDBeingRespondedTo = 0x00000120;
inline constexpr DcmTag kTagCommandDataSetType = 0x00000800;
inline constexpr DcmTag kTagStatus = 0x00000900;
inline constexpr DcmTag kTagItem = 0xFFFEE000;
inline constexpr DcmTag kTagItemDelimitation = 0xFFFEE00D;
inline constexpr DcmTag kTagSequenceDelimitation = 0xFFFEE0DD;
inline constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

struct DcmElem {
  DcmTag tag = 0;
  // The VR read from an Explicit VR stream, else the VR table's ("UN" when not listed). Only
  // informative: encodeElems always takes the VR from the table.
  std::string vr;
  // Non-sequence elements: the value exactly as received, including any trailing pad byte.
  std::string value;
  // Sequences: one list of elements per item.
  std::vector<std::vector<DcmElem>> items;
};

// The VR of a tag in our table of worklist attributes; "UN" for tags not listed.
std::string_view vrOf(DcmTag tag);

// ---- PDUs ----

struct PDU {
  uint8_t type = 0;
  std::string body;
};

// Deadline of now + kPDUTimeout; a body over kMaxPDUBody fails with "dicom: PDU too large" unread.
// Memory for the body grows with the bytes received, never ahead of them to the declared length.
orva::Result<PDU> readPDU(net::TcpConn& conn);
// Deadline of now + kPDUTimeout; header and body in one write.
Status writePDU(net::TcpConn& conn, uint8_t type, std::string_view body);
// Appends one PDU (header and body) to out.
void appendPDU(std::string& out, uint8_t type, std::string_view body);

// Where an association reads and writes its PDUs: a TCP connection, or bytes in memory (tests, fuzzing).
class PDUPort {
 public:
  virtual ~PDUPort() = default;
  virtual orva::Result<PDU> readPDU() = 0;
  // Writes whole PDUs, already framed, one or several at once.
  virtual Status write(std::string_view pdus) = 0;
  Status writePDU(uint8_t type, std::string_view body);
};

// readPDU/writePDU above over a connection the caller keeps alive and in place (not moved); a write
// has the deadline now + kPDUTimeout.
class ConnPort : public PDUPort {
 public:
  explicit ConnPort(net::TcpConn& conn) : conn_(conn) {}
  orva::Result<PDU> readPDU() override;
  Status write(std::string_view pdus) override;

 private:
  net::TcpConn& conn_;
};

// Reads PDUs framed in the given bytes (same size limit; ErrorKind::eof at the end) and keeps every
// PDU written, framed, in written().
class MemoryPort : public PDUPort {
 public:
  explicit MemoryPort(std::string input) : in_(std::move(input)) {}
  orva::Result<PDU> readPDU() override;
  Status write(std::string_view pdus) override;
  const std::string& written() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

// ---- Associations and messages ----

struct DcmContext {
  std::string abstract;     // abstract syntax UID
  bool explicitVR = false;  // the accepted transfer syntax is Explicit VR Little Endian
};

struct DcmMessage {
  uint8_t ctxID = 0;
  std::vector<DcmElem> command;  // the command set, parsed (always Implicit VR)
  std::string commandBytes;      // the command set as received
  std::string dataset;           // raw data-set bytes; empty when the command says there is none
};

struct DcmAssoc {
  // The connection, borrowed: it must outlive the association and not move; null over a MemoryPort.
  // Closing it from another thread ends a blocked receive or send.
  net::TcpConn* conn = nullptr;
  std::shared_ptr<PDUPort> port;
  std::string calling;  // the peer's AE title, white space trimmed
  std::string called;   // the called AE title of the request, white space trimmed
  uint32_t peerMax = kDefaultPeerMax;
  std::map<uint8_t, DcmContext> contexts;  // accepted presentation contexts only

  // Sends one message part (command set when command is true, else data set) in P-DATA-TF PDUs of
  // one PDV each, fragments of max(peerMax - 12, 512) bytes. A command and its data set are two calls.
  // Anything queued before goes out first.
  Status send(uint8_t ctxID, bool command, std::string_view bytes);
  // The same PDUs, kept in unsent until flush(), or written on their own once unsent holds
  // kFlushAt bytes: a C-FIND's many small answers then cost a few writes instead of two each.
  Status queue(uint8_t ctxID, bool command, std::string_view bytes);
  Status flush();
  static constexpr size_t kFlushAt = 32 * 1024;
  std::string unsent;  // framed PDUs queued and not yet written
  // The next complete message. A release (answered with A-RELEASE-RP) or an abort ends it with an
  // ErrorKind::eof error.
  orva::Result<DcmMessage> receive();
};

// Whether one more association may start; asked once per well-formed request, before the answer.
using AdmitFn = std::function<bool()>;

// Reads the A-ASSOCIATE-RQ and answers with an A-ASSOCIATE-AC. aeTitle is our configured title; it
// is not compared with the called title. When admit says no, the answer is an A-ASSOCIATE-RJ
// (rejected-transient, local limit exceeded) and the result the error "dicom: too many
// associations". Other errors are for the caller to log before closing the connection; nothing is
// sent for them.
orva::Result<DcmAssoc> acceptAssociation(net::TcpConn& conn, std::string_view aeTitle, const AdmitFn& admit = {});
orva::Result<DcmAssoc> acceptAssociation(std::shared_ptr<PDUPort> port, std::string_view aeTitle,
                                         const AdmitFn& admit = {});

// ---- Data sets ----

// Sorted by tag (stable); VRs from vrOf; odd values padded (NUL for UI, space otherwise); sequences
// and items with defined lengths.
std::string encodeElems(const std::vector<DcmElem>& elems, bool explicitVR);

struct ParsedElems {
  std::vector<DcmElem> elems;
  size_t consumed = 0;  // bytes read, including an ending delimitation item
};
// depth 0 for a whole data set; sequences nested deeper than five levels fail.
orva::Result<ParsedElems> parseElems(std::string_view bytes, bool explicitVR, int depth = 0);

// The first element's value with that tag at this level, trailing spaces and NULs removed; "" if none.
std::string elemString(const std::vector<DcmElem>& elems, DcmTag tag);
// The first element's value with that tag read as a little-endian 16-bit number (commands); none
// when absent or shorter than 2 bytes.
std::optional<uint16_t> elemUint16(const std::vector<DcmElem>& elems, DcmTag tag);

// A response command set: (0000,0000) group length, then Affected SOP Class UID, Command Field,
// Message ID Being Responded To, Command Data Set Type and Status, in Implicit VR.
std::string buildCommand(std::string_view sopClassUID, uint16_t commandField, uint16_t respondingTo,
                         uint16_t dataSetType, uint16_t status);

// ---- C-FIND key matching ----

// "" and "*" match all; else case-insensitive over Unicode characters with "*" and "?".
bool dcmWildcard(std::string_view pattern, std::string_view value);
// "" and "*" match all; "A", "A-", "-B", "A-B" compared as text.
bool dcmDateMatch(std::string_view query, std::string_view date);

}  // namespace orva::bridge::dicom
