#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "nbx/records.h"
#include "store/records.h"

namespace zr::load {

/// Wall-clock loop start time, as the plugins receive it.
using WallTime = std::chrono::system_clock::time_point;

/// Returns whole microseconds since the Unix epoch (sub-microsecond part dropped).
int64_t ToUnixMicros(WallTime t);

/// Returns cur - prev when cur is greater, else 0 (a counter that went down).
int64_t CheckDiff(int64_t cur, int64_t prev);

/// Throws LoadError "Incorrect monotonic clock values: <cur> <= <prev>" when
/// the library clock did not advance.
void CheckClock(uint64_t prev_now, uint64_t cur_now);

/// Returns true when the user gets a sample this run: uid 0, a user with
/// processes, or a user whose checked values moved since `prev` (null: none).
bool LoadIsActive(uint32_t uid, const nbx::ZrUserStat* prev, const nbx::ZrUserStat& cur);

/// Returns one sample from the previous (null: none) and current record,
/// capped by ValidateLoad. Throws LoadError on a clock that did not advance or
/// less than 100 clock units between the two records (integer divide by zero).
store::LoadStats CalculateZrUsage(int64_t time_us, const nbx::ZrUserStat* prev,
                                  const nbx::ZrUserStat& cur);

/// Caps each usage at its non-zero limit when it exceeds it or faults arose,
/// writing a debug line per capped resource (CPU, swap, memory, processes).
void ValidateLoad(store::LoadStats& stat);

/// Fills `row` with the plain average over `iterations` (missing samples count
/// as zero); sums faults, keeps the largest limits. Throws LoadError (integer
/// divide by zero) when the low 32 bits of `iterations` are 0.
void Average(store::LoadStats& row, std::span<const store::LoadStats> samples, int64_t iterations);

/// Fills `row` with the duration-weighted average of the samples; sums
/// faults, keeps the largest limits. Zero total duration gives zero averages.
void WeightedAverage(store::LoadStats& row, std::span<const store::LoadStats> samples);

/// True when any of Cpu, CpuFault, SwapFault, MemFault, Nproc, NprocFault is not 0.
bool HasLoad(const store::LoadStats& row);

/// True when an aggregated row is stored: uid 0, changed limits or process
/// count, or load.
bool KeepRow(const store::LoadStats& row);

/// Returns a one-line dump of a sample or row ("{Uid:1001 Time:... Cpu:...}").
std::string DumpLoadStats(const store::LoadStats& stat);

}  // namespace zr::load
