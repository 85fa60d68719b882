#include "daemon/plugin_wiring.h"

namespace zr::daemon {

// The one place where table entries meet the components that do the work.
// Each component keeps its state in an object owned by the Funcs' captures
// (a shared_ptr), created here from `ctx` once the database is open.
PluginFuncs MakePluginFuncs(PluginContext& ctx) {
  (void)ctx;
  const PluginFunc nothing = [](WallTime) {};
  PluginFuncs funcs;
  // Entries 1-4 run nothing until the load history (sampling, aggregation,
  // saving, truncation) is wired in here.
  funcs.collect = nothing;
  funcs.aggregate = nothing;
  funcs.save = nothing;
  funcs.truncate_load = nothing;
  // Entries 5-7 run nothing until the quota snapshots and their truncation are
  // wired in here.
  funcs.user_quota = nothing;
  funcs.group_quota = nothing;
  funcs.truncate_quota = nothing;
  // Entry 8 runs nothing until the database vacuum is wired in here.
  funcs.vacuum = nothing;
  return funcs;
}

}  // namespace zr::daemon
