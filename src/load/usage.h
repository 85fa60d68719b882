#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "load/load_error.h"
#include "nbx/records.h"
#include "store/records.h"
#include "toolbelt/error.h"

namespace zr::load {

/// Wall-clock loop start time, as the plugins receive it.
using WallTime = std::chrono::system_clock::time_point;

/// Returns whole microseconds since the Unix epoch (sub-microsecond part dropped).
int64_t ToUnixMicros(WallTime t);

/// Returns cur - prev when cur is greater, else 0 (a counter that went down).
int64_t CheckDiff(int64_t cur, int64_t prev);

/// Returns the error "Incorrect monotonic clock values: <cur> <= <prev>" when
/// the library clock did not advance, nothing otherwise.
[[nodiscard]] toolbelt::Error CheckClock(uint64_t prev_now, uint64_t cur_now);

/// Returns true when the user gets a sample this run: uid 0, a user with
/// processes, or a user whose checked values moved since `prev` (null: none).
bool LoadIsActive(uint32_t uid, const nbx::ZrUserStat* prev, const nbx::ZrUserStat& cur);

/// Returns one sample from the previous (null: none) and current record,
/// capped by ValidateLoad; or, with an all-zero sample, the error of a clock
/// that did not advance (CheckClock) or of less than 100 clock units between
/// the two records (kDivideByZero).
LoadResult<store::LoadStats> CalculateZrUsage(int64_t time_us, const nbx::ZrUserStat* prev,
                                              const nbx::ZrUserStat& cur);

/// Caps each usage at its non-zero limit when it exceeds it or faults arose,
/// writing a debug line per capped resource (CPU, swap, memory, processes).
void ValidateLoad(store::LoadStats& stat);

/// The usage values that the duration-weighted average weighs.
inline constexpr std::array kWeightedUsage = {&store::LoadStats::Cpu, &store::LoadStats::Swap,
                                              &store::LoadStats::Mem, &store::LoadStats::Nproc};

/// One user's samples of an aggregation interval, folded as they are taken
/// into what both averages need, so that the samples themselves need not be
/// kept. Folding is in sample order, with the averages' own arithmetic.
struct UsageSums {
  uint32_t count = 0;  // samples folded
  /// Faults summed and Cpu and Nproc summed (unsigned 32-bit), the largest
  /// limits, the changed flags of any sample; the other fields stay 0.
  store::LoadStats plain;
  /// Swap and Mem summed as double.
  double swap = 0;
  double mem = 0;
  /// The samples' durations summed, as double: the weights.
  double weights = 0;
  /// Per entry of kWeightedUsage, its values times their weights, summed.
  std::array<double, kWeightedUsage.size()> weighted{};

  /// Folds in one more sample, after those folded so far.
  void Add(const store::LoadStats& sample);
  bool operator==(const UsageSums&) const = default;
};

/// Returns the samples folded in order.
UsageSums SumSamples(std::span<const store::LoadStats> samples);

/// Fills `row` with the plain average over `iterations` (missing samples count
/// as zero); sums faults, keeps the largest limits. Returns the error
/// kDivideByZero when the low 32 bits of `iterations` are 0.
[[nodiscard]] toolbelt::Error Average(store::LoadStats& row, const UsageSums& sums,
                                      int64_t iterations);
[[nodiscard]] toolbelt::Error Average(store::LoadStats& row,
                                      std::span<const store::LoadStats> samples,
                                      int64_t iterations);

/// Fills `row` with the duration-weighted average of the samples; sums
/// faults, keeps the largest limits. Zero total duration gives zero averages.
void WeightedAverage(store::LoadStats& row, const UsageSums& sums);
void WeightedAverage(store::LoadStats& row, std::span<const store::LoadStats> samples);

/// True when any of Cpu, CpuFault, SwapFault, MemFault, Nproc, NprocFault is not 0.
bool HasLoad(const store::LoadStats& row);

/// True when an aggregated row is stored: uid 0, changed limits or process
/// count, or load.
bool KeepRow(const store::LoadStats& row);

/// Returns a one-line dump of a sample or row ("{Uid:1001 Time:... Cpu:...}").
std::string DumpLoadStats(const store::LoadStats& stat);

}  // namespace zr::load
