#pragma once

#include <cstdint>

namespace zr::nbx {

/// One user's limits as the binding copies them from the library.
struct LibZrSettings {
  int32_t ZrCpu = 0;
  int32_t ZrCpuW = 0;
  int64_t ZrMemoryPhy = 0;
  int64_t ZrSwap = 0;
  int32_t ZrNproc = 0;
  int32_t ZrEnters = 0;
  int64_t ZrIo = 0;
  int64_t ZrIops = 0;

  bool operator==(const LibZrSettings&) const = default;
};

/// One user's running counters as the binding copies them from the library.
/// The library's unsigned counters are taken bit for bit.
struct LibZRUsage {
  uint64_t ZrNow = 0;
  int64_t ZrCpu = 0;
  int64_t ZrMem = 0;
  int64_t ZrSwap = 0;
  int64_t ZrNproc = 0;
  int64_t ZrEnters = 0;
  int64_t ZrIo = 0;
  int64_t ZrIops = 0;
  int64_t ZrCpuF = 0;
  int64_t ZrMemF = 0;
  int64_t ZrSwapF = 0;
  int64_t ZrNprocF = 0;
  int64_t ZrEntersF = 0;

  bool operator==(const LibZRUsage&) const = default;
};

/// One limited user: id, the library's rid (copied through), limits, counters.
struct ZrUserStat {
  uint32_t ZrUid = 0;
  uint32_t ZrRid = 0;
  LibZrSettings ZrusLimits;
  LibZRUsage ZrusUsage;

  bool operator==(const ZrUserStat&) const = default;
};

}  // namespace zr::nbx
