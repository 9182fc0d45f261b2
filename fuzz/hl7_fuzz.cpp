// Analysers send arbitrary bytes over MLLP: framing, parsing and result extraction must never crash,
// keep their limits, and every parsed message must be answerable with an ACK that parses again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "bridge/links/hl7.h"

using namespace orva;
using namespace orva::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryMLLPReader reader(bytes);
  // Each read consumes at least one byte or fails, so this ends.
  for (size_t before = reader.remaining();; before = reader.remaining()) {
    auto frame = readMLLP(reader);
    if (!frame) break;
    if (reader.remaining() >= before) std::abort();
    if (frame->size() > kMaxMLLPMessage || frame->find('\x1c') != std::string::npos) std::abort();

    const std::string text = decodeText(*frame, "utf-8");
    auto m = parseHL7(text);
    if (!m) continue;
    // Cuts never split a character; with ASCII delimiters nothing else can either.
    const bool asciiDelimiters = asciiOnly(m->fieldSep + m->compSep + m->repSep + m->escape + m->subSep).size() == 5;
    for (const auto& r : hl7Results(*m)) {
      if (r.testCode.empty() || r.value.size() > 255 || r.operatorName.size() > 64 || r.verifier.size() > 64) std::abort();
      if (asciiDelimiters && !(isValidUTF8(r.value) && isValidUTF8(r.operatorName) && isValidUTF8(r.verifier) &&
                               isValidUTF8(r.refRange) && isValidUTF8(r.testName))) {
        std::abort();
      }
    }
    // The ACK keeps the standard delimiters, so a received field can break it only by carrying "|",
    // which the standard field separator already rules out.
    auto ack = parseHL7(hl7Ack(*m, "AA", "x|y"));
    if (!ack) std::abort();
    if (m->fieldSep == "|" && ack->messageType().first != "ACK") std::abort();
  }
  return 0;
}
