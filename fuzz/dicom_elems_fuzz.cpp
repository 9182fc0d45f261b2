// Query identifiers are data sets from outside: parsing any bytes in either VR mode must never
// crash or read past the input, and in Implicit VR what parses must encode to bytes that parse back
// to the same encoding (our own writing must always be readable by ourselves).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/worklist/dicom.h"

using namespace orva::bridge::dicom;

namespace {

bool hasItemGroup(const std::vector<DcmElem>& elems) {
  for (const auto& e : elems) {
    if ((e.tag >> 16) == 0xFFFE) return true;
    for (const auto& item : e.items) {
      if (hasItemGroup(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (bool explicitVR : {false, true}) {
    auto parsed = parseElems(bytes, explicitVR);
    if (!parsed) continue;
    if (parsed->consumed > bytes.size()) std::abort();
    for (const auto& e : parsed->elems) (void)elemString(parsed->elems, e.tag);
    std::string encoded = encodeElems(parsed->elems, explicitVR);
    // Group FFFE outside its delimiter role reads differently from how it is written.
    if (explicitVR || hasItemGroup(parsed->elems)) continue;
    auto again = parseElems(encoded, false);
    if (!again || again->consumed != encoded.size()) std::abort();
    if (encodeElems(again->elems, false) != encoded) std::abort();
  }
  return 0;
}
