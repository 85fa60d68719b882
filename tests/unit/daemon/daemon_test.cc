/*
 * Tests the daemon's plugin table and the helpers around its main loop: interval lookup, binding
 * functions by name, the wiring from MakePluginSteps, what a failing quota plugin disables, how
 * many collect iterations fit an aggregation interval, and choosing a role from the program name.
 * Each test builds its own Daemon, and the wiring tests give it an in-memory database before
 * calling MakePluginSteps. Unknown plugin names end the process with status 2, so those cases are
 * death tests.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/entry.h"
#include "daemon/plugin_table.h"
#include "store/database.h"
#include "toolbelt/flags.h"
#include "unit/daemon/log_lines.h"

namespace zr::daemon {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// GetPluginInterval reports a stored 0 as the loop interval, 7 s here; VacuumDbPlugin defaults to
// one day, and Plugins() shows the stored 42 s directly.
TEST(PluginTable, IntervalZeroMeansTheLoopInterval) {
  Daemon daemon;
  daemon.SetLoopInterval(seconds(7));
  EXPECT_EQ(daemon.GetPluginInterval("CollectZrUsagesPlugin"), seconds(7));
  EXPECT_EQ(daemon.GetPluginInterval("VacuumDbPlugin"), seconds(86400));
  daemon.SetPluginInterval("UserQuotaPlugin", seconds(0));
  EXPECT_EQ(daemon.GetPluginInterval("UserQuotaPlugin"), seconds(7));
  daemon.SetPluginInterval("UserQuotaPlugin", seconds(42));
  EXPECT_EQ(daemon.Plugins()[4].Interval, seconds(42));
}

// Names are matched exactly, so a lowercase spelling counts as unknown.
TEST(PluginTableDeathTest, UnknownNameAborts) {
  Daemon daemon;
  EXPECT_EXIT(daemon.GetPluginInterval("userquotaplugin"), ::testing::ExitedWithCode(2),
              "Incorrect plugin name: userquotaplugin");
  EXPECT_EXIT(daemon.SetPluginInterval("Nope", seconds(1)), ::testing::ExitedWithCode(2),
              "Incorrect plugin name: Nope");
}

TEST(PluginTable, BoundFuncsLandInTheirEntries) {
  Daemon daemon;
  std::vector<std::string> ran;
  auto record = [&ran](std::string name) {
    return [&ran, name](WallTime) { ran.push_back(name); };
  };
  // Bound in reverse table order: each lands in the entry of its name.
  const std::pair<const char*, const char*> bindings[] = {
      {kVacuumDbPlugin, "vacuum"},
      {kTruncateQuotaStatsPlugin, "truncate_quota"},
      {kGroupQuotaPlugin, "group_quota"},
      {kUserQuotaPlugin, "user_quota"},
      {kTruncateZrUsagesPlugin, "truncate_load"},
      {kSaveZrUsagesPlugin, "save"},
      {kAggregateZrUsagesPlugin, "aggregate"},
      {kCollectZrUsagesPlugin, "collect"},
  };
  for (const auto& [name, label] : bindings) daemon.BindPlugin({name, record(label), nullptr});
  // Calling every Func in table order shows that table order: collect, aggregate, save,
  // truncate_load, the two quota plugins, truncate_quota, vacuum.
  for (const Plugin& p : daemon.Plugins()) p.Func(WallTime());
  EXPECT_EQ(ran,
            (std::vector<std::string>{"collect", "aggregate", "save", "truncate_load", "user_quota",
                                      "group_quota", "truncate_quota", "vacuum"}));
}

TEST(PluginTableDeathTest, BindingAnUnknownNameAborts) {
  Daemon daemon;
  // Binding a name that is not among the table's entries aborts instead of adding a new entry.
  EXPECT_EXIT(daemon.BindPlugin({"NinthPlugin", [](WallTime) {}, nullptr}),
              ::testing::ExitedWithCode(2), "Incorrect plugin name: NinthPlugin");
}

TEST(PluginWiring, EveryEntryGetsItsWorkAndFailureHandler) {
  Daemon daemon;
  daemon.SetDatabase(std::make_unique<store::Database>(":memory:", true));
  std::vector<std::string> bound;
  for (const PluginSteps& steps : MakePluginSteps(daemon)) {
    SCOPED_TRACE(std::string(steps.name));
    bound.emplace_back(steps.name);
    EXPECT_TRUE(steps.run);
    EXPECT_TRUE(steps.on_failure);
  }
  std::vector<std::string> table;
  for (const Plugin& p : daemon.Plugins()) table.push_back(p.Name);
  // Sorting both lists makes the check independent of order: MakePluginSteps must yield exactly
  // one set of steps, each with work and a failure handler, per table name.
  std::sort(bound.begin(), bound.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(bound, table);
}

TEST(PluginWiring, AFailedQuotaRunDisablesTheThreeQuotaPlugins) {
  Daemon daemon;
  daemon.SetDatabase(std::make_unique<store::Database>(":memory:", true));
  for (PluginSteps& steps : MakePluginSteps(daemon)) daemon.BindPlugin(std::move(steps));
  ::testing::internal::CaptureStderr();
  // Only the group plugin's failure handler is called, yet the message is printed once and the
  // user, group and truncate quota-stats plugins are all disabled together.
  for (const Plugin& p : daemon.Plugins()) {
    if (p.Name == kGroupQuotaPlugin)
      p.OnFailure("Error: cannot parse output of /usr/sbin/repquota");
  }
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, std::vector<std::string>{"Error: cannot parse output of /usr/sbin/repquota"});
  EXPECT_EQ(daemon.DisabledPlugins(),
            (std::vector<std::string>{"UserQuotaPlugin", "GroupQuotaPlugin",
                                      "TruncateQuotaStatsPlugin"}));
}

TEST(CalculateIterations, FollowsTheLoopInterval) {
  struct Case {
    nanoseconds loop;
    int64_t want;
  };
  // The cases follow floor(60 s / loop) with a minimum of 1 for any positive loop: 7 s gives 8, 9
  // s gives 6, while 61 s and 3600 s give 1; a zero loop gives 0.
  const std::vector<Case> cases = {
      {seconds(5), 12},
      {seconds(6), 10},
      {seconds(7), 8},
      {seconds(8), 7},
      {seconds(9), 6},
      {seconds(10), 6},
      {seconds(11), 5},
      {seconds(12), 5},
      {seconds(13), 4},
      {seconds(15), 4},
      {seconds(16), 3},
      {seconds(20), 3},
      {seconds(21), 2},
      {seconds(30), 2},
      {seconds(31), 1},
      {seconds(60), 1},
      {seconds(61), 1},
      {seconds(3600), 1},
      {nanoseconds(59'999'999'999), 1},
      {nanoseconds(0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loop.count()) + " ns");
    Daemon daemon;
    daemon.SetLoopInterval(c.loop);
    daemon.CalculateIterations();
    EXPECT_EQ(daemon.Iterations(), c.want);
  }
}

TEST(CalculateIterations, WritesItsDebugLine) {
  Daemon daemon;
  daemon.SetLoopInterval(seconds(5));
  // Debug output is enabled only around the call and reset before the expectation is checked.
  toolbelt::SetDebugFlags({false, true});
  ::testing::internal::CaptureStderr();
  daemon.CalculateIterations();
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  toolbelt::SetDebugFlags({});
  // The 60 s aggregation interval is printed as 1m0s and the 5 s loop as 5s, with 60 / 5 = 12
  // iterations.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "agregation interval: 1m0s collect interval: 5s iterations: 12"});
}

// The suffix decides: ending in zr-stats-daemon wins, then zr-stats-quota, and anything else,
// empty included, is a load report; a directory prefix does not matter but any trailing character
// breaks the match.
TEST(ChooseRole, BySuffixDaemonFirst) {
  struct Case {
    std::string name;
    Role want;
  };
  const std::vector<Case> cases = {
      {"zr-stats-daemon", Role::kDaemon},
      {"/usr/sbin/zr-stats-daemon", Role::kDaemon},
      {"my-zr-stats-daemon", Role::kDaemon},
      {"zr-stats-daemon2", Role::kLoadReport},
      {"zr-stats-quota", Role::kQuotaReport},
      {"./build/zr-stats-quota", Role::kQuotaReport},
      {"zr-stats-quot", Role::kLoadReport},
      {"zr-stats", Role::kLoadReport},
      {"", Role::kLoadReport},
      {"zr-stats-daemon-quota", Role::kLoadReport},
      {"zr-stats-quota-zr-stats-daemon", Role::kDaemon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseRole(c.name), c.want);
  }
}

}  // namespace
}  // namespace zr::daemon
