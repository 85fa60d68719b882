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

namespace {

// What the plugins work on: created once, when the database is open, and
// shared by the functions bound to the table's entries.
struct PluginState {
  explicit PluginState(PluginContext& c)
      : ctx(c),
        load(library, c.Db(), c.MinUid()),
        quota(c.Db(), c.GetPaths().repquota, c.MinUid(), [&c] {
          for (const char* name : kQuotaPlugins) c.DisablePlugin(name);
        }) {}

  PluginContext& ctx;
  nbx::RealLimitsLibrary library;
  load::LoadStatistics load;
  quota::QuotaPlugins quota;
};

// One row per plugin: its name, its interval (0: every loop), its work and
// what a failure of that work does.
struct PluginRow {
  const char* name;
  nanoseconds interval;
  void (*run)(PluginState& state, WallTime start);
  void (*on_failure)(PluginState& state, std::string_view message);
};

// A load failure is logged once until a step succeeds and drops the samples;
// a failed save keeps its rows.
void loadFailed(PluginState& s, std::string_view message) { s.load.LoadStatsErrorHandler(message); }
// A failure of the quota report tool disables all three quota plugins.
void quotaFailed(PluginState& s, std::string_view message) { s.quota.QuotaErrorHandler(message); }

// Table order is run order within a loop. Only the quota samplers' intervals
// change, by configuration at start.
constexpr PluginRow kPluginTable[] = {
    {kCollectZrUsagesPlugin, nanoseconds(0),
     [](PluginState& s, WallTime start) { s.load.Collect(start); }, loadFailed},
    {kAggregateZrUsagesPlugin, seconds(60),
     [](PluginState& s, WallTime start) { s.load.Aggregate(start, s.ctx.Iterations()); },
     loadFailed},
    {kSaveZrUsagesPlugin, seconds(60), [](PluginState& s, WallTime start) { s.load.Save(start); },
     [](PluginState& s, std::string_view message) { s.load.SaveErrorHandler(message); }},
    {kTruncateZrUsagesPlugin, seconds(3600),
     [](PluginState& s, WallTime start) { s.load.Truncate(start, s.ctx.KeepStats()); }, loadFailed},
    {kUserQuotaPlugin, seconds(300), [](PluginState& s, WallTime start) { s.quota.RunUser(start); },
     quotaFailed},
    {kGroupQuotaPlugin, seconds(300),
     [](PluginState& s, WallTime start) { s.quota.RunGroup(start); }, quotaFailed},
    {kTruncateQuotaStatsPlugin, seconds(3600),
     [](PluginState& s, WallTime start) { s.quota.Truncate(start, s.ctx.KeepStats()); },
     [](PluginState& s, std::string_view message) { s.quota.TruncateErrorHandler(message); }},
    // A failed compaction is logged and waits for its next turn.
    {kVacuumDbPlugin, seconds(86400),
     [](PluginState& s, WallTime) {
       const toolbelt::Paths& paths = s.ctx.GetPaths();
       vacuum::VacuumDB(paths.sqlite3, paths.db_path, s.ctx.MaxUnusedDbPages());
     },
     [](PluginState&, std::string_view message) { vacuum::VacuumErrorHandler(message); }},
};

}  // namespace

std::vector<Plugin> DefaultPlugins() {
  std::vector<Plugin> plugins;
  for (const PluginRow& row : kPluginTable) {
    plugins.push_back({row.name, row.interval, [](WallTime) {}, nullptr});
  }
  return plugins;
}

std::vector<PluginSteps> MakePluginSteps(PluginContext& ctx) {
  auto state = std::make_shared<PluginState>(ctx);
  std::vector<PluginSteps> steps;
  for (const PluginRow& row : kPluginTable) {
    steps.push_back(
        {row.name, [state, run = row.run](WallTime start) { run(*state, start); },
         [state, failed = row.on_failure](std::string_view message) { failed(*state, message); }});
  }
  return steps;
}

}  // namespace zr::daemon
