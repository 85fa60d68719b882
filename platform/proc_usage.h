#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "nbx/libnbx_abi.h"

namespace zr::platform {

/// One process's figures from /proc/<pid>/stat and /proc/<pid>/status.
struct ProcessUsage {
  uint32_t uid = 0;
  uint64_t cpu_ticks = 0;  // utime + stime
  int64_t rss_bytes = 0;
  int64_t swap_bytes = 0;
};

/// Returns utime + stime (clock ticks) from a /proc/<pid>/stat text.
std::optional<uint64_t> ParseStatTicks(std::string_view stat);

/// Fills uid (real), resident and swap bytes from a /proc/<pid>/status text;
/// false when it has no Uid line.
bool ParseStatus(std::string_view status, ProcessUsage& usage);

/// Sums the processes per uid into records in uid order: process count, CPU
/// microseconds, resident and swap bytes, `now_us` as the clock; limits and
/// fault counters 0.
std::vector<zr_user_stat> SumPerUser(const std::vector<ProcessUsage>& processes, uint64_t now_us,
                                     uint64_t ticks_per_second);

/// Reads every process of /proc and sums it per user (SumPerUser).
std::vector<zr_user_stat> ReadProcUsage();

}  // namespace zr::platform
