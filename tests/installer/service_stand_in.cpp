// Stands in for orva-service.exe in the installer's test: answers the command words the installer
// uses with the service program's own lines and appends each word it was given to the file named by
// ORVA_STAND_IN_CALLS, so the test sees what the installer ran and in which order.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* word = argc > 1 ? argv[1] : "";
  if (const char* calls = std::getenv("ORVA_STAND_IN_CALLS")) {
    if (std::FILE* f = std::fopen(calls, "a")) {
      std::fprintf(f, "%s\n", word);
      std::fclose(f);
    }
  }
  if (std::strcmp(word, "install") == 0) std::puts("Service installed successfully");
  else if (std::strcmp(word, "uninstall") == 0) std::puts("Service uninstalled successfully");
  else if (std::strcmp(word, "start") == 0) std::puts("Service started successfully");
  else if (std::strcmp(word, "stop") == 0) std::puts("Service stopped successfully");
  else return 1;
  return 0;
}
