#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/plugin.h"
#include "daemon/plugin_context.h"
#include "store/database.h"
#include "toolbelt/ini.h"
#include "toolbelt/paths.h"

namespace zr::daemon {

/// Pure: the named entry's Interval, or `loop_interval` when it is 0;
/// nullopt when no entry has exactly that name.
std::optional<std::chrono::nanoseconds> FindPluginInterval(const std::vector<Plugin>& plugins,
                                                           std::string_view name,
                                                           std::chrono::nanoseconds loop_interval);

/// Pure: whole collection intervals per aggregation interval, at least 1 (a
/// loop longer than the aggregation still collects once per aggregation);
/// 0 when `collect` <= 0.
int64_t IterationsFor(std::chrono::nanoseconds aggregate, std::chrono::nanoseconds collect);

/// The daemon's state for the life of the process: the plugin table,
/// DisabledPlugins, LoopInterval, Iterations, ExitRequested, the configuration
/// values and the database. LoopInterval, Iterations and ExitRequested are
/// atomic (read across threads); everything else is written before the
/// scheduler starts or only on the scheduler thread.
class Daemon final : public PluginContext {
 public:
  explicit Daemon(toolbelt::Paths paths = {});
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// The plugin table in run order.
  std::vector<Plugin>& Plugins() { return plugins_; }
  const std::vector<Plugin>& Plugins() const { return plugins_; }
  /// Puts `steps` into the entry of that name. Aborts with "Incorrect plugin
  /// name: <name>" when no entry has the name.
  void BindPlugin(PluginSteps steps);

  /// The named entry's Interval, or LoopInterval when it is 0. Aborts with
  /// "Incorrect plugin name: <name>" when no entry has the name.
  std::chrono::nanoseconds GetPluginInterval(std::string_view name) const;
  /// Sets the named entry's Interval; aborts like GetPluginInterval.
  void SetPluginInterval(std::string_view name, std::chrono::nanoseconds interval);
  /// Iterations = aggregation interval / collection interval, with a debug line.
  void CalculateIterations();

  /// Debug line "MainLoop exit requested", then sets ExitRequested. Thread-safe.
  void ExitMainLoop();
  /// Thread-safe.
  bool ExitRequested() const { return exit_requested_.load(); }

  /// Thread-safe.
  std::chrono::nanoseconds LoopInterval() const {
    return std::chrono::nanoseconds(loop_interval_ns_.load());
  }
  /// Thread-safe.
  void SetLoopInterval(std::chrono::nanoseconds d) { loop_interval_ns_.store(d.count()); }

  const std::vector<std::string>& DisabledPlugins() const { return disabled_plugins_; }
  toolbelt::ConfigMap& Config() { return config_; }
  const toolbelt::ConfigMap& Config() const { return config_; }

  void SetMinUid(uint32_t v) { min_uid_ = v; }
  void SetKeepStats(std::chrono::nanoseconds v) { keep_stats_ = v; }
  void SetMaxUnusedDbPages(int64_t v) { max_unused_db_pages_ = v; }
  void SetDatabase(std::unique_ptr<store::Database> db) { db_ = std::move(db); }

  store::Database& Db() override;
  uint32_t MinUid() const override { return min_uid_; }
  std::chrono::nanoseconds KeepStats() const override { return keep_stats_; }
  int64_t MaxUnusedDbPages() const override { return max_unused_db_pages_; }
  int64_t Iterations() const override { return iterations_.load(); }
  const toolbelt::Paths& GetPaths() const override { return paths_; }
  void DisablePlugin(const std::string& name) override { disabled_plugins_.push_back(name); }

 private:
  /// The entry of that name; aborts like GetPluginInterval.
  Plugin& entry(std::string_view name);

  toolbelt::Paths paths_;
  std::vector<Plugin> plugins_;
  std::vector<std::string> disabled_plugins_;
  std::atomic<int64_t> loop_interval_ns_{0};
  std::atomic<int64_t> iterations_{0};
  std::atomic<bool> exit_requested_{false};
  toolbelt::ConfigMap config_;
  uint32_t min_uid_ = 1000;
  std::chrono::nanoseconds keep_stats_ = std::chrono::hours(24 * 7);
  int64_t max_unused_db_pages_ = 1000;
  std::unique_ptr<store::Database> db_;
};

}  // namespace zr::daemon
