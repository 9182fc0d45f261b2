// A file system that passes every call to another one (the computer's by default): derive from it
// and override only the calls a test or benchmark changes or counts; an override that goes on to
// the real call names it, as ForwardingFs::syncDir(dir). Header-only, so benchmarks can use it
// without the test libraries. Thread-safe as far as the file system it forwards to is; a subclass
// guards whatever it adds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace orva::test {

class ForwardingFs : public platform::Fs {
 public:
  explicit ForwardingFs(platform::Fs& to = platform::Fs::system()) : to_(to) {}

  Result<std::unique_ptr<platform::WritableFile>> openWrite(const std::string& path, platform::OpenMode how,
                                                            mode_t mode) override {
    return to_.openWrite(path, how, mode);
  }
  Result<std::string> readFile(const std::string& path) override { return to_.readFile(path); }
  Status rename(const std::string& from, const std::string& to) override { return to_.rename(from, to); }
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    return to_.renameNoReplace(from, to);
  }
  Status syncDir(const std::string& dir) override { return to_.syncDir(dir); }
  Result<std::vector<platform::DirEntry>> list(const std::string& dir) override { return to_.list(dir); }
  Result<platform::FileInfo> stat(const std::string& path) override { return to_.stat(path); }
  Status remove(const std::string& path) override { return to_.remove(path); }
  Status makeDir(const std::string& dir, mode_t mode) override { return to_.makeDir(dir, mode); }
  Status setMode(const std::string& path, mode_t mode) override { return to_.setMode(path, mode); }
  Result<std::unique_ptr<platform::Folder>> openFolder(const std::string& path) override {
    return to_.openFolder(path);
  }

 private:
  platform::Fs& to_;
};

}  // namespace orva::test
