#pragma once

#include <cstdint>

namespace zr::store {

/// One user's load over a sample (collector) or an aggregation interval (row).
/// `duration`, `limits_changed` and `nproc_changed` live only in memory.
struct LoadStats {
  uint32_t Uid = 0;
  int64_t Time = 0;  // microseconds since the Unix epoch
  uint32_t Cpu = 0;
  uint32_t CpuLimit = 0;
  uint32_t CpuFault = 0;
  uint32_t Swap = 0;  // KiB
  uint32_t SwapLimit = 0;
  uint32_t SwapFault = 0;
  uint32_t Mem = 0;  // KiB
  uint32_t MemLimit = 0;
  uint32_t MemFault = 0;
  uint32_t Nproc = 0;
  uint32_t NprocLimit = 0;
  uint32_t NprocFault = 0;
  uint64_t duration = 0;
  bool limits_changed = false;
  bool nproc_changed = false;

  bool operator==(const LoadStats&) const = default;
};

/// One user's (UserQuota) or group's (GroupQuota) disk quota at one moment.
struct QuotaFields {
  int64_t Time = 0;  // microseconds since the Unix epoch
  bool BlockStatus = false;
  bool FileStatus = false;
  uint64_t BlockUsed = 0;
  uint64_t BlockSoftLimit = 0;
  uint64_t BlockHardLimit = 0;
  int64_t BlockGrace = 0;
  uint64_t FileUsed = 0;
  uint64_t FileSoftLimit = 0;
  uint64_t FileHardLimit = 0;
  int64_t FileGrace = 0;

  bool operator==(const QuotaFields&) const = default;
};

struct UserQuota : QuotaFields {
  uint32_t Uid = 0;
  bool operator==(const UserQuota&) const = default;
};

struct GroupQuota : QuotaFields {
  uint32_t Gid = 0;
  bool operator==(const GroupQuota&) const = default;
};

}  // namespace zr::store
