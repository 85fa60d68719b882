/*
 * Builds a text fingerprint of a directory and the entries directly in it, so a test can compare
 * two fingerprints and see whether a run changed anything. SnapshotDir reads the entry names,
 * sorts them so the text does not depend on readdir order, then asks describe for one line per
 * entry, starting with the directory itself under the name ".". describe uses lstat, so a symlink
 * is described as itself and never followed, and it adds a byte digest only for regular files.
 */
#include "support/snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

namespace zr::test {
namespace {

std::string describe(const std::string& name, const std::string& path, bool change_times) {
  struct stat st {};
  // Throws when the entry cannot be lstat'd, for example when it disappears between readdir and
  // this call.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::string line =
      name + " mode=" + std::to_string(st.st_mode) + " owner=" + std::to_string(st.st_uid) + ":" +
      std::to_string(st.st_gid) + " size=" + std::to_string(st.st_size) +
      " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  // The change time moves on any inode update, even a chmod to the same mode, so leaving it out
  // lets two snapshots match when only such metadata was touched.
  if (change_times) {
    line +=
        " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  // The bytes go in as a digest: a changed byte changes it, and a failing
  // comparison stays readable.
  if (S_ISREG(st.st_mode)) {
    line += " bytes=" + std::to_string(std::hash<std::string>{}(ReadFileText(path)));
  }
  return line + "\n";
}

}  // namespace

std::string SnapshotDir(const std::string& dir, bool change_times) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot read " + dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // Sorting keeps the output identical for identical directories regardless of the order readdir
  // returns names.
  std::sort(names.begin(), names.end());
  std::string out = describe(".", dir, change_times);
  for (const auto& name : names) out += describe(name, dir + "/" + name, change_times);
  return out;
}

}  // namespace zr::test
