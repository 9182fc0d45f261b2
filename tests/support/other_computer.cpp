/*
 * Builds the namespace and its veth pair by running the ip command, one child process per step,
 * then runs curl inside it to reach this machine.
 */
#include "support/other_computer.h"

#include <unistd.h>

#include <fmt/format.h>

#include "support/process.h"

namespace orva::test {

using std::chrono::seconds;

std::optional<std::string> OtherComputer::unavailable() {
  auto probe = Process::start("ip", {"netns", "list"});
  if (!probe || (*probe)->wait(seconds(5)) != 0) return "the ip command (iproute2) cannot list network namespaces";
  return std::nullopt;
}

OtherComputer::OtherComputer() : name_(fmt::format("orvat{}", ::getpid() % 100000)), host_("v" + name_ + "a") {
  const std::string peer = "v" + name_ + "b";
  int net = 16 + ::getpid() % 200;
  hostAddr_ = fmt::format("10.213.{}.1", net);
  const std::string otherAddr = fmt::format("10.213.{}.2/30", net);
  // The chain stops at the first failure. The peer gets its address after the move, because
  // changing namespace clears addresses.
  ok_ = run({"netns", "add", name_}) && run({"link", "add", host_, "type", "veth", "peer", "name", peer}) &&
        run({"link", "set", peer, "netns", name_}) && run({"addr", "add", hostAddr_ + "/30", "dev", host_}) &&
        run({"link", "set", host_, "up"}) &&
        run({"netns", "exec", name_, "ip", "addr", "add", otherAddr, "dev", peer}) &&
        run({"netns", "exec", name_, "ip", "link", "set", peer, "up"});
}

OtherComputer::~OtherComputer() {
  // Also runs after a partial setup, so failures are ignored. Deleting one veth end removes the
  // other.
  run({"link", "del", host_});
  run({"netns", "del", name_});
}

std::string OtherComputer::curl(const std::string& url, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"netns", "exec", name_, "curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto p = Process::start("ip", args);
  // Without -f, curl exits with 0 for a 403 too. The 15 s outlast curl's own 10.
  if (!p || (*p)->wait(seconds(15)) != 0) return "no answer";
  return (*p)->stdoutText();
}

bool OtherComputer::run(const std::vector<std::string>& args) {
  auto p = Process::start("ip", args);
  return p && (*p)->wait(seconds(10)) == 0;
}

}  // namespace orva::test
