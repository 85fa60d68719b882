#include "pm/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zr::pm {

toolbelt::Error ReadFileText(const std::string& path, std::string& content, bool regular_only) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + toolbelt::ErrnoText(errno);
  toolbelt::Error error;
  struct stat st {};
  if (regular_only && ::fstat(fd, &st) != 0) {
    error = "stat " + path + ": " + toolbelt::ErrnoText(errno);
  } else if (regular_only && !S_ISREG(st.st_mode)) {
    error = "read " + path + ": not a regular file";
  } else {
    // Read straight into the text: a 64 KiB buffer on the stack would stay
    // resident in every server thread that ever ran a scrape.
    constexpr size_t kStep = 64 * 1024;
    for (;;) {
      const size_t used = content.size();
      content.resize(used + kStep);
      const ssize_t n = ::read(fd, content.data() + used, kStep);
      const int read_errno = errno;
      content.resize(used + static_cast<size_t>(n > 0 ? n : 0));
      if (n < 0 && read_errno == EINTR) continue;
      if (n < 0) {
        error = "read " + path + ": " + toolbelt::ErrnoText(read_errno);
        break;
      }
      if (n == 0) break;
    }
  }
  ::close(fd);
  return error;
}

}  // namespace zr::pm
