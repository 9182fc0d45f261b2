#include "base/files.h"

#include <algorithm>

namespace orva {
namespace {

#if defined(_WIN32)
// Windows takes both slashes; the paths this program builds and shows use the backslash.
constexpr std::string_view kSeparators = "/\\";
constexpr char kSeparator = '\\';

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of the volume at the start of path: "C:" or the "\\server\share" of a network path.
size_t volumeLength(std::string_view path) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && path[1] == ':' && letter(path[0])) return 2;
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    size_t server = path.find_first_of(kSeparators, 2);
    if (server == std::string_view::npos) return path.size();
    size_t share = path.find_first_of(kSeparators, server + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// "C:" alone names the current folder of drive C: a name joins it without a separator.
bool bareDrive(std::string_view path) { return path.size() == 2 && volumeLength(path) == 2; }

std::string shown(std::string path) {
  std::replace(path.begin(), path.end(), '/', kSeparator);
  return path;
}
#else
constexpr std::string_view kSeparators = "/";
constexpr char kSeparator = '/';

bool isSeparator(char c) { return c == '/'; }
size_t volumeLength(std::string_view) { return 0; }
bool bareDrive(std::string_view) { return false; }
std::string shown(std::string path) { return path; }
#endif

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return shown(std::string(b));
  std::string out(a);
  if (!isSeparator(out.back()) && !bareDrive(out)) out.push_back(kSeparator);
  out.append(b);
  return shown(std::move(out));
}

std::string dirName(std::string_view path) {
  const size_t volume = volumeLength(path);
  const std::string_view prefix = path.substr(0, volume);
  path.remove_prefix(volume);
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return prefix.empty() ? "." : std::string(prefix);
  if (slash == 0) return shown(std::string(prefix) + kSeparator);
  return shown(std::string(prefix) + std::string(path.substr(0, slash)));
}

}  // namespace orva
