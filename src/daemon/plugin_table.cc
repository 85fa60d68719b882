#include "daemon/plugin_table.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "load/load_statistics.h"
#include "nbx/limits_library.h"
#include "quota/quota_plugins.h"
#include "vacuum/vacuum.h"

namespace zr::daemon {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Table order is run order within a loop. Only the quota samplers' intervals
// change, by configuration at start.
std::vector<Plugin> DefaultPlugins() {
  const auto entry = [](const char* name, nanoseconds interval) {
    return Plugin{name, interval, [](WallTime) {}, nullptr};
  };
  return {
      entry(kCollectZrUsagesPlugin, nanoseconds(0)),
      entry(kAggregateZrUsagesPlugin, seconds(60)),
      entry(kSaveZrUsagesPlugin, seconds(60)),
      entry(kTruncateZrUsagesPlugin, seconds(3600)),
      entry(kUserQuotaPlugin, seconds(300)),
      entry(kGroupQuotaPlugin, seconds(300)),
      entry(kTruncateQuotaStatsPlugin, seconds(3600)),
      entry(kVacuumDbPlugin, seconds(86400)),
  };
}

// The one place where table entries meet the components that do the work and
// handle its failures. Each component keeps its state in an object owned by
// the functions' captures (a shared_ptr), created here from `ctx` once the
// database is open.
std::vector<PluginSteps> MakePluginSteps(PluginContext& ctx) {
  // The load history, over the real limits library. A failure is logged once
  // until a step succeeds and drops the samples; a failed save keeps its rows.
  struct Load {
    nbx::RealLimitsLibrary library;
    load::LoadStatistics stats;
    explicit Load(PluginContext& c) : stats(library, c.Db(), c.MinUid()) {}
  };
  auto load = std::make_shared<Load>(ctx);
  const toolbelt::FailureHandler load_failed = [load](std::string_view message) {
    load->stats.LoadStatsErrorHandler(message);
  };
  // Quota snapshots from the quota report tool and their truncation; a
  // failure of the tool disables all three.
  auto quota_plugins = std::make_shared<quota::QuotaPlugins>(
      ctx.Db(), ctx.GetPaths().repquota, ctx.MinUid(), [&ctx] {
        for (const char* name : kQuotaPlugins) ctx.DisablePlugin(name);
      });
  const toolbelt::FailureHandler quota_failed = [quota_plugins](std::string_view message) {
    quota_plugins->QuotaErrorHandler(message);
  };
  return {
      {kCollectZrUsagesPlugin, [load](WallTime start) { load->stats.Collect(start); }, load_failed},
      {kAggregateZrUsagesPlugin,
       [load, &ctx](WallTime start) { load->stats.Aggregate(start, ctx.Iterations()); },
       load_failed},
      {kSaveZrUsagesPlugin, [load](WallTime start) { load->stats.Save(start); },
       [load](std::string_view message) { load->stats.SaveErrorHandler(message); }},
      {kTruncateZrUsagesPlugin,
       [load, &ctx](WallTime start) { load->stats.Truncate(start, ctx.KeepStats()); }, load_failed},
      {kUserQuotaPlugin, [quota_plugins](WallTime start) { quota_plugins->RunUser(start); },
       quota_failed},
      {kGroupQuotaPlugin, [quota_plugins](WallTime start) { quota_plugins->RunGroup(start); },
       quota_failed},
      {kTruncateQuotaStatsPlugin,
       [quota_plugins, &ctx](WallTime start) { quota_plugins->Truncate(start, ctx.KeepStats()); },
       [quota_plugins](std::string_view message) { quota_plugins->TruncateErrorHandler(message); }},
      // A failed compaction is logged and waits for its next turn.
      {kVacuumDbPlugin,
       [&ctx](WallTime) {
         vacuum::VacuumDB(ctx.GetPaths().sqlite3, ctx.GetPaths().db_path, ctx.MaxUnusedDbPages());
       },
       vacuum::VacuumErrorHandler},
  };
}

}  // namespace zr::daemon
