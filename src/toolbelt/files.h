#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/error.h"

namespace zr::toolbelt {

/// True when the path can be examined (links followed) and is a regular file.
bool IsFile(const std::string& path);
/// True when the path can be examined (links followed) and is a directory.
bool IsDir(const std::string& path);
/// True when the path can be examined at all (links followed).
bool PathExists(const std::string& path);
/// Index of the first element equal to `text`, or -1.
int FindString(const std::vector<std::string>& list, std::string_view text);
/// 1 on a little-endian host, 0 on a big-endian one, -1 otherwise.
int BigOrLittleEndian();

struct Uint32Result {
  uint32_t value = 0;
  Error error;
};
/// The first four bytes of the file in host byte order; an empty file gives 0.
/// Prints "Unable to open file: <err>" / "Unable to read file: <err>" on
/// standard output on failure.
Uint32Result ReadUint32File(const std::string& path);

/// The minimum user id: 1000 when `path` is not a regular file, else
/// ReadUint32File; a read error is fatal ("Error: failed to get min uid - ...").
uint32_t GetMinUid(const std::string& path);

/// Creates each missing directory (and parents) with exactly `mode` (umask 0
/// during the call, restored on every way out). Existing directories are left alone.
Error MakeDirs(mode_t mode, const std::vector<std::string>& paths);
/// MakeDirs; fatal "Error: failed to create directory: <err>".
void CheckMakeDirs(mode_t mode, const std::vector<std::string>& paths);

/// Whole file content; fatal "Error: <path> read failed <err>".
std::string CheckReadFile(const std::string& path);
/// Creates (0666 before umask) or truncates, then writes.
Error WriteFile(const std::string& path, std::string_view content);
/// WriteFile; fatal "Error: <path> write failed <err>".
void CheckWriteFile(const std::string& path, std::string_view content);
/// Fatal "Error: <path> chmod failed <err>".
void CheckChmod(const std::string& path, mode_t mode);
/// Fatal "Error: <path> chown failed <err>" (links followed).
void CheckChown(const std::string& path, uid_t uid, gid_t gid);

struct DirEntry {
  std::string name;
  int64_t size = 0;
  mode_t mode = 0;
  std::time_t mod_time = 0;
  bool is_dir = false;
};
struct ReadDirResult {
  std::vector<DirEntry> entries;  // in the order the file system gives them
  Error error;
};
ReadDirResult ReadDir(const std::string& path);
/// ReadDir; fatal "Error: <path> read dir failed <err>".
std::vector<DirEntry> CheckReadDir(const std::string& path);

/// Creates the file empty when missing, then chown 0:0 and chmod `mode`
/// through the open descriptor (fatal on failure). An existing file keeps its
/// content. A symbolic link, a file that is not regular or one with other hard
/// links at `path` is refused (fatal) and left as it is.
void CreateLogFile(const std::string& path, mode_t mode);

}  // namespace zr::toolbelt
