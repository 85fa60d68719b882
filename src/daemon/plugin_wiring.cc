#include "daemon/plugin_wiring.h"

#include <memory>

#include "load/load_statistics.h"
#include "nbx/limits_library.h"
#include "quota/quota_plugins.h"
#include "vacuum/vacuum.h"

namespace zr::daemon {

// The one place where table entries meet the components that do the work.
// Each component keeps its state in an object owned by the Funcs' captures
// (a shared_ptr), created here from `ctx` once the database is open.
PluginFuncs MakePluginFuncs(PluginContext& ctx) {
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
  // Entries 5-7: quota snapshots from the quota report tool and their
  // truncation; a failure of any of them disables all three.
  auto quota_plugins = std::make_shared<quota::QuotaPlugins>(
      ctx.Db(), ctx.GetPaths().repquota, ctx.MinUid(), [&ctx] {
        for (const std::string& name : quota::QuotaPluginNames()) ctx.DisablePlugin(name);
      });
  funcs.user_quota = [quota_plugins](WallTime start) { quota_plugins->RunUser(start); };
  funcs.group_quota = [quota_plugins](WallTime start) { quota_plugins->RunGroup(start); };
  funcs.truncate_quota = [quota_plugins, &ctx](WallTime start) {
    quota_plugins->Truncate(start, ctx.KeepStats());
  };
  // Entry 8: a failed compaction is logged and waits for its next turn.
  funcs.vacuum = [&ctx](WallTime) {
    vacuum::RunVacuumPlugin(ctx.GetPaths().sqlite3, ctx.GetPaths().db_path, ctx.MaxUnusedDbPages());
  };
  return funcs;
}

}  // namespace zr::daemon
