// A child program for the process tests: prints each argument it received as "[arg]" on its own
// line (UTF-8), then "done" on standard error, and exits with the number of arguments. With
// "--write=<file>" first it writes the same lines to that file instead (for a detached start).
// On Windows it parses its UTF-16 command line with CommandLineToArgvW, the rules a parent's
// quoting must meet.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), size, nullptr, nullptr);
    s.resize(s.size() - 1);  // the terminating NUL
    out.push_back(s);
  }
  ::LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Bytes as written: the C runtime would turn each line feed into CR LF.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  std::string text;
  std::string target;
  if (!args.empty() && args.front().starts_with("--write=")) {
    target = args.front().substr(8);
    args.erase(args.begin());
  }
  for (const auto& a : args) text += "[" + a + "]\n";
  if (!target.empty()) {
    // Written under another name and renamed, so a reader never sees half of it.
    std::ofstream(target + ".part", std::ios::binary) << text;
    std::rename((target + ".part").c_str(), target.c_str());
    return 0;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::fputs("done\n", stderr);
  return static_cast<int>(args.size());
}
