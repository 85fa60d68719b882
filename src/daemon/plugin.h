#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zr::daemon {

/// Wall-clock time point of a loop start, as plugins receive it.
using WallTime = std::chrono::system_clock::time_point;

/// A plugin's work; called with the start time of the current loop.
using PluginFunc = std::function<void(WallTime start)>;

/// One entry of the plugin table.
struct Plugin {
  std::string Name;
  std::chrono::nanoseconds Interval{0};  // 0: every loop
  PluginFunc Func;
};

inline constexpr const char* kCollectZrUsagesPlugin = "CollectZrUsagesPlugin";
inline constexpr const char* kAggregateZrUsagesPlugin = "AggregateZrUsagesPlugin";
inline constexpr const char* kSaveZrUsagesPlugin = "SaveZrUsagesPlugin";
inline constexpr const char* kTruncateZrUsagesPlugin = "TruncateZrUsagesPlugin";
inline constexpr const char* kUserQuotaPlugin = "UserQuotaPlugin";
inline constexpr const char* kGroupQuotaPlugin = "GroupQuotaPlugin";
inline constexpr const char* kTruncateQuotaStatsPlugin = "TruncateQuotaStatsPlugin";
inline constexpr const char* kVacuumDbPlugin = "VacuumDbPlugin";

}  // namespace zr::daemon
