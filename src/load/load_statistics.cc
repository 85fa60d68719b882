#include "load/load_statistics.h"

#include <malloc.h>

#include <algorithm>
#include <string>

#include "load/load_error.h"
#include "load/zr_stats.h"
#include "store/unsaved_rows.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/verbose_log.h"

namespace zr::load {
namespace {

// The dropped samples (about ten megabytes at ten thousand users), the saved
// rows and a replaced previous sample sit between chunks that stay alive, so
// the allocator keeps their pages. Handing whole free pages back to the system
// right after they are dropped keeps the resident size near what is live; the
// heap walk costs well under a millisecond against a loop of seconds.
void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace

LoadStatistics::LoadStatistics(nbx::LimitsLibrary& library, store::Database& db, uint32_t min_uid)
    : library_(library), db_(db), min_uid_(min_uid) {}

void LoadStatistics::Collect(WallTime start) {
  RunUnderLoadStatsErrorHandler(state_, [&] { collect(start); });
}

void LoadStatistics::collect(WallTime start) {
  ZrStatsResult sample = GetZrStats(library_, min_uid_);
  if (sample.error) throw LoadError("Failed to get ZR statistics: " + *sample.error);
  state_.LoadErrorLogged = false;
  if (!state_.PrevStats) {
    state_.PrevStats = std::move(sample.stats);
    return;
  }
  const int64_t time_us = ToUnixMicros(start);
  const bool verbose = toolbelt::IsVerbose();
  for (const auto& [uid, cur] : *sample.stats) {
    // A failed calculation resets the state, so PrevStats is looked up afresh.
    const nbx::ZrUserStat* prev = nullptr;
    if (state_.PrevStats) {
      const auto it = state_.PrevStats->find(uid);
      if (it != state_.PrevStats->end()) prev = &it->second;
    }
    if (!LoadIsActive(uid, prev, cur)) continue;
    const store::LoadStats rec = calculateZrUsage(time_us, prev, cur);
    if (uid != 0 && verbose) toolbelt::VerboseLog("Load for ZrId", uid, "=", DumpLoadStats(rec));
    std::vector<store::LoadStats>& list = state_.UsageSamples[uid];
    if (list.capacity() == 0) list.reserve(samples_per_interval_);
    list.push_back(rec);
  }
  state_.PrevStats = std::move(sample.stats);
  returnFreedMemory();
}

store::LoadStats LoadStatistics::calculateZrUsage(int64_t time_us, const nbx::ZrUserStat* prev,
                                                  const nbx::ZrUserStat& cur) {
  return RunUnderLoadStatsErrorHandler(state_, [&] {
    if (prev != nullptr) {
      CheckClock(prev->ZrusUsage.ZrNow, cur.ZrusUsage.ZrNow);
      state_.LoadErrorLogged = false;
    }
    return CalculateZrUsage(time_us, prev, cur);
  });
}

void LoadStatistics::Aggregate(WallTime start, int64_t iterations) {
  RunUnderLoadStatsErrorHandler(state_, [&] { aggregate(start, iterations); });
}

void LoadStatistics::aggregate(WallTime start, int64_t iterations) {
  // Lists of the next interval get room for the expected number of samples.
  samples_per_interval_ = static_cast<size_t>(std::clamp<int64_t>(iterations, 1, 64));
  const int64_t time_us = ToUnixMicros(start);
  const bool verbose = toolbelt::IsVerbose();
  for (const auto& [uid, samples] : state_.UsageSamples) {
    store::LoadStats row;
    row.Uid = uid;
    row.Time = time_us;
    const bool weighted = static_cast<int64_t>(samples.size()) == iterations;
    if (weighted) {
      WeightedAverage(row, samples);
    } else {
      Average(row, samples, iterations);
    }
    ValidateLoad(row);
    if (!KeepRow(row)) continue;
    if (uid != 0 && verbose) {
      toolbelt::VerboseLog(weighted ? "Weighted average load for ZrId" : "Average load for ZrId",
                           uid, "=", DumpLoadStats(row));
    }
    state_.PendingLoadStats.push_back(row);
  }
  state_.InitStatsMap();
  const int64_t cutoff =
      ToUnixMicros(start - std::chrono::duration_cast<WallTime::duration>(store::kMaxUnsavedAge));
  if (const size_t dropped = store::DropRowsUpTo(state_.PendingLoadStats, cutoff)) {
    toolbelt::LogLine(store::DroppedRowsText(dropped, "LoadStats"));
  }
  returnFreedMemory();
}

void LoadStatistics::Save(WallTime /*start*/) {
  if (state_.PendingLoadStats.empty()) return;
  try {
    // Chunked statements inside one transaction: all rows or none.
    store::InsertLoadStats(db_, state_.PendingLoadStats);
  } catch (const std::exception&) {
    // A lock held past the wait or a full disk: the rows stay for the next
    // save, and the samples of the running minute are not disturbed.
    if (toolbelt::IsDebug()) throw LoadError("Error writting LoadStats to database");
    if (!state_.SaveErrorLogged) {
      state_.SaveErrorLogged = true;
      toolbelt::LogLine("Error writting LoadStats to database");
    }
    return;
  }
  state_.SaveErrorLogged = false;
  state_.LoadErrorLogged = false;
  state_.InitLoadStatsList();
  returnFreedMemory();
}

void LoadStatistics::Truncate(WallTime start, std::chrono::nanoseconds keep_stats) {
  RunUnderLoadStatsErrorHandler(state_, [&] {
    const int64_t cutoff =
        ToUnixMicros(start - std::chrono::duration_cast<WallTime::duration>(keep_stats));
    try {
      store::DeleteLoadStatsUpTo(db_, cutoff);
    } catch (const std::exception&) {
      throw LoadError("Error deleting LoadStats from database");
    }
    state_.LoadErrorLogged = false;
  });
}

}  // namespace zr::load
