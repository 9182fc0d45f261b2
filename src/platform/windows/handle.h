// One owned Windows kernel handle, closed when its owner goes: the one wrapper this tree uses for
// files, folders, pipes and processes. Both null and INVALID_HANDLE_VALUE (what CreateFileW answers
// on failure) mean none. Not for pseudo-handles (GetCurrentProcess). Windows build only.
// Thread-safety: a value with one owner; use it from one thread at a time.
#pragma once

#include <windows.h>

#include <utility>

namespace orva::platform::win {

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace orva::platform::win
