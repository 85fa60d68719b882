/*
 * Holds the plugin table and the numbers the scheduler shares across threads. Name lookups walk
 * plugins_ in order and abort on an unknown name. An Interval of 0 stands for the current loop
 * interval, read at call time. Because of that, CalculateIterations must be run again whenever the
 * loop interval changes.
 */
#include "daemon/daemon.h"

#include <algorithm>
#include <stdexcept>

#include "daemon/plugin_table.h"
#include "toolbelt/fatal.h"
#include "toolbelt/verbose_log.h"

namespace zr::daemon {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::optional<nanoseconds> FindPluginInterval(const std::vector<Plugin>& plugins,
                                              std::string_view name, nanoseconds loop_interval) {
  for (const auto& p : plugins) {
    // For example, the collector's table interval is 0, so at a 5 s loop it reports 5 s.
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

// Every entry starts with a do-nothing Func and no failure handler until BindPlugin fills them.
Daemon::Daemon(toolbelt::Paths paths) : paths_(std::move(paths)), plugins_(DefaultPlugins()) {
  disabled_plugins_.reserve(100);
}

Plugin& Daemon::entry(std::string_view name) {
  for (Plugin& p : plugins_) {
    if (p.Name == name) return p;
  }
  toolbelt::Abort("Incorrect plugin name: " + std::string(name));
}

void Daemon::BindPlugin(PluginSteps steps) {
  Plugin& plugin = entry(steps.name);
  plugin.Func = std::move(steps.run);
  plugin.OnFailure = std::move(steps.on_failure);
}

nanoseconds Daemon::GetPluginInterval(std::string_view name) const {
  const auto interval = FindPluginInterval(plugins_, name, LoopInterval());
  if (!interval) toolbelt::Abort("Incorrect plugin name: " + std::string(name));
  return *interval;
}

void Daemon::SetPluginInterval(std::string_view name, nanoseconds interval) {
  entry(name).Interval = interval;
}

void Daemon::CalculateIterations() {
  // Both intervals go through GetPluginInterval, so the collector's 0 becomes the loop interval;
  // called while that is still 0, the result is 0 iterations.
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
  // A plugin that reaches this before SetDatabase throws; on the scheduler thread, RunScheduler
  // turns this into an abort with this message.
  if (!db_) throw std::logic_error("the statistics database is not open yet");
  return *db_;
}

}  // namespace zr::daemon
