/*
 * Checks how QuotaPlugins runs the quota tool, parses its CSV output, stores rows and handles
 * failures. Each test writes a shell script that records its arguments to a file and prints fixed
 * output. It builds QuotaPlugins over a SQLite file in a temporary directory, with a callback that
 * appends the three plugin names to disabled_. It then runs RunUser, RunGroup or Truncate through
 * RunUnderFailurePolicy with the matching error handler, as the daemon does. Assertions read back
 * the stored rows, captured standard error, the recorded arguments, disabled_ and the pending row
 * lists. dir_, db_ and disabled_ are shared by every step of a test.
 */
#include "quota/quota_plugins.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/temp_dir.h"
#include "toolbelt/failure_policy.h"
#include "toolbelt/flags.h"

namespace zr::quota {
namespace {

using std::chrono::system_clock;

// The extra 123456 microseconds make every expected row check that the run's time is stored with
// its sub-second part, not rounded to whole seconds.
constexpr int64_t kStartMicros = 1705309200LL * 1'000'000 + 123456;
const system_clock::time_point kStart{std::chrono::microseconds(kStartMicros)};

// The header must match exactly for the run it is given to: the failure cases show the group
// header rejected by a user run, and a trailing carriage return rejected too.
const std::string kUserHeader =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";
const std::string kGroupHeader =
    "Group,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";

// What the fixture's disabling callback appends, once per call.
const std::vector<std::string> kQuotaPluginNames = {"UserQuotaPlugin", "GroupQuotaPlugin",
                                                    "TruncateQuotaStatsPlugin"};

// Pairs the id with its fields, and the defaulted comparison lets EXPECT_EQ compare whole vectors
// of read-back rows against expected ones.
struct StoredRow {
  uint32_t id;
  store::QuotaFields f;
  bool operator==(const StoredRow&) const = default;
};

// Fixes the limit columns at 10/20 and 3/4/5 and FileUsed at 3, matching the ",10,20,…,3,4,5,"
// tool lines used below, so only the columns a test varies are parameters.
StoredRow stored(uint32_t id, int64_t time, bool block_ok, bool file_ok, uint64_t block_used,
                 int64_t block_grace, int64_t file_grace) {
  StoredRow r{id, {}};
  r.f.Time = time;
  r.f.BlockStatus = block_ok;
  r.f.FileStatus = file_ok;
  r.f.BlockUsed = block_used;
  r.f.BlockSoftLimit = 10;
  r.f.BlockHardLimit = 20;
  r.f.BlockGrace = block_grace;
  r.f.FileUsed = 3;
  r.f.FileSoftLimit = 4;
  r.f.FileHardLimit = 5;
  r.f.FileGrace = file_grace;
  return r;
}

class QuotaPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { store::CreateSchema(db_); }
  // Debug flags are process-wide; clearing them keeps the debug test's setting, under which
  // failures are rethrown instead of handled, from reaching later tests.
  void TearDown() override { toolbelt::SetDebugFlags({}); }

  // Installs a stand-in tool that records its arguments, prints `output`
  // byte for byte and exits with `exit_code`.
  std::string tool(const std::string& output, int exit_code = 0) {
    // The output goes in its own file and the script copies it with cat, so carriage returns,
    // blank lines and quotes reach the parser byte for byte. Calling tool again rewrites both
    // files at the same paths, so an existing QuotaPlugins sees the new output.
    dir_.Write("output", output);
    return dir_.Write("repquota",
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > '" +
                          dir_.Path("args") +
                          "'\n"
                          "cat '" +
                          dir_.Path("output") +
                          "'\n"
                          "exit " +
                          std::to_string(exit_code) + "\n",
                      0755);
  }

  // Every call of the disabling callback appends all three names, so a test that compares
  // disabled_ with kQuotaPluginNames proves the callback ran exactly once.
  QuotaPlugins plugins(const std::string& tool_path, uint32_t min_uid = 1000,
                       toolbelt::TimeLimit time_limit = kRepquotaTimeLimit) {
    return QuotaPlugins(
        db_, tool_path, min_uid,
        [this] {
          for (const std::string& name : kQuotaPluginNames) disabled_.push_back(name);
        },
        time_limit);
  }

  // The plugins as the daemon runs them, each under its failure handler.
  static void runUser(QuotaPlugins& p, system_clock::time_point start) {
    // When the run fails, the policy passes the message to QuotaErrorHandler, which logs and
    // disables. In debug mode the failure propagates to the caller instead.
    toolbelt::RunUnderFailurePolicy([&] { p.RunUser(start); },
                                    [&](std::string_view m) { p.QuotaErrorHandler(m); });
  }
  static void runGroup(QuotaPlugins& p, system_clock::time_point start) {
    toolbelt::RunUnderFailurePolicy([&] { p.RunGroup(start); },
                                    [&](std::string_view m) { p.QuotaErrorHandler(m); });
  }
  static void truncate(QuotaPlugins& p, system_clock::time_point start,
                       std::chrono::nanoseconds keep) {
    // Truncate failures go to TruncateErrorHandler, which the truncate tests show logs without
    // disabling anything.
    toolbelt::RunUnderFailurePolicy([&] { p.Truncate(start, keep); },
                                    [&](std::string_view m) { p.TruncateErrorHandler(m); });
  }

  // Reads every column back in insertion order. The id column is uid for user_quota and gid for
  // any other table, and unsigned fields are cast back from SQLite's signed 64-bit integers.
  std::vector<StoredRow> rows(const std::string& table) {
    const std::string id = table == "user_quota" ? "uid" : "gid";
    SQLite::Statement st(db_.sql(), "SELECT " + id +
                                        ", time, block_status, file_status, block_used, "
                                        "block_soft_limit, block_hard_limit, block_grace, "
                                        "file_used, file_soft_limit, file_hard_limit, file_grace "
                                        "FROM " +
                                        table + " ORDER BY rowid");
    std::vector<StoredRow> out;
    while (st.executeStep()) {
      StoredRow r{static_cast<uint32_t>(st.getColumn(0).getInt64()), {}};
      r.f.Time = st.getColumn(1).getInt64();
      // Statuses are stored as integers; any nonzero value reads as ok.
      r.f.BlockStatus = st.getColumn(2).getInt() != 0;
      r.f.FileStatus = st.getColumn(3).getInt() != 0;
      r.f.BlockUsed = static_cast<uint64_t>(st.getColumn(4).getInt64());
      r.f.BlockSoftLimit = static_cast<uint64_t>(st.getColumn(5).getInt64());
      r.f.BlockHardLimit = static_cast<uint64_t>(st.getColumn(6).getInt64());
      r.f.BlockGrace = st.getColumn(7).getInt64();
      r.f.FileUsed = static_cast<uint64_t>(st.getColumn(8).getInt64());
      r.f.FileSoftLimit = static_cast<uint64_t>(st.getColumn(9).getInt64());
      r.f.FileHardLimit = static_cast<uint64_t>(st.getColumn(10).getInt64());
      r.f.FileGrace = st.getColumn(11).getInt64();
      out.push_back(r);
    }
    return out;
  }

  int64_t count(const std::string& table) {
    return db_.sql().execAndGet("SELECT count(*) FROM " + table).getInt64();
  }

  test::TempDir dir_;
  store::Database db_{dir_.Path("stats.db"), true};
  std::vector<std::string> disabled_;
};

// The one log line "YYYY/MM/DD HH:MM:SS <message>\n".
void expectOneLogLine(const std::string& err, const std::string& message) {
  // A timestamp "YYYY/MM/DD HH:MM:SS" is 19 characters plus a space, hence 20. A 10-character
  // message must give exactly 31 bytes.
  EXPECT_EQ(err.size(), 20 + message.size() + 1) << err;
  EXPECT_TRUE(err.ends_with(" " + message + "\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(QuotaPluginsTest, UserRunStoresKeptLines) {
  // Only lines starting with '#' are data. Uids 0 and 500 fall below the default minimum of 1000,
  // the blank line is skipped, and "OK" in capitals reads as not ok. Grace values -1 and 86400 are
  // stored unchanged.
  auto p = plugins(tool(kUserHeader +
                        "\n#0,ok,ok,1,10,20,0,3,4,5,0\n#500,ok,ok,1,10,20,0,3,4,5,0\n"
                        "#1000,ok,ok,7,10,20,0,3,4,5,0\n\n#1001,OK,ok,8,10,20,-1,3,4,5,86400\n"));
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // One argument per line: -puvn selects users, then "-O csv" and the filesystem "/".
  EXPECT_EQ(test::ReadFileText(dir_.Path("args")), "-puvn\n-O\ncsv\n/\n");
  EXPECT_EQ(rows("user_quota"),
            (std::vector<StoredRow>{stored(1000, kStartMicros, true, true, 7, 0, 0),
                                    stored(1001, kStartMicros, false, true, 8, -1, 86400)}));
  EXPECT_EQ(count("group_quota"), 0);
  EXPECT_TRUE(disabled_.empty());
  // A successful write leaves no pending user rows.
  EXPECT_TRUE(p.UserQuotaList().empty());
}

TEST_F(QuotaPluginsTest, MinUidZeroKeepsRoot) {
  auto p = plugins(tool(kUserHeader + "\n#0,ok,ok,1,10,20,0,3,4,5,0\n"), 0);
  runUser(p, kStart);
  EXPECT_EQ(rows("user_quota"),
            (std::vector<StoredRow>{stored(0, kStartMicros, true, true, 1, 0, 0)}));
}

// Uid 999 is dropped even with min_uid 0, so group runs use their own bound of 1000. "hard" in the
// file status column reads as not ok.
TEST_F(QuotaPluginsTest, GroupRunUsesFixedBound) {
  // A minimum uid of 0 does not let system groups through.
  auto p = plugins(
      tool(kGroupHeader + "\n#999,ok,ok,1,10,20,0,3,4,5,0\n#1000,ok,hard,2,10,20,0,3,4,5,-7\n"), 0);
  runGroup(p, kStart);
  EXPECT_EQ(test::ReadFileText(dir_.Path("args")), "-pgvn\n-O\ncsv\n/\n");
  EXPECT_EQ(rows("group_quota"),
            (std::vector<StoredRow>{stored(1000, kStartMicros, true, false, 2, 0, -7)}));
  EXPECT_EQ(count("user_quota"), 0);
  EXPECT_TRUE(disabled_.empty());
}

TEST_F(QuotaPluginsTest, HeaderOnlyWritesNothing) {
  auto p = plugins(tool(kUserHeader + "\n"));
  runUser(p, kStart);
  EXPECT_EQ(count("user_quota"), 0);
  EXPECT_TRUE(disabled_.empty());
}

// Each case must log exactly one line, fire the disabling callback once, write to neither table
// and leave both pending lists empty.
TEST_F(QuotaPluginsTest, FailuresAreLoggedOnceAndDisableTheQuotaPlugins) {
  const std::string cannot = "Error: cannot parse output of /usr/sbin/repquota";
  struct Case {
    std::string name;
    bool group;
    std::string output;
    int exit_code;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"group header given to the user run", false,
       kGroupHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n", 0, cannot},
      {"header with carriage return", true, kGroupHeader + "\r\n#1000,ok,ok,1,1,1,0,1,1,1,0\r\n", 0,
       cannot},
      {"tool exits 1", false, kUserHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n", 1,
       cannot + " exit status 1"},
      {"negative used after a good line", false,
       kUserHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n#1001,ok,ok,-1,1,1,0,1,1,1,0\n", 0,
       cannot + " parsing \"-1\": invalid syntax"},
      {"too few columns", true, kGroupHeader + "\n#1000,ok,ok,1\n", 0,
       cannot + " line 2 has 4 columns, 11 needed: \"#1000,ok,ok,1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture and its database stay the same across cases. disabled_ is reset per case, and
    // the table counts check that no case wrote anything.
    disabled_.clear();
    auto p = plugins(tool(c.output, c.exit_code));
    ::testing::internal::CaptureStderr();
    c.group ? runGroup(p, kStart) : runUser(p, kStart);
    expectOneLogLine(::testing::internal::GetCapturedStderr(), c.want_message);
    EXPECT_EQ(disabled_, kQuotaPluginNames);
    EXPECT_EQ(count("user_quota"), 0);
    EXPECT_EQ(count("group_quota"), 0);
    EXPECT_TRUE(p.UserQuotaList().empty());
    EXPECT_TRUE(p.GroupQuotaList().empty());
  }
}

TEST_F(QuotaPluginsTest, MissingToolNamesTheStartError) {
  // The path does not exist, so starting the tool fails. The start error follows the base message
  // after a space, and its wording comes from the system, so only the prefix is matched.
  auto p = plugins(dir_.Path("no-such-repquota"));
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" Error: cannot parse output of /usr/sbin/repquota "), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(disabled_, kQuotaPluginNames);
}

TEST_F(QuotaPluginsTest, DebugModeLetsTheFailureThrough) {
  // With debug set, the runtime_error reaches the caller: nothing is logged and nothing is
  // disabled.
  toolbelt::SetDebugFlags({.debug = true, .verbose = true});
  auto p = plugins(tool("garbage\n"));
  ::testing::internal::CaptureStderr();
  try {
    runUser(p, kStart);
    ADD_FAILURE() << "failure was caught";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error: cannot parse output of /usr/sbin/repquota");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(disabled_.empty());
}

TEST_F(QuotaPluginsTest, HangingToolIsKilledAtItsTimeLimit) {
  // The script would sleep for ten minutes. With a 300 ms limit the child must be killed, and the
  // ten-second bound shows the run did not wait for it to finish.
  auto p = plugins(dir_.Write("repquota", "#!/bin/sh\nsleep 600\n", 0755), 1000,
                   std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error: cannot parse output of /usr/sbin/repquota killed after the time limit "
                   "of 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(disabled_, kQuotaPluginNames);
}

TEST_F(QuotaPluginsTest, FailedWritesKeepTheirRowsForTheNextRun) {
  const std::string line = "\n#1000,ok,ok,1,10,20,0,3,4,5,0\n";
  auto p = plugins(tool(kGroupHeader + line));
  // Renaming the table makes inserts fail while the tool still succeeds, which isolates the
  // write-failure path.
  db_.sql().exec("ALTER TABLE group_quota RENAME TO unreachable");
  ::testing::internal::CaptureStderr();
  runGroup(p, kStart);
  runGroup(p, kStart + std::chrono::minutes(5));
  // Logged once for the streak; nothing disabled, both runs' rows kept.
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error writting GroupQuota to database");
  EXPECT_TRUE(disabled_.empty());
  // Each failed run's row stays pending, so two runs leave two rows.
  EXPECT_EQ(p.GroupQuotaList().size(), 2u);

  db_.sql().exec("ALTER TABLE unreachable RENAME TO group_quota");
  ::testing::internal::CaptureStderr();
  // Once the table is back, the third run writes all three pending rows. Each row keeps its own
  // run's time, in run order, and the pending list empties.
  runGroup(p, kStart + std::chrono::minutes(10));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const int64_t five_min = int64_t{300} * 1'000'000;
  EXPECT_EQ(
      rows("group_quota"),
      (std::vector<StoredRow>{stored(1000, kStartMicros, true, true, 1, 0, 0),
                              stored(1000, kStartMicros + five_min, true, true, 1, 0, 0),
                              stored(1000, kStartMicros + 2 * five_min, true, true, 1, 0, 0)}));
  EXPECT_TRUE(p.GroupQuotaList().empty());

  // A new streak is logged again.
  db_.sql().exec("DROP TABLE group_quota");
  ::testing::internal::CaptureStderr();
  runGroup(p, kStart + std::chrono::minutes(15));
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error writting GroupQuota to database");
}

TEST_F(QuotaPluginsTest, UnsavedRowsAreKeptForAtMostADay) {
  // Two rows per run. With writes failing, runs at 0 h and 12 h leave four pending rows.
  auto p = plugins(
      tool(kUserHeader + "\n#1000,ok,ok,1,10,20,0,3,4,5,0\n#1001,ok,ok,1,10,20,0,3,4,5,0\n"));
  db_.sql().exec("ALTER TABLE user_quota RENAME TO unreachable");
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  runUser(p, kStart + std::chrono::hours(12));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(p.UserQuotaList().size(), 4u);
  // A day after the first run its two rows go, with one line.
  db_.sql().exec("ALTER TABLE unreachable RENAME TO user_quota");
  ::testing::internal::CaptureStderr();
  // The kStart rows are exactly 24 h old at this run and are dropped with one line. The 12 h rows
  // and this run's rows, 2 + 2 = 4, are written.
  runUser(p, kStart + std::chrono::hours(24));
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Dropped 2 unsaved UserQuota rows older than 24h");
  EXPECT_EQ(count("user_quota"), 4);
  EXPECT_EQ(db_.sql().execAndGet("SELECT min(time) FROM user_quota").getInt64(),
            kStartMicros + int64_t{12} * 3600 * 1'000'000);
}

// When the tool fails after an earlier failed write, the pending row still gets written before the
// plugins are disabled. Only that kStart row appears, and nothing from the failed run.
TEST_F(QuotaPluginsTest, ToolFailureGivesKeptRowsOneLastWrite) {
  const std::string good = kUserHeader + "\n#1000,ok,ok,1,10,20,0,3,4,5,0\n";
  auto p = plugins(tool(good));
  db_.sql().exec("ALTER TABLE user_quota RENAME TO unreachable");
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  ::testing::internal::GetCapturedStderr();
  db_.sql().exec("ALTER TABLE unreachable RENAME TO user_quota");
  // Rewrites the output that the same script path prints, so p runs the new output.
  tool("garbage\n");
  ::testing::internal::CaptureStderr();
  runUser(p, kStart + std::chrono::minutes(5));
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error: cannot parse output of /usr/sbin/repquota");
  EXPECT_EQ(disabled_, kQuotaPluginNames);
  EXPECT_EQ(rows("user_quota"),
            (std::vector<StoredRow>{stored(1000, kStartMicros, true, true, 1, 0, 0)}));
}

// Each uid's BlockUsed equals the uid, so the sum is the arithmetic series (1000 + 25999) × 25000
// / 2 = 337,487,500. This proves every row went in exactly once.
TEST_F(QuotaPluginsTest, TwentyFiveThousandUsersAreAllStored) {
  std::string output = kUserHeader + "\n";
  for (uint32_t uid = 1000; uid < 26000; ++uid) {
    output += "#" + std::to_string(uid) + ",ok,ok," + std::to_string(uid) + ",0,0,0,1,0,0,0\n";
  }
  auto p = plugins(tool(output));
  runUser(p, kStart);
  EXPECT_TRUE(disabled_.empty());
  EXPECT_EQ(count("user_quota"), 25000);
  EXPECT_EQ(db_.sql().execAndGet("SELECT count(DISTINCT uid) FROM user_quota").getInt64(), 25000);
  EXPECT_EQ(db_.sql().execAndGet("SELECT sum(block_used) FROM user_quota").getInt64(),
            (1000LL + 25999LL) * 25000 / 2);
}

TEST_F(QuotaPluginsTest, ManyUsersAreStoredAllOrNothing) {
  std::string output = kUserHeader + "\n";
  for (uint32_t uid = 1000; uid < 26000; ++uid) {
    output += "#" + std::to_string(uid) + ",ok,ok,1,0,0,0,1,0,0,0\n";
  }
  // A row far into the run fails inside the engine, after several thousand
  // rows went in: none of the run may stay.
  db_.sql().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON user_quota WHEN NEW.uid = 24000 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto p = plugins(tool(output));
  ::testing::internal::CaptureStderr();
  runUser(p, kStart);
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error writting UserQuota to database");
  // The run's inserts roll back as one unit. A write failure does not disable anything, and all
  // 25000 rows stay pending.
  EXPECT_EQ(count("user_quota"), 0);
  EXPECT_TRUE(disabled_.empty());
  EXPECT_EQ(p.UserQuotaList().size(), 25000u);
}

TEST_F(QuotaPluginsTest, TruncateDeletesAtAndBeforeTheCutoff) {
  const auto keep = std::chrono::hours(24 * 7);
  // The cutoff is kStart minus seven days in microseconds, sub-second part included. Rows at the
  // cutoff and one microsecond before it go, and only cutoff + 1 survives in each table.
  const int64_t cutoff = kStartMicros - int64_t{7} * 86400 * 1'000'000;
  auto row = [](auto r, int64_t time) {
    r.Time = time;
    return r;
  };
  const std::vector<store::UserQuota> users = {row(store::UserQuota{}, cutoff - 1),
                                               row(store::UserQuota{}, cutoff),
                                               row(store::UserQuota{}, cutoff + 1)};
  const std::vector<store::GroupQuota> groups = {row(store::GroupQuota{}, cutoff),
                                                 row(store::GroupQuota{}, cutoff + 1)};
  store::InsertUserQuota(db_, users);
  store::InsertGroupQuota(db_, groups);
  auto p = plugins(dir_.Path("unused"));
  truncate(p, kStart, keep);
  EXPECT_EQ(db_.sql().execAndGet("SELECT group_concat(time) FROM user_quota").getString(),
            std::to_string(cutoff + 1));
  EXPECT_EQ(db_.sql().execAndGet("SELECT group_concat(time) FROM group_quota").getString(),
            std::to_string(cutoff + 1));
  EXPECT_TRUE(disabled_.empty());
}

// With user_quota gone, the user delete fails, and the group row, which is older than the cutoff,
// stays: the group delete does not run after a failed user delete.
TEST_F(QuotaPluginsTest, TruncateFailureLeavesGroupRowsAlone) {
  store::GroupQuota old;
  old.Time = 1;
  store::InsertGroupQuota(db_, std::vector<store::GroupQuota>{old});
  db_.sql().exec("DROP TABLE user_quota");
  auto p = plugins(dir_.Path("unused"));
  ::testing::internal::CaptureStderr();
  truncate(p, kStart, std::chrono::hours(1));
  // The second failure belongs to the same streak and adds no log line.
  truncate(p, kStart + std::chrono::hours(1), std::chrono::hours(1));
  expectOneLogLine(::testing::internal::GetCapturedStderr(),
                   "Error deleting UserQuota from database");
  EXPECT_EQ(count("group_quota"), 1);
  // Tried again at the next run; nothing is disabled.
  EXPECT_TRUE(disabled_.empty());
  // Recreating the schema restores user_quota, so the next truncate succeeds silently and removes
  // the group row with time 1.
  store::CreateSchema(db_);
  ::testing::internal::CaptureStderr();
  truncate(p, kStart + std::chrono::hours(2), std::chrono::hours(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(count("group_quota"), 0);
}

}  // namespace
}  // namespace zr::quota
