/*
 * Runs MainLoop over the daemon's built-in plugin table on a FakeClock, with each plugin's
 * function swapped for one that records its loop index, name and start time. The tests then check
 * which loops each plugin ran in, how long the loop slept, how overruns lengthen the loop interval
 * and change the iteration count, and what the verbose log shows. Two death tests use the real
 * SystemClock and RunScheduler to check that a failure ends the process with status 2.
 */
#include "daemon/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon.h"
#include "toolbelt/flags.h"
#include "unit/daemon/fake_clock.h"
#include "unit/daemon/log_lines.h"

namespace zr::daemon {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

using testing::FakeClock;

// One plugin run: the loop it ran in, taken from FakeClock::Loop, and the start time it was given.
struct PluginRun {
  int loop;
  std::string name;
  WallTime start;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // The 5 s interval and its iteration count (12) are set before any loop, so every test starts
  // from the default schedule.
  SchedulerTest() {
    daemon_.SetLoopInterval(seconds(5));
    daemon_.CalculateIterations();
  }

  // Every plugin records its runs; `work` (by name) runs inside the plugin.
  void RunLoops(int loops, std::map<std::string, std::function<void()>> work = {}) {
    // A new clock for each call; it asks for exit at the start of loop `loops`, so loops 0 to
    // loops-1 run.
    clock_ = std::make_unique<FakeClock>(daemon_, loops);
    for (Plugin& p : daemon_.Plugins()) {
      const std::string name = p.Name;
      // The count check guards the lookup, so a plugin with no extra work gets an empty function
      // and only records its run.
      std::function<void()> extra = work.count(name) ? work[name] : std::function<void()>();
      // name is copied so that each recorder keeps its own plugin's name after the loop variable
      // moves on.
      p.Func = [this, name, extra](WallTime start) {
        runs_.push_back({clock_->Loop(), name, start});
        if (extra) extra();
      };
    }
    MainLoop(daemon_, *clock_);
  }

  // Loop indexes of one plugin's runs, in run order.
  std::vector<int> LoopsOf(const std::string& name) const {
    std::vector<int> loops;
    for (const PluginRun& r : runs_) {
      if (r.name == name) loops.push_back(r.loop);
    }
    return loops;
  }

  Daemon daemon_;
  std::unique_ptr<FakeClock> clock_;
  std::vector<PluginRun> runs_;
};

// Gives 0, step, 2·step and so on up to and including last; every(12, 120) gives the 11 loops 0,
// 12, ..., 120.
std::vector<int> every(int step, int last) {
  std::vector<int> out;
  for (int i = 0; i <= last; i += step) out.push_back(i);
  return out;
}

// No plugin has run yet, so loop 0 runs each remaining plugin once, in the order of the table.
TEST_F(SchedulerTest, FirstLoopRunsEveryEnabledPluginInTableOrder) {
  daemon_.DisablePlugin("UserQuotaPlugin");
  RunLoops(1);
  std::vector<std::string> names;
  for (const PluginRun& r : runs_) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"CollectZrUsagesPlugin", "AggregateZrUsagesPlugin",
                                             "SaveZrUsagesPlugin", "TruncateZrUsagesPlugin",
                                             "GroupQuotaPlugin", "TruncateQuotaStatsPlugin",
                                             "VacuumDbPlugin"}));
}

TEST_F(SchedulerTest, EachPluginRunsWhenItsIntervalHasPassed) {
  // Aggregation and saving run every 12 loops (60 s) and the quota plugins every 60 loops (300 s).
  // The truncations and the vacuum run only at loop 0, since their intervals are longer than 600
  // s.
  RunLoops(121);  // 0 s .. 600 s
  struct Case {
    std::string name;
    std::vector<int> loops;
  };
  const std::vector<Case> cases = {
      {"CollectZrUsagesPlugin", every(1, 120)}, {"AggregateZrUsagesPlugin", every(12, 120)},
      {"SaveZrUsagesPlugin", every(12, 120)},   {"TruncateZrUsagesPlugin", {0}},
      {"UserQuotaPlugin", every(60, 120)},      {"GroupQuotaPlugin", every(60, 120)},
      {"TruncateQuotaStatsPlugin", {0}},        {"VacuumDbPlugin", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoopsOf(c.name), c.loops);
  }
  // No plugin does any work, so each of the 121 loops, the last one included, sleeps the full 5 s.
  EXPECT_EQ(clock_->sleeps, std::vector<nanoseconds>(121, seconds(5)));
  EXPECT_EQ(daemon_.LoopInterval(), seconds(5));
}

// The table's intervals as behaviour over a day and a minute of 5 s loops:
// both truncations run every hour, the vacuum once a day.
TEST_F(SchedulerTest, OverADayTruncationsRunHourlyAndTheVacuumOnceADay) {
  constexpr int kLoopsPerHour = 720;
  // 24 hours of 720 loops plus 12 puts the last loop at 86460 s, so the vacuum's second run at
  // loop 17280 (86400 s) falls inside the run, and the last loop is also an aggregation loop.
  constexpr int kLast = 24 * kLoopsPerHour + 12;
  RunLoops(kLast + 1);
  struct Case {
    std::string name;
    std::vector<int> loops;
  };
  const std::vector<Case> cases = {
      {"CollectZrUsagesPlugin", every(1, kLast)},
      {"AggregateZrUsagesPlugin", every(12, kLast)},
      {"SaveZrUsagesPlugin", every(12, kLast)},
      {"TruncateZrUsagesPlugin", every(kLoopsPerHour, kLast)},
      {"UserQuotaPlugin", every(60, kLast)},
      {"GroupQuotaPlugin", every(60, kLast)},
      {"TruncateQuotaStatsPlugin", every(kLoopsPerHour, kLast)},
      {"VacuumDbPlugin", {0, 24 * kLoopsPerHour}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoopsOf(c.name), c.loops);
  }
}

TEST_F(SchedulerTest, PluginsGetTheLoopStartAndLastRunIsTheLoopStart) {
  // The collector works 2 s in the first loop only. The aggregator's last run
  // counts from the loop start (0 s), not from when it began (2 s), so it is
  // due again at 60 s, in loop 12.
  RunLoops(25, {{"CollectZrUsagesPlugin", [this] {
                   if (clock_->Loop() == 0) clock_->Work(seconds(2));
                 }}});
  // If the last run were counted from 2 s, the aggregator would still be 2 s short at loop 12 (60
  // s) and would run only at loop 13.
  EXPECT_EQ(LoopsOf("AggregateZrUsagesPlugin"), (std::vector<int>{0, 12, 24}));
  for (const PluginRun& r : runs_) {
    SCOPED_TRACE(r.name + " in loop " + std::to_string(r.loop));
    // Every plugin in loop n gets 5 s times n, even after the collector's 2 s, because the pause
    // shortens and keeps loop starts on the 5 s grid.
    EXPECT_EQ(r.start, clock_->WallAt(seconds(5) * r.loop));
  }
  // The 5 s interval minus the 2 s of work.
  EXPECT_EQ(clock_->sleeps.front(), seconds(3));
}

// Iterations for a loop interval of `s` seconds, as listed for the built-in table.
int64_t listedIterations(int64_t s) {
  // Each listed value equals 60 divided by the interval, rounded down, and is never below 1; for
  // example 7 s gives 8 and 31 s gives 1.
  if (s == 5) return 12;
  if (s == 6) return 10;
  if (s == 7) return 8;
  if (s == 8) return 7;
  if (s <= 10) return 6;
  if (s <= 12) return 5;
  if (s <= 15) return 4;
  if (s <= 20) return 3;
  if (s <= 30) return 2;
  return 1;  // also past 60 s: one collection per aggregation
}

TEST_F(SchedulerTest, OverrunsLengthenTheLoopBySecondsAndIterationsFollow) {
  // Each collector run takes exactly the loop interval: a pause of zero is an overrun.
  std::vector<std::pair<int64_t, int64_t>>
      after_loop;  // (interval s, Iterations) seen at loop start
  // The values are recorded before the work is done, so entry i shows what loop i started with.
  RunLoops(57, {{"CollectZrUsagesPlugin", [this, &after_loop] {
                   after_loop.emplace_back(
                       std::chrono::duration_cast<seconds>(daemon_.LoopInterval()).count(),
                       daemon_.Iterations());
                   clock_->Work(daemon_.LoopInterval());
                 }}});
  ASSERT_EQ(after_loop.size(), 57u);
  for (int64_t i = 0; i < 57; ++i) {
    SCOPED_TRACE("loop " + std::to_string(i));
    // Each overrun adds exactly 1 s, so loop i starts with a 5 + i second interval and the
    // iteration count listed for it.
    EXPECT_EQ(after_loop[i].first, 5 + i);
    EXPECT_EQ(after_loop[i].second, listedIterations(5 + i));
  }
  EXPECT_TRUE(clock_->sleeps.empty());
  // 5 s plus one second for each of the 57 loops, the last one included.
  EXPECT_EQ(daemon_.LoopInterval(), seconds(62));  // 57 overruns
  EXPECT_EQ(daemon_.Iterations(), 1);
}

TEST_F(SchedulerTest, FiftySixOverrunsGiveSixtyOneSecondsAndStillOneIteration) {
  // An overrun of 3 s still adds only 1 s per loop, so 5 + 56 gives 61 s; 60 divided by 61 rounds
  // down to 0, but the count stays at 1.
  RunLoops(56, {{"CollectZrUsagesPlugin",
                 [this] { clock_->Work(daemon_.LoopInterval() + seconds(3)); }}});
  EXPECT_EQ(daemon_.LoopInterval(), seconds(61));
  EXPECT_EQ(daemon_.Iterations(), 1);
  EXPECT_TRUE(clock_->sleeps.empty());
}

TEST_F(SchedulerTest, PluginDisabledDuringAWalkIsSkippedInThatWalk) {
  // During loop 0 UserQuotaPlugin disables itself and the two entries after it; it has already
  // run, the other two are skipped in that same walk, and VacuumDbPlugin after them still runs.
  RunLoops(1, {{"UserQuotaPlugin", [this] {
                  for (const char* name :
                       {"UserQuotaPlugin", "GroupQuotaPlugin", "TruncateQuotaStatsPlugin"}) {
                    daemon_.DisablePlugin(name);
                  }
                }}});
  EXPECT_EQ(LoopsOf("UserQuotaPlugin"), std::vector<int>{0});
  EXPECT_TRUE(LoopsOf("GroupQuotaPlugin").empty());
  EXPECT_TRUE(LoopsOf("TruncateQuotaStatsPlugin").empty());
  EXPECT_EQ(LoopsOf("VacuumDbPlugin"), std::vector<int>{0});
}

TEST_F(SchedulerTest, ExitDuringAWalkEndsWithoutPause) {
  // SaveZrUsagesPlugin asks for exit in loop 0, long before the clock's own request at loop 10.
  RunLoops(10, {{"SaveZrUsagesPlugin", [this] { daemon_.ExitMainLoop(); }}});
  // The rest of the walk still runs, but no pause follows and no second loop starts.
  EXPECT_EQ(LoopsOf("VacuumDbPlugin"), std::vector<int>{0});  // the walk finishes
  EXPECT_EQ(LoopsOf("CollectZrUsagesPlugin"), std::vector<int>{0});
  EXPECT_TRUE(clock_->sleeps.empty());
}

TEST_F(SchedulerTest, VerboseModeWritesTheLoopLines) {
  // Only the collector stays enabled, so each loop logs just one plugin line.
  for (Plugin& p : daemon_.Plugins()) {
    if (p.Name != "CollectZrUsagesPlugin") daemon_.DisablePlugin(p.Name);
  }
  // The second field is the verbose flag, as the designated initializer in the death test shows;
  // the flags are reset afterwards so later tests write no log.
  toolbelt::SetDebugFlags({false, true});
  ::testing::internal::CaptureStderr();
  // 2'000'000'001 ns of work leaves a pause of 5 s minus that, 2'999'999'999 ns; durations are
  // logged in nanoseconds.
  RunLoops(1, {{"CollectZrUsagesPlugin", [this] { clock_->Work(nanoseconds(2'000'000'001)); }}});
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  toolbelt::SetDebugFlags({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MainLoop start",
                       "running CollectZrUsagesPlugin ...",
                       "elapsed: 2000000001",
                       "loop_interval: 5000000000",
                       "pause (loop_interval-elapsed): 2999999999",
                       "total_elapsed (pause+elapsed=loop_interval): 5000000000",
                       "----------------------------------------------",
                       "MainLoop exit requested",
                       "MainLoop end",
                   }));
}

TEST_F(SchedulerTest, OverrunLinesShowTheLongerIntervalAndTheNegativePause) {
  for (Plugin& p : daemon_.Plugins()) {
    if (p.Name != "CollectZrUsagesPlugin") daemon_.DisablePlugin(p.Name);
  }
  toolbelt::SetDebugFlags({false, true});
  ::testing::internal::CaptureStderr();
  // 7 s of work overruns the 5 s loop: the interval becomes 6 s with 10 iterations, and that line
  // comes before the timings, while the pause line still shows 5 s minus 7 s, -2'000'000'000 ns.
  RunLoops(1, {{"CollectZrUsagesPlugin", [this] { clock_->Work(seconds(7)); }}});
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  toolbelt::SetDebugFlags({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "MainLoop start",
                       "running CollectZrUsagesPlugin ...",
                       "agregation interval: 1m0s collect interval: 6s iterations: 10",
                       "elapsed: 7000000000",
                       "loop_interval: 6000000000",
                       "pause (loop_interval-elapsed): -2000000000",
                       "total_elapsed (pause+elapsed=loop_interval): 7000000000",
                       "----------------------------------------------",
                       "MainLoop exit requested",
                       "MainLoop end",
                   }));
}

TEST_F(SchedulerTest, AFailureGoesToItsEntrysHandlerAndTheWalkGoesOn) {
  std::vector<std::string> handled;
  // Each handler records its own entry's name, so the result shows which entry's handler got the
  // message.
  for (Plugin& p : daemon_.Plugins()) {
    p.OnFailure = [&handled, name = p.Name](std::string_view message) {
      handled.push_back(name + ": " + std::string(message));
    };
  }
  // Only SaveZrUsagesPlugin's handler is called, with the exception's message, and the plugins
  // after it in loop 0 still run.
  RunLoops(1, {{"SaveZrUsagesPlugin", [] { throw std::runtime_error("disk full"); }}});
  EXPECT_EQ(handled, std::vector<std::string>{"SaveZrUsagesPlugin: disk full"});
  EXPECT_EQ(LoopsOf("VacuumDbPlugin"), std::vector<int>{0});
}

TEST(SchedulerDeathTest, InDebugModeAHandledFailureStillAborts) {
  Daemon daemon;
  daemon.SetLoopInterval(seconds(5));
  // The entry's own handler takes the exception, yet debug mode still ends the process with status
  // 2 and the message on stderr.
  daemon.Plugins()[0].Func = [](WallTime) { throw std::runtime_error("collector went wrong"); };
  daemon.Plugins()[0].OnFailure = [](std::string_view) {};
  // The debug flag is set inside the EXPECT_EXIT statement, so it takes effect only in the death
  // test's child process.
  SystemClock clock;
  EXPECT_EXIT(
      {
        toolbelt::SetDebugFlags({.debug = true, .verbose = false});
        RunScheduler(daemon, clock);
      },
      ::testing::ExitedWithCode(2), "collector went wrong");
}

TEST(SchedulerDeathTest, FailureEscapingAPluginAbortsWithStatusTwo) {
  Daemon daemon;
  daemon.SetLoopInterval(seconds(5));
  // The eighth table entry gets a throwing function and no handler from the test, so the failure
  // escapes the plugin and the process exits with status 2.
  daemon.Plugins()[7].Func = [](WallTime) { throw std::runtime_error("vacuum went wrong"); };
  SystemClock clock;
  EXPECT_EXIT(RunScheduler(daemon, clock), ::testing::ExitedWithCode(2), "vacuum went wrong");
}

}  // namespace
}  // namespace zr::daemon
