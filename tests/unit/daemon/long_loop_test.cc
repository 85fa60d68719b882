// A loop that has grown long, seen through the real load statistics on a fake
// clock: every aggregation still stores one row per active user.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "daemon/daemon.h"
#include "daemon/scheduler.h"
#include "load/load_statistics.h"
#include "store/database.h"
#include "support/fake_limits.h"
#include "unit/daemon/fake_clock.h"
#include "unit/load/user_records.h"

namespace zr::daemon {
namespace {

using std::chrono::seconds;

constexpr uint32_t kActiveUsers = 3;  // uids 1001..1003, with processes
constexpr uint32_t kIdleUid = 2000;   // no processes, nothing moves

// One reading per loop: the library clock advances with the loop (1 unit per
// microsecond) and each active user uses a fifth of a processor.
test::FakeReading readingAt(seconds at) {
  const auto now = static_cast<uint64_t>(std::chrono::microseconds(at).count());
  test::FakeReading reading;
  for (uint32_t u = 0; u < kActiveUsers; ++u) {
    reading.stats.push_back(load::testing::User(1001 + u, now, static_cast<int64_t>(now / 5), 2));
  }
  reading.stats.push_back(load::testing::User(kIdleUid, now, 0, 0));
  return reading;
}

// Rows per stored time, after `loops` loops at `loop_interval`.
std::map<int64_t, int64_t> rowsPerTime(seconds loop_interval, int loops) {
  Daemon daemon;
  daemon.SetLoopInterval(loop_interval);
  daemon.CalculateIterations();
  EXPECT_GE(daemon.Iterations(), 1);

  test::FakeLimitsLibrary library;
  for (int loop = 0; loop <= loops; ++loop)
    library.readings.push_back(readingAt(loop_interval * loop));
  store::Database db(":memory:", true);
  store::CreateSchema(db);
  load::LoadStatistics stats(library, db, 1000);
  for (Plugin& plugin : daemon.Plugins()) {
    if (plugin.Name == kCollectZrUsagesPlugin) {
      plugin.Func = [&](WallTime start) { stats.Collect(start); };
    } else if (plugin.Name == kAggregateZrUsagesPlugin) {
      plugin.Func = [&](WallTime start) { stats.Aggregate(start, daemon.Iterations()); };
    } else if (plugin.Name == kSaveZrUsagesPlugin) {
      plugin.Func = [&](WallTime start) { stats.Save(start); };
    }
  }
  testing::FakeClock clock(daemon, loops);
  ::testing::internal::CaptureStderr();
  MainLoop(daemon, clock);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "") << "a load step failed";
  EXPECT_EQ(daemon.LoopInterval(), loop_interval) << "the fake loop overran";

  std::map<int64_t, int64_t> rows;
  SQLite::Statement query(db.sql(),
                          "SELECT time, count(*) FROM load_stats WHERE uid != ? GROUP BY time");
  query.bind(1, kIdleUid);
  while (query.executeStep()) rows[query.getColumn(0).getInt64()] = query.getColumn(1).getInt64();
  EXPECT_EQ(db.sql().execAndGet("SELECT count(*) FROM load_stats WHERE uid = 2000").getInt(), 0);
  return rows;
}

TEST(LongLoop, EveryAggregationStoresOneRowPerActiveUser) {
  struct Case {
    seconds loop_interval;
    int loops;
    int want_aggregations;  // with samples: all but the one in the first loop
  };
  const Case cases[] = {
      {seconds(61), 12, 11},  // aggregates every loop, one sample each
      {seconds(7), 46, 5},    // aggregates every 9th loop (63 s), nine samples each
      {seconds(5), 49, 4},    // the usual loop, for comparison
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loop_interval.count()) + " s loop");
    const std::map<int64_t, int64_t> rows = rowsPerTime(c.loop_interval, c.loops);
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.want_aggregations));
    for (const auto& [time, count] : rows) EXPECT_EQ(count, kActiveUsers) << time;
  }
}

}  // namespace
}  // namespace zr::daemon
