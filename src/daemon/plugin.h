#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "toolbelt/failure_policy.h"

namespace zr::daemon {

/// Wall-clock time point of a loop start, as plugins receive it.
using WallTime = std::chrono::system_clock::time_point;

/// A plugin's work; called with the start time of the current loop. Throws
/// when the run fails.
using PluginFunc = std::function<void(WallTime start)>;

/// One entry of the plugin table.
struct Plugin {
  std::string Name;
  std::chrono::nanoseconds Interval{0};  // 0: every loop
  PluginFunc Func;
  /// Receives the message of a failure that ended Func; the walk then goes
  /// on. Empty: the failure ends the daemon.
  toolbelt::FailureHandler OnFailure;
};

/// The work of the table entry named `name`, bound to that entry at start.
struct PluginSteps {
  std::string_view name;
  PluginFunc run;
  toolbelt::FailureHandler on_failure;
};

inline constexpr const char* kCollectZrUsagesPlugin = "CollectZrUsagesPlugin";
inline constexpr const char* kAggregateZrUsagesPlugin = "AggregateZrUsagesPlugin";
inline constexpr const char* kSaveZrUsagesPlugin = "SaveZrUsagesPlugin";
inline constexpr const char* kTruncateZrUsagesPlugin = "TruncateZrUsagesPlugin";
inline constexpr const char* kUserQuotaPlugin = "UserQuotaPlugin";
inline constexpr const char* kGroupQuotaPlugin = "GroupQuotaPlugin";
inline constexpr const char* kTruncateQuotaStatsPlugin = "TruncateQuotaStatsPlugin";
inline constexpr const char* kVacuumDbPlugin = "VacuumDbPlugin";

/// The plugins that a quota failure disables, in the order they are appended
/// to DisabledPlugins.
inline constexpr std::array<const char*, 3> kQuotaPlugins = {kUserQuotaPlugin, kGroupQuotaPlugin,
                                                             kTruncateQuotaStatsPlugin};

}  // namespace zr::daemon
