// Stands in for a downloaded installer in the Windows launcher test: writes the arguments it was
// given (as CommandLineToArgvW reads them, the rules an installer's own parsing follows), one per
// line in UTF-8, to its own path + ".args", through a temporary file so a reader sees all or none.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), size, nullptr, nullptr);
  s.resize(s.size() - 1);  // the terminating NUL
  return s;
}

}  // namespace

int main() {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  wchar_t self[MAX_PATH];
  if (args == nullptr || ::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 1;
  const std::wstring out = std::wstring(self) + L".args";
  const std::wstring tmp = out + L".tmp";
  std::FILE* f = ::_wfopen(tmp.c_str(), L"wb");
  if (f == nullptr) return 1;
  for (int i = 1; i < n; ++i) std::fprintf(f, "%s\n", utf8(args[i]).c_str());
  std::fclose(f);
  ::LocalFree(args);
  return ::MoveFileExW(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
