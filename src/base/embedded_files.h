// A read-only folder of files built into the program (fonts, the console page): the build turns
// files of the source tree into a table of paths and bytes (cmake/embed_files.cmake) and this is
// how the program looks them up. Constant data; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace orva {

struct EmbeddedFile {
  std::string_view path;  // "fonts/prompt-400-thai.woff2": '/'-separated, relative
  std::string_view bytes;
};

class EmbeddedFiles {
 public:
  constexpr explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file at path. None when path is not a valid name (empty, a leading or
  // trailing '/', an empty, "." or ".." element) or names no file; a folder is not a file.
  std::optional<std::string_view> find(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// Whether path is a valid name inside an embedded folder (the rules of find).
bool validEmbeddedPath(std::string_view path);

}  // namespace orva
