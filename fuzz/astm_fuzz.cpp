// ASTM bytes come straight from analysers on the network: the frame receiver fed any bytes must
// never crash, keep its 4 MiB limit and answer only ACK or NAK; the records parsed from what it
// collected (and from the bytes as plain text, as result files are read) must keep the cuts of
// their result fields. The same bytes as replies to an outbound transfer exercise the sender.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/links/astm.h"

namespace {

using namespace orva::bridge;

void checkRecords(std::string_view text) {
  auto m = astmParse(text);
  auto found = astmExtract(m.delims, m.records);
  for (const auto& r : found.results) {
    if (r.testCode.empty() || r.value.size() > 255 || r.operatorName.size() > 64 || r.verifier.size() > 64) std::abort();
  }
  for (const auto& q : found.queries) {
    if (q.empty() || (q.size() == 3 && (q[0] | 0x20) == 'a' && (q[1] | 0x20) == 'l' && (q[2] | 0x20) == 'l')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  AstmMemoryPort in(input);
  auto got = astmReceive(in);
  for (char c : in.written()) {
    if (c != 0x06 && c != 0x15) std::abort();
  }
  if (got) {
    if (got->size() > kASTMMaxMessage) std::abort();
    checkRecords(decodeText(*got, "utf-8"));
  }
  checkRecords(input);

  AstmTimeouts instant;
  instant.busyWait = std::chrono::milliseconds(0);
  AstmMemoryPort replies(input);
  (void)astmSend(replies, {"H|\\^&|||ORVA", std::string(300, 'x'), "L|1|N"}, "utf-8", instant);
  const std::string& out = replies.written();
  size_t enqs = 0;
  while (enqs < out.size() && out[enqs] == 0x05) ++enqs;
  if (enqs > 3) std::abort();
  return 0;
}
