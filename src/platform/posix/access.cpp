/*
 * Hands a path to the process's effective user and group, then closes it to others: 0700 for a
 * folder, 0600 for anything else. The first failure stops it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/access.h"

namespace orva::platform {

Status restrictAccess(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
  if (::chown(path.c_str(), ::geteuid(), ::getegid()) != 0) return fail(systemError("chown", path, errno));
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return fail(systemError("chmod", path, errno));
  return {};
}

}  // namespace orva::platform
