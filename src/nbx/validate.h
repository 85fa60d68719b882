#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "nbx/records.h"

namespace zr::nbx {

/// Receives one debug line's text (without time prefix); the program decides
/// whether it is written.
using DebugSink = std::function<void(std::string_view line)>;

/// Replaces each negative value of the twelve checked fields (kCheckedFields)
/// by 0, in that order, passing "<label> <value> < 0" to `debug` first (when set).
void ValidateStat(ZrUserStat& stat, const DebugSink& debug = {});

/// Returns true when any of the twelve checked fields differs between the
/// previous and the current sample of one user.
bool StatChanged(const ZrUserStat& prev, const ZrUserStat& cur);

/// Returns a one-line dump of the record ("{ZrUid:1001 ZrRid:0 ZrusLimits:{...} ...}").
std::string FormatOperand(const ZrUserStat& stat);
/// Returns a one-line dump of the counters ("{ZrNow:1 ZrCpu:5 ...}").
std::string FormatOperand(const LibZRUsage& usage);

}  // namespace zr::nbx
