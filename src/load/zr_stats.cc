#include "load/zr_stats.h"

#include <algorithm>
#include <vector>

#include "nbx/validate.h"
#include "toolbelt/verbose_log.h"

namespace zr::load {
namespace {

void verboseLine(std::string_view line) { toolbelt::VerboseLog(line); }

}  // namespace

ZrStatsResult GetZrStats(nbx::LimitsLibrary& library, uint32_t min_uid) {
  const nbx::NbxInitResult init = library.NbxInit();
  if (init.handle == nullptr) {
    if (init.disabled) return {std::nullopt, "ZR limiting is disabled"};
    const int err = library.NbxGetErrno();
    return {std::nullopt, "init error " + library.NbxGetErrnoDescr(err)};
  }
  nbx::NbxHandleGuard guard(library, init.handle);
  nbx::NbxLimits limits = library.NbxGetLimits(guard.get(), -1);
  if (limits.result != 0) {
    return {std::nullopt, "get limits error " + library.NbxGetErrnoDescr(limits.result)};
  }
  static const nbx::DebugSink debug = verboseLine;
  ZrStatsMap stats;
  stats.reserve(limits.stats.size());
  for (nbx::ZrUserStat& stat : limits.stats) {
    if (stat.ZrUid < min_uid) continue;
    nbx::ValidateStat(stat, debug);
    stats.insert_or_assign(stat.ZrUid, stat);
  }
  if (toolbelt::IsVerbose()) toolbelt::VerboseLog("stats:", DumpZrStatsMap(stats));
  return {std::move(stats), std::nullopt};
}

std::string DumpZrStatsMap(const ZrStatsMap& stats) {
  std::vector<const nbx::ZrUserStat*> sorted;
  sorted.reserve(stats.size());
  for (const auto& [uid, stat] : stats) sorted.push_back(&stat);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->ZrUid < b->ZrUid; });
  std::string out = "map[";
  for (const nbx::ZrUserStat* stat : sorted) {
    if (out.size() > 4) out += ' ';
    out += std::to_string(stat->ZrUid) + ":" + nbx::FormatOperand(*stat);
  }
  return out + "]";
}

}  // namespace zr::load
