/*
 * Drives LoadStatistics through the daemon's cycle against a scripted fake limits library and an
 * in-memory SQLite database. Collect reads per-user counters and turns differences from the
 * previous reading into samples, Aggregate folds samples into pending rows, Save writes pending
 * rows, and Truncate deletes old stored ones. Each step runs under the failure policy with an
 * error handler, so failures are logged to stderr unless debug flags make them throw. The tests
 * check that a streak of failures is logged once until a success clears LoadErrorLogged, and that
 * rows failing to save stay pending for up to 24 hours.
 */
#include "load/load_statistics.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "load/load_error.h"
#include "support/fake_limits.h"
#include "toolbelt/failure_policy.h"
#include "toolbelt/flags.h"
#include "user_records.h"

namespace zr::load {
namespace {

using std::chrono::seconds;
using test::FakeLimitsLibrary;
using test::FakeReading;
using testing::User;

const WallTime kStart = WallTime(std::chrono::microseconds(1'700'000'000'000'000));

class LoadStatisticsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so lib_ and db_ exist before stats_ takes them; the
  // schema is created before any step touches the load_stats table.
  LoadStatisticsTest() : db_(":memory:", true), stats_(lib_, db_, 0) {
    store::CreateSchema(db_);
    lib_.describe = testing::TextOf;
  }
  // Every handle the fake handed out must have been freed by the end of each test, failed steps
  // included.
  void TearDown() override { EXPECT_EQ(lib_.opened(), lib_.freed()); }

  // Runs `body` and returns the failure lines it logged, without time prefix.
  template <class Body>
  std::vector<std::string> logged(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < err.size();) {
      const size_t nl = err.find('\n', pos);
      // Each stderr line starts with a 20-character time prefix, which is cut off along with the
      // newline.
      lines.push_back(err.substr(pos + 20, nl - pos - 20));
      pos = nl + 1;
    }
    return lines;
  }

  // The steps as the daemon runs them, each under its failure handler.
  void collect(WallTime at) {
    underHandler([&] { stats_.Collect(at); });
  }
  void aggregate(WallTime at, int64_t iterations) {
    underHandler([&] { stats_.Aggregate(at, iterations); });
  }
  void truncate(WallTime at, std::chrono::nanoseconds keep) {
    underHandler([&] { stats_.Truncate(at, keep); });
  }
  void save(WallTime at) {
    // Save runs under its own handler, so its failures are reported through SaveErrorHandler
    // rather than LoadStatsErrorHandler.
    toolbelt::RunUnderFailurePolicy([&] { stats_.Save(at); },
                                    [this](std::string_view m) { stats_.SaveErrorHandler(m); });
  }
  template <class Step>
  void underHandler(Step step) {
    toolbelt::RunUnderFailurePolicy(
        step, [this](std::string_view m) { stats_.LoadStatsErrorHandler(m); });
  }

  // A failure that is logged and not yet followed by a success.
  void failOnce() {
    // Logging a failure sets LoadErrorLogged; wrapping it in logged keeps its line out of the
    // test's output.
    logged([&] { stats_.LoadStatsErrorHandler("an earlier failure"); });
  }

  int64_t rowCount() { return db_.sql().execAndGet("SELECT count(*) FROM load_stats").getInt64(); }

  FakeLimitsLibrary lib_;
  store::Database db_;
  LoadStatistics stats_;
};

TEST_F(LoadStatisticsTest, FirstRunOnlyPrimes) {
  // With no previous reading, the first Collect only remembers the records and makes no sample.
  lib_.readings = {{.stats = {User(1001, 1000, 0, 2)}}};
  collect(kStart);
  ASSERT_TRUE(stats_.State().PrevStats);
  EXPECT_EQ(stats_.State().PrevStats->at(1001), User(1001, 1000, 0, 2));
  EXPECT_TRUE(stats_.State().UsageSamples.empty());
}

TEST_F(LoadStatisticsTest, WhoGetsASample) {
  lib_.readings = {
      {.stats = {User(0, 1000), User(1001, 1000, 100, 1), User(1002, 1000, 5),
                 User(1004, 1000, 0, 0, 4096)}},
      {.stats = {User(0, 2000), User(1001, 2000, 200, 1), User(1002, 2000, 5),
                 User(1004, 2000, 0, 0, 8192), User(1005, 2000, 7, 3, 2048), User(1006, 2000, 9)}},
  };
  collect(kStart);
  // The clock moves 1000 units, so uid 1001's CPU figure is 100 / (1000 / 100) = 10.
  collect(kStart + seconds(5));
  const LoadStatsMap& samples = stats_.State().UsageSamples;
  // 0: always; 1001: processes; 1002: idle, unchanged; 1004: memory moved;
  // 1005: new with processes; 1006: new without processes.
  EXPECT_EQ(samples.size(), 4u);
  EXPECT_TRUE(samples.contains(0));
  EXPECT_EQ(samples.at(1001).plain.Cpu, 10u);  // 100 over 1000 clock units
  EXPECT_FALSE(samples.contains(1002));
  // 8192 bytes are stored as 8, memory being counted in units of 1024 bytes.
  EXPECT_EQ(samples.at(1004).mem, 8u);
  EXPECT_FALSE(samples.contains(1006));
  store::LoadStats want_new;
  want_new.Uid = 1005;
  want_new.Time = ToUnixMicros(kStart + seconds(5));
  want_new.Nproc = 3;
  want_new.Mem = 2;
  // A new user with processes gets a sample computed without a previous record: only current
  // figures, 2048 bytes giving Mem 2, and no CPU difference.
  EXPECT_EQ(samples.at(1005), SumSamples(std::vector<store::LoadStats>{want_new}));
  // PrevStats keeps all six records, including users that got no sample.
  EXPECT_EQ(stats_.State().PrevStats->size(), 6u);
}

TEST_F(LoadStatisticsTest, FailuresAreLoggedOnceUntilASuccess) {
  const FakeReading failing{.init_fails = true, .disabled = true};
  const FakeReading fine{.stats = {User(1001, 1000, 0, 1)}};
  // Three failures log one line, the success in the middle clears the flag, and the last two
  // failures log one more line; the final failure also leaves no previous reading.
  lib_.readings = {failing, failing, failing, fine, failing, failing};
  const auto lines = logged([&] {
    for (int i = 0; i < 6; ++i) collect(kStart + seconds(5 * i));
  });
  const std::vector<std::string> want(2, "Failed to get ZR statistics: ZR limiting is disabled");
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(stats_.State().PrevStats);
  EXPECT_TRUE(stats_.State().LoadErrorLogged);
}

TEST_F(LoadStatisticsTest, FailedCalculationResetsAndTheRunGoesOn) {
  lib_.readings = {
      {.stats = {User(1001, 1000, 0, 1)}},
      {.stats = {User(1001, 1000, 0, 1)}},  // clock did not move
      {.stats = {User(1001, 2000, 50, 1)}},
  };
  collect(kStart);
  // A pending row queued before the failing Collect must survive it.
  stats_.QueueRowsForTesting(std::vector<store::LoadStats>(1));
  const auto lines = logged([&] { collect(kStart + seconds(5)); });
  EXPECT_EQ(lines, std::vector<std::string>{"Incorrect monotonic clock values: 1000 <= 1000"});
  // Rows already aggregated wait for their save whatever failed meanwhile.
  EXPECT_EQ(stats_.State().PendingLoadStats.size(), 1u);
  // The all-zero result is kept under the user's uid; the sample is the next previous one.
  EXPECT_EQ(stats_.State().UsageSamples.at(1001), SumSamples(std::vector<store::LoadStats>(1)));
  ASSERT_TRUE(stats_.State().PrevStats);
  // The third reading moves the clock 1000 units past the repeated reading, so CPU is 50 / 10 = 5,
  // and the user's sums now hold two samples.
  collect(kStart + seconds(10));
  EXPECT_EQ(stats_.State().UsageSamples.at(1001).count, 2u);
  EXPECT_EQ(stats_.State().UsageSamples.at(1001).plain.Cpu, 5u);
}

TEST_F(LoadStatisticsTest, DebugModeLetsFailuresThrough) {
  // In debug mode the handler is bypassed and the LoadError reaches the caller carrying the
  // library's error text.
  lib_.readings = {{.init_fails = true, .init_errno = 13}};
  toolbelt::SetDebugFlags({.debug = true, .verbose = false});
  try {
    collect(kStart);
    ADD_FAILURE() << "no failure";
  } catch (const LoadError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get ZR statistics: init error text of 13");
  }
  // Flags are reset so later tests run without debug.
  toolbelt::SetDebugFlags({});
}

TEST_F(LoadStatisticsTest, AggregateKeepsInformativeRowsAndEmptiesTheSamples) {
  store::LoadStats busy;
  busy.Cpu = 40;
  busy.duration = 5;
  store::LoadStats idle;
  idle.Mem = 500;
  stats_.AddSampleForTesting(1001, busy);
  stats_.AddSampleForTesting(1001, busy);
  stats_.AddSampleForTesting(1002, idle);
  stats_.AddSampleForTesting(0, idle);
  // With 2 iterations, uid 1001's two CPU samples of 40 sum to 80 and average 40, and uid 0's
  // memory of 500 averages 250 and is kept for its uid alone; uid 1002, with only memory, is
  // dropped.
  aggregate(kStart, 2);
  const auto& pending = stats_.State().PendingLoadStats;
  ASSERT_EQ(pending.size(), 2u);
  for (const store::LoadStats& row : pending) {
    EXPECT_EQ(row.Time, ToUnixMicros(kStart));
    if (row.Uid == 1001) {
      EXPECT_EQ(row.Cpu, 40u);
    } else {
      EXPECT_EQ(row.Uid, 0u);
      EXPECT_EQ(row.Mem, 250u);
    }
  }
  EXPECT_TRUE(stats_.State().UsageSamples.empty());
}

TEST_F(LoadStatisticsTest, OneSaveWritesTwentyThousandRows) {
  // The earlier failure lets the test check that a successful save clears LoadErrorLogged.
  failOnce();
  std::vector<store::LoadStats> pending;
  for (uint32_t i = 0; i < 20'000; ++i) {
    store::LoadStats row;
    row.Uid = 1000 + i;
    row.Time = 1'700'000'000'000'000 + i;
    row.Cpu = i % 100;
    pending.push_back(row);
  }
  stats_.QueueRowsForTesting(pending);
  save(kStart);
  EXPECT_EQ(rowCount(), 20'000);
  // Rows go in their queued order, so the highest rowid holds the last uid, 1000 + 19999.
  EXPECT_EQ(db_.sql().execAndGet("SELECT uid FROM load_stats ORDER BY rowid DESC LIMIT 1").getInt(),
            20'999);
  EXPECT_TRUE(stats_.State().PendingLoadStats.empty());
  // Saving empties the pending list without giving up its reserved capacity.
  EXPECT_GE(stats_.State().PendingLoadStats.capacity(), kPendingCapacity);
  EXPECT_FALSE(stats_.State().LoadErrorLogged);
}

TEST_F(LoadStatisticsTest, NothingPendingLeavesTheFlag) {
  failOnce();
  // An empty save does not count as a success, so the flag stays set.
  save(kStart);
  EXPECT_TRUE(stats_.State().LoadErrorLogged);
}

// Rows of `users` users (uids 1001...) with the given time, as an aggregation
// leaves them pending.
std::vector<store::LoadStats> minuteRows(int64_t time_us, uint32_t users) {
  std::vector<store::LoadStats> rows;
  for (uint32_t u = 0; u < users; ++u) {
    store::LoadStats row;
    row.Uid = 1001 + u;
    row.Time = time_us;
    row.Cpu = 1;
    rows.push_back(row);
  }
  return rows;
}

TEST_F(LoadStatisticsTest, FailedSavesKeepTheirRowsForTheNextSave) {
  const auto& pending = stats_.State().PendingLoadStats;
  // Renaming the table makes every insert fail until it is renamed back.
  db_.sql().exec("ALTER TABLE load_stats RENAME TO unreachable");
  // Samples of the running minute, which a failed save must not disturb.
  lib_.readings = {{.stats = {User(1001, 1000, 0, 1)}}, {.stats = {User(1001, 2000, 50, 1)}}};
  collect(kStart);
  collect(kStart + seconds(5));
  // A copy, compared after the failed saves to show that they leave the samples alone.
  const LoadStatsMap samples = stats_.State().UsageSamples;

  std::vector<store::LoadStats> want;
  const auto lines = logged([&] {
    for (int minute = 0; minute < 3; ++minute) {
      const auto rows = minuteRows(ToUnixMicros(kStart + seconds(60 * minute)), 2);
      stats_.QueueRowsForTesting(rows);
      want.insert(want.end(), rows.begin(), rows.end());
      // Three failing saves produce one log line, and each leaves its rows queued behind the
      // earlier ones.
      save(kStart + seconds(60 * minute));
    }
  });
  EXPECT_EQ(lines, std::vector<std::string>{"Error writting LoadStats to database"});
  EXPECT_EQ(pending, want);
  EXPECT_EQ(stats_.State().UsageSamples, samples);
  EXPECT_TRUE(stats_.State().PrevStats);

  // Once the table is back, one save writes all of them, oldest first.
  db_.sql().exec("ALTER TABLE unreachable RENAME TO load_stats");
  const auto rows = minuteRows(ToUnixMicros(kStart + seconds(180)), 2);
  stats_.QueueRowsForTesting(rows);
  want.insert(want.end(), rows.begin(), rows.end());
  // The recovering save writes all eight rows at once and logs nothing.
  EXPECT_TRUE(logged([&] { save(kStart + seconds(180)); }).empty());
  EXPECT_TRUE(pending.empty());
  SQLite::Statement query(db_.sql(), "SELECT uid, time FROM load_stats ORDER BY rowid");
  std::vector<std::pair<uint32_t, int64_t>> stored, want_stored;
  while (query.executeStep()) {
    stored.emplace_back(query.getColumn(0).getUInt(), query.getColumn(1).getInt64());
  }
  for (const auto& row : want) want_stored.emplace_back(row.Uid, row.Time);
  EXPECT_EQ(stored, want_stored);

  // A new streak of failures is logged again.
  db_.sql().exec("ALTER TABLE load_stats RENAME TO unreachable");
  // The successful save cleared the flag, so this failure is logged again.
  stats_.QueueRowsForTesting(minuteRows(ToUnixMicros(kStart + seconds(240)), 1));
  EXPECT_EQ(logged([&] { save(kStart + seconds(240)); }),
            std::vector<std::string>{"Error writting LoadStats to database"});
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(LoadStatisticsTest, FailedSaveInDebugModeEndsTheDaemon) {
  stats_.QueueRowsForTesting(minuteRows(ToUnixMicros(kStart), 1));
  // Dropping the table makes the save fail; with debug on, the LoadError escapes the handler.
  db_.sql().exec("DROP TABLE load_stats");
  toolbelt::SetDebugFlags({.debug = true, .verbose = false});
  EXPECT_THROW(save(kStart), LoadError);
  toolbelt::SetDebugFlags({});
}

TEST_F(LoadStatisticsTest, FailedTruncationKeepsThePendingRows) {
  stats_.QueueRowsForTesting(std::vector<store::LoadStats>(3));
  db_.sql().exec("DROP TABLE load_stats");
  // The deletion fails on the missing table and logs its own message, leaving the pending rows for
  // a later save.
  const auto lines = logged([&] { truncate(kStart, std::chrono::hours(24)); });
  EXPECT_EQ(lines, std::vector<std::string>{"Error deleting LoadStats from database"});
  EXPECT_EQ(stats_.State().PendingLoadStats.size(), 3u);
}

TEST_F(LoadStatisticsTest, UnsavedRowsAreKeptForAtMostADay) {
  // Rows pending since failed saves: one exactly 24 hours before this
  // aggregation, two a microsecond younger.
  const int64_t day_ago = ToUnixMicros(kStart - std::chrono::hours(24));
  std::vector<store::LoadStats> rows = minuteRows(day_ago, 3);
  // Aggregation drops pending rows whose time is at or before 24 hours earlier, so the row at
  // exactly day_ago goes and the two at day_ago + 1 stay.
  rows[1].Time = day_ago + 1;
  rows[2].Time = day_ago + 1;
  stats_.QueueRowsForTesting(rows);
  const auto& pending = stats_.State().PendingLoadStats;
  store::LoadStats busy;
  busy.Cpu = 40;
  busy.duration = 5;
  stats_.AddSampleForTesting(1001, busy);
  const auto lines = logged([&] { aggregate(kStart, 1); });
  EXPECT_EQ(lines, std::vector<std::string>{"Dropped 1 unsaved LoadStats rows older than 24h"});
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Uid, 1002u);
  EXPECT_EQ(pending[1].Uid, 1003u);
  // The newly aggregated row for uid 1001 is appended after the surviving ones and carries the
  // aggregation time.
  EXPECT_EQ(pending[2].Time, ToUnixMicros(kStart));
  // Nothing old enough: no line. A minute later the next two go.
  EXPECT_TRUE(logged([&] { aggregate(kStart, 1); }).empty());
  // At kStart + 60 s both day_ago + 1 rows are older than 24 hours, leaving only the first
  // aggregation's row; the second aggregation had no samples, so it added none.
  EXPECT_EQ(logged([&] { aggregate(kStart + seconds(60), 1); }),
            std::vector<std::string>{"Dropped 2 unsaved LoadStats rows older than 24h"});
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(LoadStatisticsTest, TruncationCutOffIsInclusive) {
  const int64_t cutoff = ToUnixMicros(kStart - std::chrono::hours(24 * 7));
  // One row a microsecond on each side of the cut-off: truncation deletes times up to and
  // including it.
  for (const int64_t t : {cutoff - 1, cutoff, cutoff + 1}) {
    db_.sql().exec("INSERT INTO load_stats (uid, time) VALUES (1001, " + std::to_string(t) + ")");
  }
  failOnce();
  // A successful truncation also clears the LoadErrorLogged flag set by failOnce.
  truncate(kStart, std::chrono::hours(24 * 7));
  EXPECT_EQ(rowCount(), 1);
  EXPECT_EQ(db_.sql().execAndGet("SELECT time FROM load_stats").getInt64(), cutoff + 1);
  EXPECT_FALSE(stats_.State().LoadErrorLogged);
}

}  // namespace
}  // namespace zr::load
