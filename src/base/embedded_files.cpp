/*
 * Finds a built-in file by comparing its exact path with each table entry in turn, once malformed
 * names are refused.
 */
#include "base/embedded_files.h"

namespace orva {

bool validEmbeddedPath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing '/' nothing is left, so the next round refuses the empty element: "fonts/"
    // gives "fonts", then "".
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string_view> EmbeddedFiles::find(std::string_view path) const {
  if (!validEmbeddedPath(path)) return std::nullopt;
  for (const EmbeddedFile& f : files_) {
    if (f.path == path) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace orva
