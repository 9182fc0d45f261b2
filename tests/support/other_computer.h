// OtherComputer: another computer of the clinic's network, for tests of what the service refuses to
// strangers: a network namespace of this test process with its own address, joined to this machine
// by a veth pair, so the service sees a peer that is not loopback. Made in the constructor, removed
// in the destructor; needs root and iproute2 (check unavailable() and ok() and skip otherwise).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orva::test {

class OtherComputer {
 public:
  // Why namespaces cannot be made here, or none.
  static std::optional<std::string> unavailable();

  OtherComputer();
  ~OtherComputer();
  OtherComputer(const OtherComputer&) = delete;
  OtherComputer& operator=(const OtherComputer&) = delete;

  bool ok() const { return ok_; }
  // This machine's address as the other computer reaches it.
  const std::string& hostAddr() const { return hostAddr_; }
  // A curl run inside the namespace: its body, a line feed and the status code ("...\n403"), or
  // "no answer". extra goes before the URL (-X, -H, --data ...).
  std::string curl(const std::string& url, const std::vector<std::string>& extra = {});

 private:
  static bool run(const std::vector<std::string>& args);
  std::string name_, host_, hostAddr_;
  bool ok_ = false;
};

}  // namespace orva::test
