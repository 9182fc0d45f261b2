// Small helpers tests share: waiting on a condition with a bounded poll, a free loopback port,
// and a temporary folder that removes itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace orva::test {

// Calls predicate every interval until it is true (returns true) or timeout passes (returns
// false after one last try).
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// A TCP port that was free on 127.0.0.1 a moment ago (bind to port 0, read it, close).
Result<std::uint16_t> freeTcpPort();

// A fresh folder under TMPDIR (or /tmp), removed with everything in it by the destructor.
class TempDir {
 public:
  static Result<TempDir> create(const std::string& tag);
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orva::test
