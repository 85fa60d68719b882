#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "load/load_state.h"
#include "load/usage.h"
#include "nbx/limits_library.h"
#include "store/database.h"

namespace zr::load {

/// The daemon's load history: sampling every loop, one row per user and
/// aggregation interval, saving and truncation. Each step throws LoadError
/// when it fails; the daemon runs it under its failure handler
/// (LoadStatsErrorHandler, or SaveErrorHandler for Save), which in debug mode
/// stands aside. Not thread-safe: the scheduler thread calls every step.
class LoadStatistics {
 public:
  /// `library` and `db` must outlive this object.
  LoadStatistics(nbx::LimitsLibrary& library, store::Database& db, uint32_t min_uid);

  /// Takes a sample and folds one record per active user into the samples
  /// (the first run after start or a failure only primes). Throws LoadError
  /// "Failed to get ZR statistics: <text>" when no sample can be taken. A user
  /// whose usage cannot be computed is handled by LoadStatsErrorHandler on the
  /// spot and gets an all-zero record, and the run goes on; in debug mode that
  /// failure is thrown instead.
  void Collect(WallTime start);
  /// Folds each user's samples into one row, keeps the informative rows for
  /// saving and empties the samples. Pending rows 24 hours old or older are
  /// dropped, with one log line that counts them. Throws LoadError (integer
  /// divide by zero) when a plain average is due and the low 32 bits of
  /// `iterations` are 0.
  void Aggregate(WallTime start, int64_t iterations);
  /// Writes all pending rows, oldest first, in one transaction. Throws
  /// LoadError "Error writting LoadStats to database" when that fails; the
  /// rows then stay pending for the next save.
  void Save(WallTime start);
  /// Deletes rows with time at or before start - keep_stats. Throws LoadError
  /// "Error deleting LoadStats from database" when that fails.
  void Truncate(WallTime start, std::chrono::nanoseconds keep_stats);

  /// The failure handler of Collect, Aggregate and Truncate: logs `message`
  /// unless a failure is already logged and no step succeeded since, then
  /// drops the samples and the previous sample, so the next collection only
  /// primes. The rows waiting to be saved are kept.
  void LoadStatsErrorHandler(std::string_view message);
  /// The failure handler of Save: logs `message` once until a save succeeds.
  /// The rows stay pending and the samples of the running minute are kept.
  void SaveErrorHandler(std::string_view message);

  /// The state, for inspection.
  const LoadState& State() const { return state_; }

  /// Test hook: folds `sample` into the samples of `uid`, as a collection does.
  void AddSampleForTesting(uint32_t uid, const store::LoadStats& sample);
  /// Test hook: queues `rows` for the next save, as an aggregation does.
  void QueueRowsForTesting(std::span<const store::LoadStats> rows);

 private:
  LoadResult<store::LoadStats> calculate(int64_t time_us, const nbx::ZrUserStat* prev,
                                         const nbx::ZrUserStat& cur);
  void userFailed(std::string_view message);
  void stepSucceeded();

  nbx::LimitsLibrary& library_;
  store::Database& db_;
  uint32_t min_uid_;
  LoadState state_;
};

}  // namespace zr::load
