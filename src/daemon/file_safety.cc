#include "daemon/file_safety.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "toolbelt/error.h"
#include "toolbelt/fatal.h"

namespace zr::daemon {

mode_t UmaskForDatabaseDir(const std::optional<struct stat>& dir_status) {
  // The installed layout shares the directory with a reporting group: its
  // set-group-id bit gives new files that group, and they stay closed to
  // everyone else. Any other directory keeps the files to root.
  if (dir_status && S_ISDIR(dir_status->st_mode) && (dir_status->st_mode & S_ISGID) != 0 &&
      dir_status->st_gid != 0) {
    return 0027;
  }
  return 0077;
}

mode_t SetDatabaseUmask(const std::string& dir) {
  struct stat st {};
  std::optional<struct stat> status;
  if (::stat(dir.c_str(), &st) == 0) status = st;
  const mode_t mask = UmaskForDatabaseDir(status);
  ::umask(mask);
  return mask;
}

void TightenFileMode(const std::string& path, mode_t umask) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;  // missing, or a link: the database layer reports what it cannot open
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & umask & 0777) != 0) {
    if (::fchmod(fd, st.st_mode & 07777 & ~umask) != 0) err = errno;
  }
  ::close(fd);
  if (err != 0) {
    toolbelt::FatalError("Error: " + path + " chmod failed chmod " + path + ": " +
                         toolbelt::ErrnoText(err));
  }
}

}  // namespace zr::daemon
