#pragma once

#include <vector>

#include "daemon/plugin.h"
#include "daemon/plugin_context.h"

namespace zr::daemon {

// The plugin table itself (name, interval, work, failure handler per row) is
// kPluginTable in plugin_table.cc; these two functions are its only readers.

/// The table's entries in run order, with their names and intervals; Funcs
/// doing nothing and no failure handlers until bound.
std::vector<Plugin> DefaultPlugins();

/// Creates the plugins' own state (sample store, quota buffers) on `ctx` and
/// returns the work and failure handler of every table entry, by name. Called
/// once at start, after the database is open, the schema created and the
/// retention read; `ctx` outlives the returned functions.
std::vector<PluginSteps> MakePluginSteps(PluginContext& ctx);

}  // namespace zr::daemon
