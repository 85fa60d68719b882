#pragma once

#include <cstdint>

namespace zr::pm {

/// One group's quota on the root filesystem: blocks of 1024 bytes, files as counts.
struct FsQuota {
  uint64_t FsUsedBlocks = 0;
  uint64_t FsUsedFiles = 0;
  uint64_t FsSoftLimitBlocks = 0;
  uint64_t FsHardLimitBlocks = 0;
  uint64_t FsSoftLimitFiles = 0;
  uint64_t FsHardLimitFiles = 0;

  bool operator==(const FsQuota&) const = default;
};

}  // namespace zr::pm
