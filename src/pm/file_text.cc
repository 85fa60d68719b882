#include "pm/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
    std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "read " + path + ": " + toolbelt::ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      content.append(buf.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return error;
}

}  // namespace zr::pm
