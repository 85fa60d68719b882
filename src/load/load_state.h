#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "load/usage.h"
#include "nbx/records.h"
#include "store/records.h"

namespace zr::load {

/// One sample of all kept users, keyed by uid.
using ZrStatsMap = std::unordered_map<uint32_t, nbx::ZrUserStat>;

/// Per uid, the samples taken since the last aggregation, folded in order.
using LoadStatsMap = std::unordered_map<uint32_t, UsageSums>;

/// Room reserved in advance for the rows of one aggregation; not a bound.
inline constexpr size_t kPendingCapacity = 5000;

/// The daemon's load statistics state; used only on the scheduler thread.
struct LoadState {
  /// Absent before the first sample and after a handled failure (the next
  /// collection then only primes); distinct from an empty sample.
  std::optional<ZrStatsMap> PrevStats;
  LoadStatsMap UsageSamples;
  /// Rows not saved yet, oldest first: those of the last aggregation and of
  /// every save that failed since the last one that succeeded.
  std::vector<store::LoadStats> PendingLoadStats;
  /// A failure of a load step is logged once; set until a step succeeds.
  bool LoadErrorLogged = false;
  /// A failed save is logged once; set until a save succeeds.
  bool SaveErrorLogged = false;

  LoadState() { InitLoadStatsList(); }

  /// Replaces UsageSamples by a new empty map.
  void InitStatsMap() { UsageSamples = LoadStatsMap(); }
  /// Replaces PendingLoadStats by a new empty list with room for 5000 rows.
  void InitLoadStatsList() {
    PendingLoadStats = std::vector<store::LoadStats>();
    PendingLoadStats.reserve(kPendingCapacity);
  }
};

}  // namespace zr::load
