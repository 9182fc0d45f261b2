// Result files are written by analysers and their middleware: parsing any bytes as CSV, HL7 or ASTM
// must never crash. The first input byte chooses the device's protocol and CSV options; the rest is
// the file text. Automatic detection must give exactly what the detected parser gives, and every
// CSV result must carry a test code and a value of at most 255 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "bridge/links/folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const char* const kProtocols[] = {"csv", "hl7", "astm", "auto"};
  orva::bridge::Device device;
  device.protocol = kProtocols[choice & 3];
  device.csv.header = (choice & 4) != 0;
  if (!device.csv.header) device.csv = {.header = false, .barcode = 1, .code = 2, .value = 3};
  if (choice & 8) {
    device.csv.unit = 4;
    device.csv.flag = 5;
  }

  auto results = orva::bridge::parseFile(device, text);
  if (device.protocol == "auto") {
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    orva::bridge::Device chosen = device;
    chosen.protocol = orva::bridge::detectFileProtocol(body);
    auto direct = orva::bridge::parseFile(chosen, text);
    if (results.has_value() != direct.has_value()) std::abort();
    if (results ? *results != *direct : results.error().message() != direct.error().message()) std::abort();
    device.protocol = chosen.protocol;
  }
  if (!results) {
    if (device.protocol != "csv") std::abort();  // only the CSV parser reports errors
    return 0;
  }
  if (device.protocol == "csv") {
    for (const auto& r : *results) {
      if (r.testCode.empty() || r.value.empty() || r.value.size() > 255) std::abort();
      if (orva::trimSpace(r.testCode) != r.testCode) std::abort();
    }
  }
  return 0;
}
