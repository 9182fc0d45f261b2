// ScopedEnv: sets (or unsets) one environment variable of the test process and puts the old value
// back when it goes out of scope. Not for tests that run threads reading the environment meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace orva::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
#if defined(_WIN32)
    // An empty value removes the variable there.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orva::test
