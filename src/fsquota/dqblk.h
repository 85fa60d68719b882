#pragma once

#include <cstddef>
#include <cstdint>

#include "fsquota/limits.h"

namespace zr::fsquota {

/// Kernel quota command "get quota" (Q_GETQUOTA).
inline constexpr uint32_t kQGetQuota = 0x800007;
/// Kernel quota type numbers.
inline constexpr int kUserQuota = 0;
inline constexpr int kGroupQuota = 1;
/// Bits of `dqbValid`.
inline constexpr uint32_t kValidBlockLimits = 1;
inline constexpr uint32_t kValidInodeLimits = 4;
/// Size of one quota block in bytes.
inline constexpr uint64_t kQuotaBlockSize = 1024;

/// The kernel's quota record (if_dqblk), exchanged with quotactl by address, native byte order.
struct dqblk {
  uint64_t dqbBHardlimit = 0;  ///< 1024-byte blocks
  uint64_t dqbBSoftlimit = 0;  ///< 1024-byte blocks
  uint64_t dqbCurSpace = 0;    ///< bytes
  uint64_t dqbIHardlimit = 0;
  uint64_t dqbISoftlimit = 0;
  uint64_t dqbCurInodes = 0;
  uint64_t dqbBTime = 0;
  uint64_t dqbITime = 0;
  uint32_t dqbValid = 0;
  uint32_t padding = 0;
};
static_assert(sizeof(dqblk) == 72);
static_assert(offsetof(dqblk, dqbBHardlimit) == 0);
static_assert(offsetof(dqblk, dqbBSoftlimit) == 8);
static_assert(offsetof(dqblk, dqbCurSpace) == 16);
static_assert(offsetof(dqblk, dqbIHardlimit) == 24);
static_assert(offsetof(dqblk, dqbISoftlimit) == 32);
static_assert(offsetof(dqblk, dqbCurInodes) == 40);
static_assert(offsetof(dqblk, dqbBTime) == 48);
static_assert(offsetof(dqblk, dqbITime) == 56);
static_assert(offsetof(dqblk, dqbValid) == 64);

/// Returns the record that asks the kernel for the given limits (all zero for empty limits).
dqblk dqblkFromLimits(const Limits& limits);
/// Returns the Info of a kernel answer: space limits in bytes, all four limits present.
Info toInfo(const dqblk& record);
/// Returns `blocks` 1024-byte quota blocks in bytes (wraps modulo 2^64).
constexpr uint64_t dqBlocksToBytes(uint64_t blocks) { return blocks * kQuotaBlockSize; }
/// Returns `bytes` in whole 1024-byte quota blocks, remainder dropped.
constexpr uint64_t bytesToDqBlocks(uint64_t bytes) { return bytes / kQuotaBlockSize; }
/// Returns the quotactl command word: (command << 8) | (type & 0xff).
constexpr uint32_t getQuotaCommand(uint32_t command, int type) {
  return (command << 8) | (static_cast<uint32_t>(type) & 0xffu);
}
static_assert(getQuotaCommand(kQGetQuota, kGroupQuota) == 0x80000701u);

}  // namespace zr::fsquota
