#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zr::test {

/// A fresh private directory (mode 0755) under $TMPDIR or /tmp, removed with
/// everything in it on destruction (also subdirectories of mode 000).
///   TempDir dir;
///   std::string conf = dir.Write("conf.d/a.conf", "x=1\n");
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zr-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  /// path() + "/" + relative.
  std::string Path(std::string_view relative) const;
  /// Writes a file below the directory (parents created 0755); returns its full path.
  std::string Write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  /// Creates a directory (and parents) below the directory; returns its full path.
  std::string MakeDir(std::string_view relative, mode_t mode = 0755) const;

 private:
  std::string path_;
};

/// Removes a file or directory tree, making unreadable directories readable
/// first. Never throws; a missing path is fine.
void RemoveTree(const std::string& path) noexcept;

/// Whole content of a file. Throws std::runtime_error when it cannot be read.
std::string ReadFileText(const std::string& path);
/// Creates/truncates a file (parents created 0755) and sets `mode` exactly.
/// Throws std::runtime_error on failure.
void WriteFileText(const std::string& path, std::string_view content, mode_t mode = 0644);
/// Creates a directory and its parents; the last level gets exactly `mode`.
/// Throws std::runtime_error on failure.
void MakeDirAll(const std::string& path, mode_t mode = 0755);

}  // namespace zr::test
