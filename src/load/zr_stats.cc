/*
 * Takes one sample of all users through ReadLimits: the sink reserves room, keeps only uids at or
 * above min_uid and stores each kept record in a map keyed by uid. A failed reading becomes a
 * single line of text and no map. DumpZrStatsMap renders a map in ascending uid order for the
 * verbose log.
 */
#include "load/zr_stats.h"

#include <algorithm>
#include <vector>

#include "nbx/limits_reader.h"
#include "nbx/validate.h"
#include "toolbelt/verbose_log.h"

namespace zr::load {
namespace {

void verboseLine(std::string_view line) { toolbelt::VerboseLog(line); }

std::string errorText(const nbx::LimitsError& error) {
  using Kind = nbx::LimitsError::Kind;
  // A disabled host has no error number or description, so only the kind is reported.
  if (error.kind == Kind::kDisabled) return "ZR limiting is disabled";
  if (error.kind == Kind::kInit) return "init error " + error.text;
  return "get limits error " + error.text;
}

}  // namespace

ZrStatsResult GetZrStats(nbx::LimitsLibrary& library, uint32_t min_uid) {
  ZrStatsMap stats;
  const std::optional<nbx::LimitsError> error = nbx::ReadLimits(
      library,
      {
          .expect = [&stats](size_t count) { stats.reserve(count); },
          .keep = [min_uid](const nbx::ZrUserStat& record) { return record.ZrUid >= min_uid; },
          .take =
              [&stats](const nbx::ZrUserStat& record) {
                // A later record for the same uid replaces the earlier one instead of being
                // dropped.
                stats.insert_or_assign(record.ZrUid, record);
              },
          .debug = verboseLine,
      });
  if (error) return {std::nullopt, errorText(*error)};
  // The dump sorts and formats every record, so it is built only in verbose mode.
  if (toolbelt::IsVerbose()) toolbelt::VerboseLog("stats:", DumpZrStatsMap(stats));
  return {std::move(stats), std::nullopt};
}

std::string DumpZrStatsMap(const ZrStatsMap& stats) {
  // Pointers are sorted instead of records, so the output is in ascending uid whatever order the
  // map iterates in.
  std::vector<const nbx::ZrUserStat*> sorted;
  sorted.reserve(stats.size());
  for (const auto& [uid, stat] : stats) sorted.push_back(&stat);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->ZrUid < b->ZrUid; });
  std::string out = "map[";
  for (const nbx::ZrUserStat* stat : sorted) {
    // A size above 4 means an entry already follows "map[".
    if (out.size() > 4) out += ' ';
    out += std::to_string(stat->ZrUid) + ":" + nbx::FormatOperand(*stat);
  }
  return out + "]";
}

}  // namespace zr::load
