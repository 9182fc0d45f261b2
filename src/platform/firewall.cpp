/*
 * Builds netsh argument lists as plain data and starts no process itself.
 */
#include "platform/firewall.h"

#include "base/text.h"

namespace orva::platform {
namespace {

// Delete and add share this name; if it changes, rules added under the old one are no longer found
// by the delete.
constexpr std::string_view kRuleName = "name=RUDORudu Reader Bridge";

}  // namespace

std::vector<std::vector<std::string>> netshCommands(const std::vector<int>& ports) {
  std::vector<std::vector<std::string>> out;
  // Deleting first makes the result the same whether or not an older rule exists.
  out.push_back({"advfirewall", "firewall", "delete", "rule", std::string(kRuleName)});
  if (ports.empty()) return out;
  std::vector<std::string> numbers;
  for (int p : ports) numbers.push_back(std::to_string(p));
  // One rule carries the whole list: ports 80 and 443 give localport=80,443.
  out.push_back({"advfirewall", "firewall", "add", "rule", std::string(kRuleName), "dir=in", "action=allow",
                 "protocol=TCP", "localport=" + joinWith(numbers, ",")});
  return out;
}

std::string netshPath(std::string_view systemRoot) {
  std::string root = systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot);
  return root + "\\System32\\netsh.exe";
}

}  // namespace orva::platform
