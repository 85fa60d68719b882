#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "load/load_state.h"
#include "nbx/limits_library.h"
#include "toolbelt/error.h"

namespace zr::load {

/// One sample of all users, or why it could not be taken.
struct ZrStatsResult {
  std::optional<ZrStatsMap> stats;  // absent on failure
  toolbelt::Error error;
};

/// Takes one sample of every user with uid >= min_uid, each record validated
/// (a later record of the same uid replaces an earlier one). Fails with "ZR
/// limiting is disabled", "init error <text>" or "get limits error <text>";
/// the handle is released on every way out. Never throws for library results.
ZrStatsResult GetZrStats(nbx::LimitsLibrary& library, uint32_t min_uid);

/// Returns "map[uid:{...} ...]" with the uids in ascending order.
std::string DumpZrStatsMap(const ZrStatsMap& stats);

}  // namespace zr::load
