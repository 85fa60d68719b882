#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsquota/result.h"

namespace zr::fsquota {

/// One line of a mount table in the /proc/<pid>/mountinfo format.
struct Mount {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         ///< octal escapes (\040 ...) decoded
  std::string mount_point;  ///< octal escapes decoded
  std::string fstype;
  std::string source;  ///< octal escapes decoded
};

/// Returns the mounts of a mountinfo text in table order, or an error naming the first malformed
/// line. Pure.
Result<std::vector<Mount>> ParseMountinfo(std::string_view text);

/// Returns the mounts of the mountinfo file at `path`, or the read or parse error.
Result<std::vector<Mount>> ReadMountinfo(const std::string& path);

}  // namespace zr::fsquota
