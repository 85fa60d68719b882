#pragma once

#include <chrono>
#include <cstdint>

#include "load/load_state.h"
#include "load/usage.h"
#include "nbx/limits_library.h"
#include "store/database.h"

namespace zr::load {

/// The daemon's load history: sampling every loop, one row per user and
/// aggregation interval, saving and truncation. Each step runs under the load
/// failure handler: a failure is logged once until the next success, the
/// state is reset and the step returns; in debug mode the failure propagates.
/// Not thread-safe: the scheduler thread calls every step.
class LoadStatistics {
 public:
  /// `library` and `db` must outlive this object.
  LoadStatistics(nbx::LimitsLibrary& library, store::Database& db, uint32_t min_uid);

  /// Takes a sample and appends one record per active user to the samples
  /// (the first run after start or a failure only primes).
  void Collect(WallTime start);
  /// Folds each user's samples into one row, keeps the informative rows for
  /// saving and empties the samples. Pending rows 24 hours old or older are
  /// dropped, with one log line that counts them.
  void Aggregate(WallTime start, int64_t iterations);
  /// Writes all pending rows, oldest first, in one transaction. On failure
  /// they stay pending for the next save and the failure is logged once
  /// until a save succeeds; the samples are not touched.
  void Save(WallTime start);
  /// Deletes rows with time at or before start - keep_stats.
  void Truncate(WallTime start, std::chrono::nanoseconds keep_stats);

  /// The state, for inspection.
  const LoadState& State() const { return state_; }
  LoadState& MutableState() { return state_; }

 private:
  void collect(WallTime start);
  store::LoadStats calculateZrUsage(int64_t time_us, const nbx::ZrUserStat* prev,
                                    const nbx::ZrUserStat& cur);
  void aggregate(WallTime start, int64_t iterations);

  nbx::LimitsLibrary& library_;
  store::Database& db_;
  uint32_t min_uid_;
  size_t samples_per_interval_ = 12;
  LoadState state_;
};

}  // namespace zr::load
