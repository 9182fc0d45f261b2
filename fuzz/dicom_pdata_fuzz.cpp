// Once associated, a peer may send any PDUs: receiving messages from them must never crash, must
// keep the data-set limit, and must end (each receive consumes at least one PDU or fails).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/worklist/dicom.h"

using namespace orva::bridge::dicom;

namespace {

// An A-ASSOCIATE-RQ for the worklist in both VR modes, with a maximum length of 1024.
std::string request() {
  auto be16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  auto item = [&](uint8_t type, const std::string& value) {
    return std::string{static_cast<char>(type), '\0'} + be16(value.size()) + value;
  };
  std::string body = be16(1) + be16(0) + "ORVA            " + "MODALITY1       " + std::string(32, '\0');
  body += item(0x10, std::string(kApplicationContextUID));
  body += item(0x20, std::string{1, 0, 0, 0} + item(0x30, std::string(kModalityWorklistFindUID)) +
                         item(0x40, std::string(kImplicitVRLittleEndian)));
  body += item(0x20, std::string{3, 0, 0, 0} + item(0x30, std::string(kModalityWorklistFindUID)) +
                         item(0x40, std::string(kExplicitVRLittleEndian)));
  body += item(0x50, item(0x51, std::string{0, 0, 4, 0}));
  return std::string{1, 0, 0, 0} + be16(body.size()) + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string rq = request();
  auto port = std::make_shared<MemoryPort>(rq + std::string(reinterpret_cast<const char*>(data), size));
  auto assoc = acceptAssociation(port, "ORVA");
  if (!assoc || assoc->contexts.size() != 2) std::abort();
  for (size_t i = 0; i <= size; ++i) {
    auto msg = assoc->receive();
    if (!msg) return 0;
    if (msg->dataset.size() > kMaxDataset) std::abort();
    // A message is only returned once its command set parsed, and then the identifier may be parsed
    // in the mode of its context.
    if (assoc->contexts.contains(msg->ctxID)) (void)parseElems(msg->dataset, assoc->contexts.at(msg->ctxID).explicitVR);
    (void)assoc->send(msg->ctxID, true, buildCommand(kModalityWorklistFindUID, kCFindRSP, 1, kNoDataSet, 0));
  }
  std::abort();  // more messages than PDUs
}
