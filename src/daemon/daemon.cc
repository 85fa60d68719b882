#include "daemon/daemon.h"

#include <algorithm>
#include <stdexcept>

#include "toolbelt/fatal.h"
#include "toolbelt/verbose_log.h"

namespace zr::daemon {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::vector<Plugin> DefaultPlugins() {
  const PluginFunc nothing = [](WallTime) {};
  return {
      {kCollectZrUsagesPlugin, nanoseconds(0), nothing},
      {kAggregateZrUsagesPlugin, seconds(60), nothing},
      {kSaveZrUsagesPlugin, seconds(60), nothing},
      {kTruncateZrUsagesPlugin, seconds(3600), nothing},
      {kUserQuotaPlugin, seconds(300), nothing},
      {kGroupQuotaPlugin, seconds(300), nothing},
      {kTruncateQuotaStatsPlugin, seconds(3600), nothing},
      {kVacuumDbPlugin, seconds(86400), nothing},
  };
}

std::optional<nanoseconds> FindPluginInterval(const std::vector<Plugin>& plugins,
                                              std::string_view name, nanoseconds loop_interval) {
  for (const auto& p : plugins) {
    if (p.Name == name) return p.Interval == nanoseconds(0) ? loop_interval : p.Interval;
  }
  return std::nullopt;
}

int64_t IterationsFor(nanoseconds aggregate, nanoseconds collect) {
  // Before the loop interval is set the collector's interval is 0; no
  // division then, and never a negative count.
  if (collect <= nanoseconds(0) || aggregate <= nanoseconds(0)) return 0;
  // A loop longer than the aggregation interval still collects once per
  // aggregation; counting 0 would make every aggregation divide by zero.
  return std::max<int64_t>(1, aggregate / collect);
}

Daemon::Daemon(toolbelt::Paths paths) : paths_(std::move(paths)), plugins_(DefaultPlugins()) {
  disabled_plugins_.reserve(100);
}

void Daemon::BindPluginFuncs(PluginFuncs funcs) {
  PluginFunc* in_order[] = {&funcs.collect,        &funcs.aggregate,  &funcs.save,
                            &funcs.truncate_load,  &funcs.user_quota, &funcs.group_quota,
                            &funcs.truncate_quota, &funcs.vacuum};
  static_assert(std::size(in_order) == 8);
  for (size_t i = 0; i < plugins_.size(); ++i) {
    if (*in_order[i]) plugins_[i].Func = std::move(*in_order[i]);
  }
}

nanoseconds Daemon::GetPluginInterval(std::string_view name) const {
  const auto interval = FindPluginInterval(plugins_, name, LoopInterval());
  if (!interval) toolbelt::Abort("Incorrect plugin name: " + std::string(name));
  return *interval;
}

void Daemon::SetPluginInterval(std::string_view name, nanoseconds interval) {
  for (auto& p : plugins_) {
    if (p.Name == name) {
      p.Interval = interval;
      return;
    }
  }
  toolbelt::Abort("Incorrect plugin name: " + std::string(name));
}

void Daemon::CalculateIterations() {
  const nanoseconds aggregate = GetPluginInterval(kAggregateZrUsagesPlugin);
  const nanoseconds collect = GetPluginInterval(kCollectZrUsagesPlugin);
  iterations_.store(IterationsFor(aggregate, collect));
  toolbelt::VerboseLog("agregation interval:", aggregate, "collect interval:", collect,
                       "iterations:", iterations_.load());
}

void Daemon::ExitMainLoop() {
  toolbelt::VerboseLog("MainLoop exit requested");
  exit_requested_.store(true);
}

store::Database& Daemon::Db() {
  if (!db_) throw std::logic_error("the statistics database is not open yet");
  return *db_;
}

}  // namespace zr::daemon
