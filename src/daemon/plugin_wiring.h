#pragma once

#include "daemon/plugin.h"
#include "daemon/plugin_context.h"

namespace zr::daemon {

/// The eight plugin Funcs, one per table entry.
struct PluginFuncs {
  PluginFunc collect;         // CollectZrUsagesPlugin
  PluginFunc aggregate;       // AggregateZrUsagesPlugin
  PluginFunc save;            // SaveZrUsagesPlugin
  PluginFunc truncate_load;   // TruncateZrUsagesPlugin
  PluginFunc user_quota;      // UserQuotaPlugin
  PluginFunc group_quota;     // GroupQuotaPlugin
  PluginFunc truncate_quota;  // TruncateQuotaStatsPlugin
  PluginFunc vacuum;          // VacuumDbPlugin
};

/// Creates the plugins' own state (sample store, quota buffers) on `ctx` and
/// returns the Funcs bound to it. Called once at start, after the database is
/// open, the schema created and the retention read; `ctx` outlives the Funcs.
PluginFuncs MakePluginFuncs(PluginContext& ctx);

}  // namespace zr::daemon
