#include "load/load_statistics.h"

#include <malloc.h>

#include <string>

#include "load/load_error.h"
#include "load/zr_stats.h"
#include "store/unsaved_rows.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/verbose_log.h"

namespace zr::load {
namespace {

// The dropped samples, the saved rows and a replaced previous sample sit
// between chunks that stay alive, so the allocator keeps their pages. Handing
// whole free pages back to the system right after they are dropped keeps the
// resident size near what is live; the heap walk costs well under a
// millisecond against a loop of seconds.
void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace

LoadStatistics::LoadStatistics(nbx::LimitsLibrary& library, store::Database& db, uint32_t min_uid)
    : library_(library), db_(db), min_uid_(min_uid) {}

void LoadStatistics::LoadStatsErrorHandler(std::string_view message) {
  toolbelt::LogOnce(state_.LoadErrorLogged, message);
  // Only the samples go: rows already aggregated carry finished minutes,
  // which the next successful save still writes.
  state_.InitStatsMap();
  state_.PrevStats.reset();
}

void LoadStatistics::SaveErrorHandler(std::string_view message) {
  toolbelt::LogOnce(state_.SaveErrorLogged, message);
}

void LoadStatistics::stepSucceeded() { state_.LoadErrorLogged = false; }

void LoadStatistics::userFailed(std::string_view message) {
  // Handled here so that the remaining users are still collected; in debug
  // mode it ends the step like any other failure.
  if (toolbelt::IsDebug()) throw LoadError(std::string(message));
  LoadStatsErrorHandler(message);
}

void LoadStatistics::Collect(WallTime start) {
  ZrStatsResult sample = GetZrStats(library_, min_uid_);
  if (sample.error) throw LoadError("Failed to get ZR statistics: " + *sample.error);
  stepSucceeded();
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
    const LoadResult<store::LoadStats> usage = calculate(time_us, prev, cur);
    // The user keeps the all-zero record of a failed calculation; every
    // later user of this run then finds no previous record.
    if (usage.error) userFailed(*usage.error);
    if (uid != 0 && verbose) {
      toolbelt::VerboseLog("Load for ZrId", uid, "=", DumpLoadStats(usage.value));
    }
    state_.UsageSamples[uid].Add(usage.value);
  }
  state_.PrevStats = std::move(sample.stats);
  returnFreedMemory();
}

LoadResult<store::LoadStats> LoadStatistics::calculate(int64_t time_us, const nbx::ZrUserStat* prev,
                                                       const nbx::ZrUserStat& cur) {
  if (prev != nullptr) {
    if (toolbelt::Error clock = CheckClock(prev->ZrusUsage.ZrNow, cur.ZrusUsage.ZrNow)) {
      return {{}, std::move(clock)};
    }
    // A clock that advanced counts as a success, even if the division fails.
    stepSucceeded();
  }
  return CalculateZrUsage(time_us, prev, cur);
}

void LoadStatistics::Aggregate(WallTime start, int64_t iterations) {
  const int64_t time_us = ToUnixMicros(start);
  const bool verbose = toolbelt::IsVerbose();
  for (const auto& [uid, sums] : state_.UsageSamples) {
    store::LoadStats row;
    row.Uid = uid;
    row.Time = time_us;
    const bool weighted = static_cast<int64_t>(sums.count) == iterations;
    if (weighted) {
      WeightedAverage(row, sums);
    } else if (toolbelt::Error error = Average(row, sums, iterations)) {
      throw LoadError(*error);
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
    // save (SaveErrorHandler leaves them and the samples alone).
    throw LoadError("Error writting LoadStats to database");
  }
  state_.SaveErrorLogged = false;
  stepSucceeded();
  state_.InitLoadStatsList();
  returnFreedMemory();
}

void LoadStatistics::Truncate(WallTime start, std::chrono::nanoseconds keep_stats) {
  const int64_t cutoff =
      ToUnixMicros(start - std::chrono::duration_cast<WallTime::duration>(keep_stats));
  try {
    store::DeleteLoadStatsUpTo(db_, cutoff);
  } catch (const std::exception&) {
    throw LoadError("Error deleting LoadStats from database");
  }
  stepSucceeded();
}

void LoadStatistics::AddSampleForTesting(uint32_t uid, const store::LoadStats& sample) {
  state_.UsageSamples[uid].Add(sample);
}

void LoadStatistics::QueueRowsForTesting(std::span<const store::LoadStats> rows) {
  state_.PendingLoadStats.insert(state_.PendingLoadStats.end(), rows.begin(), rows.end());
}

}  // namespace zr::load
