// The daemon against the faults a production server meets every week: a
// report whose reader stalls while it holds its read lock, a lock held
// through quota snapshots, compactions that cannot run and helper programs
// that never end. Nothing already collected is lost, every minute comes back
// once the fault is gone, and the daemon keeps running.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr uint32_t kFirstUid = 20000;
// A minute row is stored at most this long after the one before it; a lost
// minute would leave twice the aggregation interval.
constexpr int64_t kMaxGapUs = 75'000'000;

RunOptions daemonOptions(const std::string& fixture) {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  o.env["NBX_FIXTURE"] = fixture;
  o.timeout = seconds(400);
  return o;
}

SavedGroup wholeMinute(int users) {
  SavedGroup whole{users, 0};
  for (int u = 0; u < users; ++u) whole.id_sum += kFirstUid + u;
  return whole;
}

// A sandbox with a busy fixture of `users` users for `readings` loops.
std::string busyFixture(const Sandbox& sb, int users, int readings) {
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string fixture = sb.root() + "/busy.nbx";
  WriteFileText(fixture, BusyFixture(users, readings, kFirstUid));
  return fixture;
}

// Polls the saves of load_stats until `done` holds for them or `timeout` passes.
template <class Done>
Saves waitForSaves(const std::string& db, seconds timeout, Done done) {
  const auto deadline = steady_clock::now() + timeout;
  Saves saves = SavesOf(db, "load_stats", "uid");
  while (!done(saves) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(500));
    saves = SavesOf(db, "load_stats", "uid");
  }
  return saves;
}

// Every minute since `started_us` is stored once and whole: the first a
// minute after the start, each next one a minute after the one before.
void expectEveryMinute(const Saves& saves, int64_t started_us, int users) {
  const std::vector<int64_t> fresh = TimesAfter(saves, started_us);
  ASSERT_FALSE(fresh.empty());
  EXPECT_LE(fresh.front() - started_us, kMaxGapUs);
  for (size_t i = 1; i < fresh.size(); ++i) {
    EXPECT_LE(fresh[i] - fresh[i - 1], kMaxGapUs) << "gap before save " << i;
  }
  for (int64_t time : fresh) EXPECT_EQ(saves.at(time), wholeMinute(users)) << time;
}

TEST(NothingLost, SlowReaderHoldingItsLockThroughSavesCostsNoMinute) {
  constexpr int kUsers = 500;
  Sandbox sb;
  const std::string fixture = busyFixture(sb, kUsers, 70);
  const std::string db = sb.HostPath(kDb);
  const int64_t started_us = NowMicros();
  auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
  ASSERT_TRUE(WaitForPath(db, seconds(30))) << daemon.Stderr();
  // Twenty earlier minutes, so that the report's output fills its pipe many
  // times over and the report stops inside its query, holding the read lock.
  std::this_thread::sleep_for(seconds(2));
  SeedLoadStats(db, started_us - 60'000'000, 20, kUsers, kFirstUid, 5, 1);
  const Saves seeded = SavesOf(db, "load_stats", "uid");
  ASSERT_EQ(seeded.size(), 20u);

  RunOptions reader_options;
  reader_options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  reader_options.timeout = seconds(300);
  const auto reader_started = steady_clock::now();
  auto reader = sb.Start({"/bin/sh", "-c",
                          "(" + kReport +
                              " --period 7d --csv; echo \"report exit $?\" >&2) | "
                              "(sleep 150; cat >/dev/null)"},
                         reader_options);
  // The saves of the minutes at about 60 and 120 s fail behind the lock.
  ASSERT_TRUE(daemon.WaitForOutput(kSaveFailed, seconds(90))) << daemon.Stderr();
  const ProcessResult r = reader.Wait(seconds(250));
  const int64_t reader_ended_us = NowMicros();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("report exit 0"), std::string::npos) << r.err;
  EXPECT_GE(steady_clock::now() - reader_started, seconds(150));

  // The first save after the reader ended writes the kept minutes with its own.
  const Saves saves = waitForSaves(
      db, seconds(100), [&](const Saves& s) { return !TimesAfter(s, reader_ended_us).empty(); });
  ASSERT_FALSE(TimesAfter(saves, reader_ended_us).empty()) << daemon.Stderr();
  EXPECT_GE(TimesAfter(saves, started_us).size(), 3u);
  expectEveryMinute(saves, started_us, kUsers);
  for (const auto& [time, group] : seeded) EXPECT_EQ(saves.at(time), group);
  EXPECT_EQ(CountOf(daemon.Stderr(), kSaveFailed), 1u) << daemon.Stderr();
  std::printf("%zu minutes stored since the start; the reader held its lock for %.0f s\n",
              TimesAfter(saves, started_us).size(),
              std::chrono::duration<double>(steady_clock::now() - reader_started).count());
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(IntegrityOf(db), "ok");
}

size_t linesOf(const std::string& path) {
  return PathExists(path) ? CountOf(ReadFileText(path), "\n") : 0;
}

TEST(NothingLost, QuotaRowsSurviveALockHeldThroughTwoQuotaIntervals) {
  constexpr int kIds = 300;
  Sandbox sb;
  const std::string fixture = busyFixture(sb, 50, 40);
  sb.WriteFile("/etc/zr-stats/conf.d/quota.conf",
               "SaveUserQuota=yes\nSaveGroupQuota=yes\nUserQuotaIntervalSec=20\n"
               "GroupQuotaIntervalSec=20\n");
  const std::string header =
      "BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
      "FileSoftLimit,FileHardLimit,FileGrace\n";
  std::string users = "User," + header;
  std::string groups = "Group," + header;
  SavedGroup whole{kIds, 0};
  for (int i = 0; i < kIds; ++i) {
    const std::string id = std::to_string(1000 + i);
    users += "#" + id + ",ok,ok,5,0,0,0,1,0,0,0\n";
    groups += "#" + id + ",ok,ok,7,0,0,0,1,0,0,0\n";
    whole.id_sum += 1000 + i;
  }
  WriteFileText(sb.root() + "/user.csv", users);
  WriteFileText(sb.root() + "/group.csv", groups);
  // Each call is counted before the output: a run whose rows are lost would
  // leave a call without its snapshot.
  const std::string user_calls = sb.root() + "/user.calls";
  const std::string group_calls = sb.root() + "/group.calls";
  sb.InstallTool("/usr/sbin/repquota", "#!/bin/sh\ncase \"$1\" in\n-puvn) echo x >> " + user_calls +
                                           "; exec cat " + sb.root() +
                                           "/user.csv ;;\n*) echo x >> " + group_calls +
                                           "; exec cat " + sb.root() + "/group.csv ;;\nesac\n");
  const std::string db = sb.HostPath(kDb);
  auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
  ASSERT_TRUE(WaitForPath(db, seconds(30))) << daemon.Stderr();
  std::this_thread::sleep_for(seconds(5));

  // The lock is held until two user and two group snapshots met it.
  const size_t users_before = linesOf(user_calls);
  const size_t groups_before = linesOf(group_calls);
  ASSERT_GE(users_before, 1u) << daemon.Stderr();
  const std::string release = sb.root() + "/release";
  auto holder = HoldWriteLock(db, release);
  ASSERT_TRUE(holder.WaitForOutput("locked", seconds(20), true)) << holder.Stderr();
  const auto locked = steady_clock::now();
  while ((linesOf(user_calls) < users_before + 2 || linesOf(group_calls) < groups_before + 2) &&
         steady_clock::now() < locked + seconds(120)) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  // The second group snapshot waits its 5 s for the lock before it fails.
  std::this_thread::sleep_for(seconds(6));
  WriteFileText(release, "");
  ASSERT_EQ(holder.Wait(seconds(20)).exit_code, 0) << holder.Stderr();
  ASSERT_GE(linesOf(user_calls), users_before + 2) << daemon.Stderr();
  ASSERT_GE(linesOf(group_calls), groups_before + 2) << daemon.Stderr();
  const size_t users_at_release = linesOf(user_calls);

  // Once a snapshot after the release is stored, every call has its snapshot.
  const auto deadline = steady_clock::now() + seconds(90);
  auto complete = [&] {
    return linesOf(user_calls) > users_at_release &&
           SavesOf(db, "user_quota", "uid").size() == linesOf(user_calls) &&
           SavesOf(db, "group_quota", "gid").size() == linesOf(group_calls);
  };
  while (!complete() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(500));
  }
  // Stop before counting, so that no call starts in between.
  daemon.Signal(SIGTERM);
  const ProcessResult d = daemon.Wait(seconds(60));
  EXPECT_EQ(d.exit_code, 0);
  const Saves user_saves = SavesOf(db, "user_quota", "uid");
  const Saves group_saves = SavesOf(db, "group_quota", "gid");
  const size_t user_runs = linesOf(user_calls);
  const size_t group_runs = linesOf(group_calls);
  // A run cut off by the stop may have called the tool without storing.
  EXPECT_GE(user_saves.size() + 1, user_runs) << d.err;
  EXPECT_LE(user_saves.size(), user_runs);
  EXPECT_GE(group_saves.size() + 1, group_runs) << d.err;
  EXPECT_LE(group_saves.size(), group_runs);
  EXPECT_GT(user_runs, users_at_release);
  for (const auto& [time, group] : user_saves) EXPECT_EQ(group, whole) << time;
  for (const auto& [time, group] : group_saves) EXPECT_EQ(group, whole) << time;
  EXPECT_EQ(CountOf(d.err, "Error writting UserQuota to database"), 1u) << d.err;
  EXPECT_EQ(CountOf(d.err, "Error writting GroupQuota to database"), 1u) << d.err;
  std::printf("%zu user and %zu group snapshots stored for %zu and %zu tool runs\n",
              user_saves.size(), group_saves.size(), user_runs, group_runs);
}

// One daemon whose first compaction fails, as a case of the test below.
struct CompactionCase {
  std::string name;
  std::string want_line;  // the start of the one log line
  std::unique_ptr<Sandbox> sb;
  std::unique_ptr<BackgroundProcess> daemon;
  std::unique_ptr<SQLite::Database> reader;  // holds a read lock through the attempt
  bool own_mount = false;                    // the database lives in the daemon's namespace only
  int64_t started_us = 0;
};

// A database whose free pages call for a compaction: `live_pages` pages of
// data and `free_pages` of deleted data (one 4000-byte blob per 4 KiB page).
void writeBloatedDb(const std::string& path, int live_pages, int free_pages) {
  CreateLoadStatsTable(path);
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  // The quota tables too, so that the daemon's start has nothing to create.
  for (const char* table : {"user_quota", "group_quota"}) {
    const std::string id = table == std::string("user_quota") ? "uid" : "gid";
    db.exec(std::string("CREATE TABLE `") + table + "` (`" + id +
            "` integer, `time` integer, `block_status` numeric, `file_status` numeric, "
            "`block_used` integer, `block_soft_limit` integer, `block_hard_limit` integer, "
            "`block_grace` integer, `file_used` integer, `file_soft_limit` integer, "
            "`file_hard_limit` integer, `file_grace` integer)");
    db.exec(std::string("CREATE INDEX `idx_") + table + "_" + id + "` ON `" + table + "` (`" + id +
            "`)");
    db.exec(std::string("CREATE INDEX `idx_") + table + "_time` ON `" + table + "` (`time`)");
  }
  db.exec("CREATE TABLE filler (b BLOB)");
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(live_pages + free_pages) +
          ") INSERT INTO filler SELECT zeroblob(4000) FROM n");
  db.exec("DELETE FROM filler WHERE rowid <= " + std::to_string(free_pages));
}

TEST(NothingLost, FailedCompactionsAreLoggedAndTheDaemonKeepsStoring) {
  constexpr int kUsers = 50;
  std::vector<CompactionCase> cases;
  {
    CompactionCase c;
    c.name = "shell missing";
    c.want_line =
        "Error: cannot parse output of /usr/bin/sqlite3 fork/exec /usr/bin/sqlite3: "
        "No such file or directory";
    c.sb = std::make_unique<Sandbox>();
    c.sb->Remove("/usr/bin/sqlite3");
    cases.push_back(std::move(c));
  }
  {
    CompactionCase c;
    c.name = "lock held for the whole attempt";
    c.want_line = "Error: cannot vacuum DB /srv/zr-stats/zr-stats.db exit status ";
    c.sb = std::make_unique<Sandbox>();
    c.sb->MakeDir("/srv/zr-stats", 0700);
    const std::string db = c.sb->HostPath(kDb);
    writeBloatedDb(db, 64, 128);
    // A reader in the middle of its query: the free-page count can be read,
    // the compaction cannot take the file.
    c.reader = std::make_unique<SQLite::Database>(db, SQLite::OPEN_READONLY);
    c.reader->exec("BEGIN");
    c.reader->execAndGet("SELECT count(*) FROM filler");
    cases.push_back(std::move(c));
  }
  {
    CompactionCase c;
    c.name = "disk too small for the copy";
    c.want_line = "Error: cannot vacuum DB /srv/zr-stats/zr-stats.db exit status ";
    c.sb = std::make_unique<Sandbox>();
    c.own_mount = true;
    // A 9 MiB file (6 live, 3 free) on a 12 MiB file system: the
    // compaction's journal of the 6 MiB it rewrites does not fit.
    writeBloatedDb(c.sb->root() + "/seed.db", 1536, 768);
    cases.push_back(std::move(c));
  }

  for (CompactionCase& c : cases) {
    const std::string fixture = busyFixture(*c.sb, kUsers, 60);
    c.sb->WriteFile("/etc/zr-stats/conf.d/vacuum.conf", "max_unused_db_pages=10\n");
    std::vector<std::string> argv = {kDaemon};
    if (c.own_mount) {
      argv = {"/bin/sh", "-c",
              "set -e; mkdir -p /srv/zr-stats; mount -t tmpfs -o size=12m,mode=0700 zr-small "
              "/srv/zr-stats; cp '" +
                  c.sb->root() + "/seed.db' " + kDb + "; exec " + kDaemon};
    }
    c.started_us = NowMicros();
    c.daemon = std::make_unique<BackgroundProcess>(c.sb->Start(argv, daemonOptions(fixture)));
  }
  const auto started = steady_clock::now();
  for (CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.daemon->WaitForOutput(c.want_line, seconds(60))) << c.daemon->Stderr();
    if (c.reader) {
      c.reader->exec("COMMIT");
      c.reader.reset();
    }
  }
  // Three minutes: no restart loop, the daemons still run and store.
  std::this_thread::sleep_for(seconds(185) - (steady_clock::now() - started));
  for (CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool running = StillRunning(*c.daemon);
    EXPECT_TRUE(running) << c.daemon->Stderr();
    const Saves saves = c.own_mount ? SavesInNamespace(c.daemon->pid())
                                    : SavesOf(c.sb->HostPath(kDb), "load_stats", "uid");
    EXPECT_GE(TimesAfter(saves, c.started_us).size(), 2u) << c.daemon->Stderr();
    expectEveryMinute(saves, c.started_us, kUsers);
    c.daemon->Signal(SIGTERM);
    const ProcessResult d = c.daemon->Wait(seconds(30));
    // The compaction's lines: exactly the one failure. (The held lock also
    // fails the first truncations, each with its own line.)
    EXPECT_EQ(CountOf(d.err, "Error: cannot vacuum DB ") +
                  CountOf(d.err, "Error: cannot parse output of /usr/bin/sqlite3 ") +
                  CountOf(d.err, "Error parsing freelist_count"),
              1u)
        << d.err;
    EXPECT_EQ(CountOf(d.err, kSaveFailed), 0u) << d.err;
    std::printf("%s: after 3 minutes %s; exit status %d after SIGTERM\n", c.name.c_str(),
                running ? "still running" : "ended", d.exit_code);
    EXPECT_EQ(d.exit_code, 0);
  }
}

TEST(NothingLost, HangingRepquotaIsKilledAtItsLimitAndLoadRowsGoOn) {
  constexpr int kUsers = 50;
  Sandbox sb;
  const std::string fixture = busyFixture(sb, kUsers, 50);
  sb.WriteFile("/etc/zr-stats/conf.d/quota.conf", "SaveUserQuota=yes\nSaveGroupQuota=yes\n");
  const std::string child_pid = sb.root() + "/child.pid";
  // Never ends, and neither does the child it starts.
  sb.InstallTool("/usr/sbin/repquota",
                 "#!/bin/sh\nsleep 100000 &\necho $! > " + child_pid + "\nwait\n");
  const int64_t started_us = NowMicros();
  auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
  const auto started = steady_clock::now();
  const std::string want =
      "Error: cannot parse output of /usr/sbin/repquota killed after the time limit of 1m0s";
  ASSERT_TRUE(daemon.WaitForOutput(want, seconds(100))) << daemon.Stderr();
  const auto killed_after = steady_clock::now() - started;
  EXPECT_GE(killed_after, seconds(59));
  ASSERT_TRUE(WaitForPath(child_pid, seconds(1)));
  const pid_t child = static_cast<pid_t>(std::stol(ReadFileText(child_pid)));
  const auto deadline = steady_clock::now() + seconds(10);
  while (!ProcessIsDead(child) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(ProcessIsDead(child)) << "the tool's child survived";

  // The quota snapshots are off now; the load rows go on, minute by minute.
  const std::string db = sb.HostPath(kDb);
  const Saves saves = waitForSaves(
      db, seconds(150), [&](const Saves& s) { return TimesAfter(s, started_us).size() >= 2; });
  ASSERT_GE(TimesAfter(saves, started_us).size(), 2u) << daemon.Stderr();
  for (int64_t time : TimesAfter(saves, started_us)) {
    EXPECT_EQ(saves.at(time), wholeMinute(kUsers)) << time;
  }
  EXPECT_TRUE(StillRunning(daemon));
  daemon.Signal(SIGTERM);
  const ProcessResult d = daemon.Wait(seconds(30));
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(CountOf(d.err, want), 1u) << d.err;
  std::printf("repquota killed after %.1f s; %zu minutes stored\n",
              std::chrono::duration<double>(killed_after).count(),
              TimesAfter(saves, started_us).size());
}

TEST(NothingLost, HangingZrctlEndsTheReportAtItsLimit) {
  Sandbox sb;
  sb.MakeDir("/srv/zr-stats", 0700);
  CreateLoadStatsTable(sb.HostPath(kDb));
  SeedLoadStats(sb.HostPath(kDb), NowMicros(), 3, 1, 1001, 5, 1);
  const std::string child_pid = sb.root() + "/child.pid";
  sb.InstallTool("/usr/sbin/zrctl",
                 "#!/bin/sh\nsleep 100000 &\necho $! > " + child_pid + "\nwait\n");
  RunOptions options;
  options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  options.timeout = seconds(150);
  const auto started = steady_clock::now();
  const ProcessResult r = sb.Run({kReport, "--isp", "--uid", "1001"}, options);
  const auto took = steady_clock::now() - started;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err)
                .find("Error running /usr/sbin/zrctl list : killed after the time "
                      "limit of 1m0s output: "),
            std::string::npos)
      << r.out << r.err;
  EXPECT_GE(took, seconds(59));
  EXPECT_LT(took, seconds(90));
  ASSERT_TRUE(PathExists(child_pid));
  const pid_t child = static_cast<pid_t>(std::stol(ReadFileText(child_pid)));
  const auto deadline = steady_clock::now() + seconds(10);
  while (!ProcessIsDead(child) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(ProcessIsDead(child)) << "the tool's child survived";
}

}  // namespace
}  // namespace zr::test
