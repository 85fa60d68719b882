/*
 * File-system helpers built on POSIX calls. The Fd, Dir and UmaskGuard holders release a
 * descriptor, a directory stream or the changed umask on every return path, including early error
 * returns. Each plain function reports failure as an Error text made by opError ("<op> <path>:
 * <system text>"). Each Check* wrapper calls the matching function and ends the process through
 * FatalError when it fails. CreateLogFile does its checks and its ownership and mode changes
 * through one open descriptor.
 */
#include "toolbelt/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "toolbelt/fatal.h"

namespace zr::toolbelt {
namespace {

// Example: opError("open", "/etc/x", ENOENT) gives "open /etc/x: " followed by the system text for
// ENOENT.
std::string opError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return text;
}

// Owns one file descriptor; closes it on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and returns close's errno (0 on success).
  int Close() {
    // fd_ is set to -1 so the destructor does not close the same number a second time.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

class UmaskGuard {
 public:
  // umask returns the old mask, which the destructor puts back.
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Creates `path` and its missing parents with `mode`; the caller has cleared
// the umask.
Error makeDirAll(const std::string& path, mode_t mode) {
  // Example for "/a/b": pos 1 is not a '/', pos 2 gives "/a", and pos 4, the full length, gives
  // "/a/b". Starting at 1 avoids an empty prefix for an absolute path.
  if (IsDir(path)) return std::nullopt;
  // Each prefix ending before a '/' is a parent; the whole path comes last.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (pos < path.size() && path[pos - 1] == '/') continue;  // "a//b"
    std::string prefix = path.substr(0, pos);
    if (IsDir(prefix)) continue;
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      // Another process may have made it meanwhile.
      if (err == EEXIST && IsDir(prefix)) continue;
      // Something else is in the way: name that, not the path below it.
      if (err == EEXIST) err = ENOTDIR;
      return opError("mkdir", prefix, err);
    }
  }
  // An empty path makes the loop run zero times, so it is reported here.
  if (path.empty()) return opError("mkdir", path, ENOENT);
  return std::nullopt;
}

}  // namespace

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int FindString(const std::vector<std::string>& list, std::string_view text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int BigOrLittleEndian() {
  uint16_t value = 256;
  unsigned char first = 0;
  std::memcpy(&first, &value, 1);
  // 256 stores one byte 0x01 and one byte 0x00, so the byte at the lowest address shows the host
  // order.
  if (first == 0) return 1;  // low byte (0x00) first
  if (first == 1) return 0;  // high byte (0x01) first
  return -1;
}

Uint32Result ReadUint32File(const std::string& path) {
  Uint32Result result;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    result.error = opError("open", path, errno);
    std::cout << "Unable to open file: " << *result.error << std::endl;
    return result;
  }
  unsigned char bytes[4];
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until 4 bytes, end of file or an
  // error.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = opError("read", path, errno);
      break;
    }
    if (n == 0) {
      // An empty file is no error and leaves value 0; one to three bytes are an error. Bytes after
      // the fourth are never read.
      if (got > 0) result.error = "unexpected EOF";
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (result.error) {
    std::cout << "Unable to read file: " << *result.error << std::endl;
    return result;
  }
  // The bytes lie as the host stores a 32-bit value.
  if (got == sizeof bytes) std::memcpy(&result.value, bytes, sizeof bytes);
  return result;
}

uint32_t GetMinUid(const std::string& path) {
  // A missing path, or one that is not a regular file, falls back to 1000 without reading.
  if (!IsFile(path)) return 1000;
  Uint32Result result = ReadUint32File(path);
  if (result.error) FatalError("Error: failed to get min uid - " + *result.error);
  return result.value;
}

Error MakeDirs(mode_t mode, const std::vector<std::string>& paths) {
  // With the umask cleared, mkdir gives each new directory exactly `mode`; the guard restores the
  // mask when the function returns.
  UmaskGuard umask_guard(0);
  for (const auto& path : paths) {
    if (IsDir(path)) continue;
    if (Error error = makeDirAll(path, mode)) return error;
  }
  return std::nullopt;
}

void CheckMakeDirs(mode_t mode, const std::vector<std::string>& paths) {
  if (Error error = MakeDirs(mode, paths)) {
    FatalError("Error: failed to create directory: " + *error);
  }
}

std::string CheckReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    FatalError("Error: " + path + " read failed " + opError("open", path, errno));
  }
  std::string content;
  char buf[65536];
  // Reads in 64 KiB pieces until read returns 0 at end of file; EINTR retries the same read.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      FatalError("Error: " + path + " read failed " + opError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Error WriteFile(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return opError("open", path, errno);
  // write may take only part of the content, so the rest is offered again until nothing remains.
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", path, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The close result is checked as well, since some file systems report a failed write only at
  // close.
  if (int err = fd.Close()) return opError("close", path, err);
  return std::nullopt;
}

void CheckWriteFile(const std::string& path, std::string_view content) {
  if (Error error = WriteFile(path, content)) {
    FatalError("Error: " + path + " write failed " + *error);
  }
}

void CheckChmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    FatalError("Error: " + path + " chmod failed " + opError("chmod", path, errno));
  }
}

void CheckChown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) {
    FatalError("Error: " + path + " chown failed " + opError("chown", path, errno));
  }
}

ReadDirResult ReadDir(const std::string& path) {
  ReadDirResult result;
  Dir dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) {
    result.error = opError("open", path, errno);
    return result;
  }
  int dir_fd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        // On an error the partial list is dropped, so a caller gets either every entry or an
        // error.
        result.entries.clear();
        result.error = opError("readdirent", path, errno);
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry out;
    out.name = std::string(name);
    struct stat st {};
    // Resolving the name against dir_fd keeps it in the listed directory; AT_SYMLINK_NOFOLLOW
    // describes a link itself, not its target.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.size = st.st_size;
      out.mode = st.st_mode;
      out.mod_time = st.st_mtime;
      out.is_dir = S_ISDIR(st.st_mode);
    } else if (errno == ENOENT) {
      continue;  // removed since the directory was listed
    } else {
      // For any other stat failure the entry is kept with zero size, mode and time, and is_dir
      // taken from the directory's own type hint.
      out.is_dir = entry->d_type == DT_DIR;
    }
    result.entries.push_back(std::move(out));
  }
  return result;
}

std::vector<DirEntry> CheckReadDir(const std::string& path) {
  ReadDirResult result = ReadDir(path);
  if (result.error) FatalError("Error: " + path + " read dir failed " + *result.error);
  return std::move(result.entries);
}

void CreateLogFile(const std::string& path, mode_t mode) {
  // Opened without following a symbolic link, and owner and mode set on the
  // open descriptor: a link or another file put at the path cannot make root
  // hand over or open up some other file. Non-blocking so that a FIFO put
  // there fails instead of waiting for a reader.
  Fd fd(::open(path.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
               mode));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) {
      FatalError("Error: " + path + " is a symbolic link; refusing to use it as the log file");
    }
    FatalError("Error: " + path + " write failed " + opError("open", path, err));
  }
  struct stat st {};
  // The checks use the opened descriptor, so they describe the same file that is then changed, not
  // whatever is at the path by then.
  if (::fstat(fd.get(), &st) != 0) {
    FatalError("Error: " + path + " write failed " + opError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    FatalError("Error: " + path + " is not a regular file; refusing to use it as the log file");
  }
  // A count other than 1 means the file is also reachable under another name, and changing its
  // owner or mode would affect that name too.
  if (st.st_nlink != 1) {
    FatalError("Error: " + path + " has " + std::to_string(st.st_nlink) +
               " hard links; refusing to use it as the log file");
  }
  if (::fchown(fd.get(), 0, 0) != 0) {
    FatalError("Error: " + path + " chown failed " + opError("chown", path, errno));
  }
  // open applies `mode` only when it creates the file, and then reduced by the umask, so the mode
  // is set here again in every case.
  if (::fchmod(fd.get(), mode) != 0) {
    FatalError("Error: " + path + " chmod failed " + opError("chmod", path, errno));
  }
}

}  // namespace zr::toolbelt
