/*
 * Walks the field lists of records.h to clamp, compare and print ZrUserStat records. ValidateStat
 * and StatChanged visit only the twelve checked fields. The FormatOperand dumps recurse through
 * every listed field and nest braces for sub-records.
 */
#include "nbx/validate.h"

#include <cstdint>
#include <string>

namespace zr::nbx {
namespace {

template <class R>
void formatRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  ForEachField<R>([&](const auto& field) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += ':';
    const auto& value = record.*field.member;
    // A nested record is written as its own braced list, e.g. ZrusLimits:{ZrCpu:0 ...}, while
    // plain numbers go through to_string.
    if constexpr (IsRecord<decltype(value)>) {
      formatRecord(out, value);
    } else {
      out += std::to_string(value);
    }
  });
  out += '}';
}

// Kept out of line: the check itself is a comparison per field and runs for
// every user of every reading.
template <class Checked>
[[gnu::noinline, gnu::cold]] void zeroNegative(ZrUserStat& stat, const Checked& checked,
                                               const DebugSink& debug) {
  auto& value = stat.*checked.part.*checked.member;
  if (debug) {
    std::string line = "Validation: new_st.";
    line += FieldName(checked.part);
    line += '.';
    line += FieldName(checked.member);
    line += ' ';
    line += std::to_string(value);
    line += " < 0";
    debug(line);
  }
  // Clamping happens in place, so take and any later StatChanged comparison see 0, not the
  // negative value.
  value = 0;
}

}  // namespace

void ValidateStat(ZrUserStat& stat, const DebugSink& debug) {
  ForEachCheckedField([&](const auto& checked) {
    if (stat.*checked.part.*checked.member < 0) [[unlikely]] {
      zeroNegative(stat, checked, debug);
    }
  });
}

bool StatChanged(const ZrUserStat& prev, const ZrUserStat& cur) {
  bool changed = false;
  ForEachCheckedField([&](const auto& checked) {
    // Once one field differs, || skips the remaining comparisons, though the walk still visits all
    // twelve.
    changed = changed || prev.*checked.part.*checked.member != cur.*checked.part.*checked.member;
  });
  return changed;
}

std::string FormatOperand(const ZrUserStat& stat) {
  std::string out;
  formatRecord(out, stat);
  return out;
}

std::string FormatOperand(const LibZRUsage& usage) {
  std::string out;
  formatRecord(out, usage);
  return out;
}

}  // namespace zr::nbx
