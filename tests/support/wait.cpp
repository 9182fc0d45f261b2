/*
 * Polls conditions, asks the system for an unused loopback port, and makes and removes temporary
 * folders. The port and folder functions exist twice, for Windows and for POSIX, and the build
 * picks one; waitUntil() and the TempDir destructor are shared. A port or folder that cannot be
 * had comes back as a failed Result, whereas a failed removal is silently dropped.
 */
#include "support/wait.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"

namespace orva::test {

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  // A steady clock, so setting the system time cannot stretch or cut the wait. The timeout does
  // not interrupt a predicate that blocks.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(interval);
  }
  // Catches a condition that came true during the last sleep, and gives a zero timeout its one
  // test.
  return predicate();
}

#if defined(_WIN32)
Result<std::uint16_t> freeTcpPort() {
  // Winsock calls fail before WSAStartup(); the static makes it run once, on the first call.
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return fail(fmt::format("socket: winsock error {}", ::WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before closesocket(), which may replace the last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return fail(fmt::format("bind 127.0.0.1:0: winsock error {}", err));
  }
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

Result<TempDir> TempDir::create(const std::string& tag) {
  // No mkdtemp: a random name, created only if it does not exist yet.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("temporary folder: " + ec.message());
  std::random_device seed;
  std::mt19937_64 gen(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = base / fmt::format("orva-{}-{:016x}", tag, gen());
    // false without an error means the name is taken, so the loop draws another; false with ec set
    // is a real failure and ends it.
    if (std::filesystem::create_directory(dir, ec)) return TempDir(dir.generic_string());
    if (ec) return fail(fmt::format("mkdir {}: {}", dir.generic_string(), ec.message()));
  }
  return fail("mkdir: no free temporary folder name under " + base.generic_string());
}
#else
Result<std::uint16_t> freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(systemError("bind 127.0.0.1:0", "", err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<TempDir> TempDir::create(const std::string& tag) {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string pattern = joinPath(dir && *dir ? dir : "/tmp", "orva-" + tag + "-XXXXXX");
  // mkdtemp() writes the chosen name over the X's, so pattern must be writable and afterwards
  // holds the folder's real path.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(systemError("mkdtemp", pattern, errno));
  return TempDir(pattern);
}
#endif

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and must leave the folder to its new owner.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orva::test
