// The daemon's saves against a database it cannot write for a while: another
// process holding the write lock past the 5 s wait, and a full file system.
// The failure is logged once, nothing stored is lost or damaged, and the first
// save after the fault is gone stores every minute kept meanwhile, whole.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

constexpr int kUsers = 2000;
constexpr uint32_t kFirstUid = 20000;

RunOptions daemonOptions(const std::string& fixture) {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  o.env["NBX_FIXTURE"] = fixture;
  o.timeout = seconds(300);
  return o;
}

SavedGroup wholeMinute() {
  SavedGroup whole{kUsers, 0};
  for (int u = 0; u < kUsers; ++u) whole.id_sum += kFirstUid + u;
  return whole;
}

// Polls until the table holds `count` saves; the last look when time is up.
Saves waitForSaves(const std::string& db, size_t count, seconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  Saves saves = SavesOf(db, "load_stats", "uid");
  while (saves.size() < count && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(500));
    saves = SavesOf(db, "load_stats", "uid");
  }
  return saves;
}

TEST(DatabaseFaults, ForeignWriteLockFailsOneSaveAndTheNextStoresBothWhileReportsWait) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string fixture = sb.root() + "/busy.nbx";
  WriteFileText(fixture, BusyFixture(kUsers, 45, kFirstUid));
  const std::string db = sb.HostPath(kDb);
  auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
  const auto started = steady_clock::now();
  ASSERT_TRUE(WaitForPath(db, seconds(30))) << daemon.Stderr();

  // From 40 s on the lock is held: the save at about 60 s waits 5 s and fails.
  std::this_thread::sleep_for(seconds(40) - (steady_clock::now() - started));
  const std::string release = sb.root() + "/release";
  auto holder = HoldWriteLock(db, release);
  ASSERT_TRUE(holder.WaitForOutput("locked", seconds(20), true)) << holder.Stderr();
  ASSERT_TRUE(daemon.WaitForOutput(kSaveFailed, seconds(60))) << daemon.Stderr();
  WriteFileText(release, "");
  ASSERT_EQ(holder.Wait(seconds(20)).exit_code, 0) << holder.Stderr();
  EXPECT_TRUE(SavesOf(db, "load_stats", "uid").empty());

  // The save of the next minute (about 120 s) stores the kept minute with it.
  const Saves saves = waitForSaves(db, 2, seconds(100));
  ASSERT_EQ(saves.size(), 2u) << daemon.Stderr();
  for (const auto& [time, group] : saves) EXPECT_EQ(group, wholeMinute()) << time;
  EXPECT_EQ(CountOf(daemon.Stderr(), kSaveFailed), 1u) << daemon.Stderr();

  // A report started while another process holds the write lock waits for it
  // and then prints every row.
  const std::string release2 = sb.root() + "/release2";
  auto holder2 = HoldWriteLock(db, release2);
  ASSERT_TRUE(holder2.WaitForOutput("locked", seconds(20), true)) << holder2.Stderr();
  RunOptions report_options;
  report_options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  auto report = sb.Start({kReport, "--period", "1h", "--csv", "--limit", "-1"}, report_options);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(StillRunning(report)) << "the report did not wait for the lock";
  WriteFileText(release2, "");
  const ProcessResult r = report.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(CountOf(r.out, "\n"), 2 * size_t{kUsers} + 1) << r.out.substr(0, 300);
  EXPECT_EQ(holder2.Wait(seconds(20)).exit_code, 0);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(IntegrityOf(db), "ok");
}

// The earlier minutes that the file already holds, with the daemon's schema.
void writeSeed(const std::string& path, int64_t now_us, int minutes) {
  CreateLoadStatsTable(path);
  SeedLoadStats(path, now_us, minutes, kUsers, kFirstUid, /*cpu=*/5, /*nproc=*/1);
}

TEST(DatabaseFaults, FullDiskForThreeMinutesLosesNothingAndAllComeBackOnceFreed) {
  constexpr int kEarlierMinutes = 10;
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string fixture = sb.root() + "/busy.nbx";
  WriteFileText(fixture, BusyFixture(kUsers, 70, kFirstUid));
  const std::string seed = sb.root() + "/seed.db";
  writeSeed(seed, NowMicros(), kEarlierMinutes);
  const Saves seeded = SavesOf(seed, "load_stats", "uid");
  ASSERT_EQ(seeded.size(), size_t{kEarlierMinutes});

  // The database directory is a small file system of its own, mounted in the
  // daemon's namespace only; the test reaches it through /proc/<pid>/root.
  const std::string script =
      "set -e; mkdir -p /srv/zr-stats; mount -t tmpfs -o size=8m,mode=0700 "
      "zr-full /srv/zr-stats; cp '" +
      seed + "' " + kDb + "; exec " + kDaemon;
  auto daemon = sb.Start({"/bin/sh", "-c", script}, daemonOptions(fixture));
  const auto started = steady_clock::now();
  const int64_t started_us = NowMicros();
  const std::string dir = "/proc/" + std::to_string(daemon.pid()) + "/root/srv/zr-stats";

  // After the first loop (schema completed, compaction check done) the disk fills.
  std::this_thread::sleep_for(seconds(10));
  ASSERT_EQ(SavesInNamespace(daemon.pid()), seeded) << daemon.Stderr();
  const int64_t filler = FillUp(dir + "/filler");
  ASSERT_GT(filler, 0) << daemon.Stderr();
  ASSERT_LT(steady_clock::now() - started, seconds(50)) << "too slow to fill before the first save";

  // Full through the saves of three minutes (about 60, 120 and 180 s).
  ASSERT_TRUE(daemon.WaitForOutput(kSaveFailed, seconds(80))) << daemon.Stderr();
  std::this_thread::sleep_for(seconds(195) - (steady_clock::now() - started));
  EXPECT_EQ(SqlInNamespace(daemon.pid(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(SavesInNamespace(daemon.pid()), seeded);
  ASSERT_TRUE(StillRunning(daemon));

  ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
  const auto freed = steady_clock::now();
  const int64_t freed_us = NowMicros();
  Saves after = SavesInNamespace(daemon.pid());
  while (TimesAfter(after, freed_us).empty() && steady_clock::now() < freed + seconds(80)) {
    std::this_thread::sleep_for(seconds(1));
    after = SavesInNamespace(daemon.pid());
  }
  EXPECT_EQ(SqlInNamespace(daemon.pid(), "PRAGMA integrity_check"), "ok\n");
  // Every minute since the start is there once: the three (or more) kept
  // while the disk was full and the one saved with them, a minute apart.
  const std::vector<int64_t> fresh = TimesAfter(after, started_us);
  ASSERT_GE(fresh.size(), 4u) << daemon.Stderr();
  EXPECT_LE(fresh.front() - started_us, int64_t{75'000'000});
  for (size_t i = 1; i < fresh.size(); ++i) {
    EXPECT_LE(fresh[i] - fresh[i - 1], int64_t{75'000'000}) << "gap before save " << i;
  }
  EXPECT_GT(fresh.back(), freed_us);
  for (const auto& [time, group] : after) {
    EXPECT_EQ(group, seeded.count(time) ? seeded.at(time) : wholeMinute()) << time;
  }
  EXPECT_EQ(CountOf(daemon.Stderr(), kSaveFailed), 1u) << daemon.Stderr();
  std::printf(
      "filled %lld bytes for %.0f s; %zu earlier minutes kept, %zu minutes stored since the "
      "start, all whole\n",
      static_cast<long long>(filler), std::chrono::duration<double>(freed - started).count() - 10,
      seeded.size(), fresh.size());
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
}

}  // namespace
}  // namespace zr::test
