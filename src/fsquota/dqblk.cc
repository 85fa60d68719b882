/*
 * Converts between the Limits and Info types and the kernel's dqblk record: dqblkFromLimits fills
 * and flags in dqbValid only the limit pairs that are present, and toInfo reads an answer back
 * with block counts turned into bytes.
 */
#include "fsquota/dqblk.h"

namespace zr::fsquota {

dqblk dqblkFromLimits(const Limits& limits) {
  dqblk record;
  if (const auto bytes = limits.Bytes.getValues(); bytes.present) {
    record.dqbValid |= kValidBlockLimits;
    // Remainders are dropped: 1500 bytes become 1 block, which the kernel reads as 1024 bytes.
    record.dqbBHardlimit = bytesToDqBlocks(bytes.hard);
    record.dqbBSoftlimit = bytesToDqBlocks(bytes.soft);
  }
  if (const auto files = limits.Files.getValues(); files.present) {
    record.dqbValid |= kValidInodeLimits;
    record.dqbIHardlimit = files.hard;
    record.dqbISoftlimit = files.soft;
  }
  return record;
}

Info toInfo(const dqblk& record) {
  Info info;
  info.Bytes.Set(dqBlocksToBytes(record.dqbBSoftlimit), dqBlocksToBytes(record.dqbBHardlimit));
  info.Files.Set(record.dqbISoftlimit, record.dqbIHardlimit);
  info.BytesUsed = record.dqbCurSpace;
  info.FilesUsed = record.dqbCurInodes;
  return info;
}

}  // namespace zr::fsquota
