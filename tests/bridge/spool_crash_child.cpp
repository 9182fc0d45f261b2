// A writer for the spool's crash test: puts batches into the spool folder given as the first
// argument until killed (or until the bound is reached), and prints each item name on its own line
// right after put returns, so the test knows exactly which batches were acknowledged.
// Groups of four batches share one receipt time, so name collisions happen under the kill too.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <string>

#include "bridge/spool.h"

int main(int argc, char** argv) {
  using namespace orva::bridge;
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);  // one "\n" per name, as on Linux
#endif
  if (argc != 2) {
    std::fprintf(stderr, "usage: spool_crash_child SPOOL_DIR\n");
    return 2;
  }
  auto sp = newSpool(argv[1]);
  if (!sp) {
    std::fprintf(stderr, "newSpool: %s\n", sp.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::system_clock::now();
  ResultBatch batch;
  batch.deviceID = "crash-dev";
  batch.protocol = "hl7";
  batch.raw = std::string(1500, 'r');
  for (int r = 0; r < 4; ++r) {
    LabResult result;
    result.barcode = "6912345" + std::to_string(r);
    result.testCode = "GLU";
    result.value = "5.4";
    batch.results.push_back(result);
  }
  constexpr int kMaxPuts = 100000;  // killed long before this
  for (int i = 0; i < kMaxPuts; ++i) {
    batch.receivedAt.at = start + std::chrono::microseconds(i / 4);
    std::string name;
    if (auto st = sp->put(batch, &name); !st) {
      std::fprintf(stderr, "put: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
  }
  return 0;
}
