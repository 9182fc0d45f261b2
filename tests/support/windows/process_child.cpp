// The child that the Windows process tests start (the Linux tests use sh and sleep):
//   print NAME CODE  prints NAME's value to standard output and "oops" to standard error, exits CODE
//   sleep            prints "ready", then sleeps a minute
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Byte for byte, so the test sees "\n" where the C library would write "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "print" && argc == 4) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s\n", value ? value : "");
    std::fprintf(stderr, "oops\n");
    return std::atoi(argv[3]);
  }
  if (mode == "sleep") {
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  std::fprintf(stderr, "usage: support_process_child print NAME CODE | sleep\n");
  return 2;
}
