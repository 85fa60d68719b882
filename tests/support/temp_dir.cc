/*
 * Implements TempDir and the file helpers it rests on. The constructor makes a unique directory
 * with mkdtemp under $TMPDIR when it is set and non-empty, otherwise /tmp, and the destructor
 * hands it to RemoveTree. Write and MakeDir only join the relative path and call WriteFileText and
 * MakeDirAll, which create missing parents 0755 and set the requested mode with an explicit chmod
 * so the umask cannot alter it. Failures throw std::runtime_error with the operation, path and
 * strerror(errno) via fail, except in RemoveTree, which ignores every error.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zr::test {
namespace {

// Reads errno at the moment of the throw, so callers that close a descriptor first save and
// restore errno around the close.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Examples: "a/b" gives "a", "/a" gives "/", "a" gives ".", and "/" gives "/" itself, which is
// what lets MakeDirAll stop recursing when parent equals path.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated buffer
  // rather than the string's data.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail("mkdtemp", pattern);
  path_ = buf.data();
  // Other users (tests that run a program under another uid) may look inside.
  ::chmod(path_.c_str(), 0755);
}

// Errors are swallowed inside RemoveTree, so the destructor never throws even when parts of the
// tree resist removal.
TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Path(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::Write(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string path = Path(relative);
  WriteFileText(path, content, mode);
  return path;
}

std::string TempDir::MakeDir(std::string_view relative, mode_t mode) const {
  std::string path = Path(relative);
  MakeDirAll(path, mode);
  return path;
}

void RemoveTree(const std::string& path) noexcept {
  struct stat st {};
  // lstat keeps symlinks from being followed: a link to a directory is unlinked, not descended
  // into.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // Overlay work directories are created with mode 000.
  ::chmod(path.c_str(), 0700);
  // Children are collected before any is removed so deleting does not disturb the ongoing readdir;
  // a directory that cannot be opened still gets an rmdir, which then fails silently.
  std::vector<std::string> children;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") children.push_back(path + "/" + name);
    }
    ::closedir(dir);
  }
  for (const auto& child : children) RemoveTree(child);
  ::rmdir(path.c_str());
}

std::string ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR restarts the read; any other error closes the descriptor while keeping errno for the
    // message.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      fail("read", path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory is accepted as it is and its mode is left unchanged; only a
  // non-directory is an error, reported as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      fail("mkdir", path);
    }
    return;
  }
  std::string parent = parentOf(path);
  // Parents are always made 0755, whatever mode the last level asks for.
  if (parent != path) MakeDirAll(parent, 0755);
  // EEXIST is tolerated in case the directory appeared after the stat; the chmod then sets mode
  // exactly, past the umask.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", path);
  if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

void WriteFileText(const std::string& path, std::string_view content, mode_t mode) {
  MakeDirAll(parentOf(path), 0755);
  // The file is created 0600 and gets its final mode only through fchmod after the content is
  // written; an existing file is truncated instead.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", path);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      fail("write", path);
    }
    // A short write drops the part already written and loops for the rest.
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail("chmod", path);
  }
  // close is checked as well, since a write error may surface only there.
  if (::close(fd) != 0) fail("close", path);
}

}  // namespace zr::test
