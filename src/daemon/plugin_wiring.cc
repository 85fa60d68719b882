#include "daemon/plugin_wiring.h"

#include <memory>

#include "load/load_statistics.h"
#include "nbx/limits_library.h"

namespace zr::daemon {

// The one place where table entries meet the components that do the work.
// Each component keeps its state in an object owned by the Funcs' captures
// (a shared_ptr), created here from `ctx` once the database is open.
PluginFuncs MakePluginFuncs(PluginContext& ctx) {
  (void)ctx;
  const PluginFunc nothing = [](WallTime) {};
  PluginFuncs funcs;
  // Entries 1-4: the load history, over the real limits library.
  struct Load {
    nbx::RealLimitsLibrary library;
    load::LoadStatistics stats;
    explicit Load(PluginContext& c) : stats(library, c.Db(), c.MinUid()) {}
  };
  auto load = std::make_shared<Load>(ctx);
  funcs.collect = [load](WallTime start) { load->stats.Collect(start); };
  funcs.aggregate = [load, &ctx](WallTime start) {
    load->stats.Aggregate(start, ctx.Iterations());
  };
  funcs.save = [load](WallTime start) { load->stats.Save(start); };
  funcs.truncate_load = [load, &ctx](WallTime start) {
    load->stats.Truncate(start, ctx.KeepStats());
  };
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
