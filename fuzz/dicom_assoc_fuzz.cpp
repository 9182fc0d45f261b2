// Modalities send any bytes as an association request: reading one must never crash, and an
// accepted association keeps only the two syntaxes we serve, a sane peer maximum, and answers
// with an A-ASSOCIATE-AC that holds one reply per presentation context it stored.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/worklist/dicom.h"

using namespace orva::bridge::dicom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPDUBody) return 0;
  // The input is the body of an A-ASSOCIATE-RQ, so the fuzzer spends its time on the items.
  std::string input{static_cast<char>(kAssociateRQ), '\0', static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  input.append(reinterpret_cast<const char*>(data), size);
  auto port = std::make_shared<MemoryPort>(input);
  auto assoc = acceptAssociation(port, "ORVA");
  if (!assoc) {
    if (!port->written().empty()) std::abort();  // nothing is sent on a refusal
    return 0;
  }
  if (assoc->peerMax < 1024 || assoc->calling.size() > 16 || assoc->called.size() > 16) std::abort();
  for (const auto& [id, ctx] : assoc->contexts) {
    if (ctx.abstract != kVerificationUID && ctx.abstract != kModalityWorklistFindUID) std::abort();
  }
  const std::string& w = port->written();
  if (w.size() < 6 + 68 || w[0] != kAssociateAC) std::abort();
  size_t accepted = 0;
  for (size_t p = 6 + 68; p + 4 <= w.size();) {
    size_t n = static_cast<uint8_t>(w[p + 2]) << 8 | static_cast<uint8_t>(w[p + 3]);
    if (w[p] == 0x21 && n >= 4 && w[p + 6] == 0) ++accepted;
    p += 4 + n;
  }
  // Repeated ids may be answered more than once, but every stored context was answered.
  if (accepted < assoc->contexts.size()) std::abort();
  return 0;
}
