// kill -9 of the daemon at random moments while it writes: after every kill
// the file is sound, every save committed before the kill is still there
// whole, and the save that was cut off is there whole or not at all.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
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

RunOptions daemonOptions(const std::string& fixture) {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  o.env["NBX_FIXTURE"] = fixture;
  return o;
}

// A fresh seed, or the one in ZR_CRASH_SEED to replay a run.
std::mt19937 seededRandom() {
  const char* given = std::getenv("ZR_CRASH_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  std::printf("random seed %u (replay: ZR_CRASH_SEED=%u)\n", seed, seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return std::mt19937(seed);
}

milliseconds randomMs(std::mt19937& random, int64_t max_ms) {
  return milliseconds(std::uniform_int_distribution<int64_t>(0, max_ms)(random));
}

// Waits until the database at `db_path` has `table`.
bool waitForTable(const std::string& db_path, const std::string& table, seconds timeout) {
  const auto until = steady_clock::now() + timeout;
  while (steady_clock::now() < until) {
    if (PathExists(db_path)) {
      try {
        SQLite::Database db(db_path, SQLite::OPEN_READONLY);
        db.setBusyTimeout(1000);
        SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        q.bind(1, table);
        if (q.executeStep()) return true;
      } catch (const std::exception&) {
        // Not a database yet, or locked for longer than the busy timeout.
      }
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// Every save committed before the kill is still there, unchanged, and every
// save present is whole.
void expectNothingLost(const Saves& before, const Saves& after, SavedGroup whole) {
  for (const auto& [time, group] : before) {
    const auto it = after.find(time);
    ASSERT_NE(it, after.end()) << "save at " << time << " lost";
    EXPECT_EQ(it->second, group) << "save at " << time << " changed";
  }
  for (const auto& [time, group] : after) {
    EXPECT_EQ(group, whole) << "save at " << time << " is partial";
  }
}

TEST(CrashSafety, KillsDuringQuotaSnapshotSavesLoseNoCommittedRow) {
  // The user quota snapshot runs every loop (interval 0): a big write every
  // five seconds to cut into.
  constexpr int kRows = 10000;
  constexpr int kRounds = 6;
  Sandbox sb;
  sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", "SaveUserQuota=yes\nUserQuotaIntervalSec=0\n");
  std::string csv =
      "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
      "FileSoftLimit,FileHardLimit,FileGrace\n";
  SavedGroup whole{kRows, 0};
  for (int i = 0; i < kRows; ++i) {
    csv += "#" + std::to_string(1000 + i) + ",ok,ok," + std::to_string(i) + ",0,0,0,1,0,0,0\n";
    whole.id_sum += 1000 + i;
  }
  const std::string csv_path = sb.root() + "/user.csv";
  WriteFileText(csv_path, csv);
  sb.InstallTool("/usr/sbin/repquota", "#!/bin/sh\nexec cat " + csv_path + "\n");
  const std::string fixture = sb.root() + "/none.nbx";
  WriteFileText(fixture, "");
  const std::string db = sb.HostPath(kDb);
  const std::string journal = db + "-journal";
  std::mt19937 random = seededRandom();

  milliseconds save_time{0};
  int hot_kills = 0;
  int64_t rows_checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
    if (round == 0) {
      // How long a write keeps its journal here: the longest of the first few.
      // Kills come within the first half of that, mostly inside the write.
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WaitForPath(journal, seconds(30))) << daemon.Stderr();
        const auto appeared = steady_clock::now();
        ASSERT_TRUE(WaitForPath(journal, seconds(30), false));
        save_time = std::max(
            save_time, std::chrono::duration_cast<milliseconds>(steady_clock::now() - appeared));
      }
      std::printf("longest write: %lld ms\n", static_cast<long long>(save_time.count()));
    }
    std::this_thread::sleep_for(randomMs(random, 4000));
    const Saves before = SavesOf(db, "user_quota", "uid");
    ASSERT_TRUE(WaitForPath(journal, seconds(30))) << daemon.Stderr();
    std::this_thread::sleep_for(randomMs(random, save_time.count() / 2));
    daemon.Signal(SIGKILL);
    const ProcessResult r = daemon.Wait(seconds(10));
    ASSERT_EQ(r.exit_code, -SIGKILL) << r.err;
    if (PathExists(journal)) ++hot_kills;

    ASSERT_EQ(IntegrityOf(db), "ok");
    const Saves after = SavesOf(db, "user_quota", "uid");
    expectNothingLost(before, after, whole);
    EXPECT_GE(after.size(), before.size());
    for (const auto& [time, group] : before) rows_checked += group.rows;
  }
  std::printf("%d kills, %d in the middle of a write, %lld committed rows checked\n", kRounds,
              hot_kills, static_cast<long long>(rows_checked));
  // Kills land inside a write's lifetime as measured: at least one must have
  // left a journal behind, or the test proved nothing.
  EXPECT_GE(hot_kills, 1);
}

TEST(CrashSafety, KillsDuringLoadSavesKeepEarlierMinutesAndSaveAllOrNothing) {
  // Three daemons side by side, each killed at a random moment of its first
  // minute's save, over a file that already holds twenty earlier minutes.
  constexpr int kUsers = 5000;
  constexpr int kDaemons = 3;
  constexpr int kEarlierMinutes = 20;
  constexpr uint32_t kFirstUid = 10000;
  SavedGroup whole{kUsers, 0};
  for (int u = 0; u < kUsers; ++u) whole.id_sum += kFirstUid + u;
  TempDir shared("zr-crash");
  const std::string fixture = shared.Write("busy.nbx", BusyFixture(kUsers, 20, kFirstUid));
  std::mt19937 random = seededRandom();

  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<BackgroundProcess> daemons;
  for (int i = 0; i < kDaemons; ++i) {
    boxes.push_back(std::make_unique<Sandbox>());
    boxes.back()->MakeDir("/etc/zr-stats/conf.d");
    daemons.push_back(boxes.back()->Start({kDaemon}, daemonOptions(fixture)));
  }
  const auto started = steady_clock::now();

  // The earlier minutes, written once each daemon has made its tables (the
  // busy timeout of the seeding covers the rest of the first loop).
  for (int i = 0; i < kDaemons; ++i) {
    ASSERT_TRUE(waitForTable(boxes[i]->HostPath(kDb), "load_stats", seconds(30)))
        << daemons[i].Stderr();
  }
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::vector<Saves> before;
  for (int i = 0; i < kDaemons; ++i) {
    const std::string db = boxes[i]->HostPath(kDb);
    SeedLoadStats(db, now_us, kEarlierMinutes, kUsers, kFirstUid, /*cpu=*/7, /*nproc=*/2);
    before.push_back(SavesOf(db, "load_stats", "uid"));
    ASSERT_EQ(before.back().size(), size_t{kEarlierMinutes});
  }

  // Each daemon dies at a random moment after its first save begins (around
  // 60 s after start); no other write happens in that part of the minute. The
  // first one dies as soon as its journal shows, so that at least one kill
  // lands inside the save. A daemon is stopped before the journal is looked
  // at and killed only then, so the look tells where the kill landed.
  std::this_thread::sleep_for(seconds(45) - (steady_clock::now() - started));
  std::vector<std::optional<steady_clock::time_point>> kill_at(kDaemons);
  int killed = 0;
  int hot_kills = 0;
  const auto deadline = steady_clock::now() + seconds(60);
  while (killed < kDaemons && steady_clock::now() < deadline) {
    for (int i = 0; i < kDaemons; ++i) {
      const std::string journal = boxes[i]->HostPath(kDb) + "-journal";
      if (!kill_at[i] && PathExists(journal)) {
        kill_at[i] = steady_clock::now() + (i == 0 ? milliseconds(0) : randomMs(random, 150));
      }
      if (kill_at[i] && *kill_at[i] != steady_clock::time_point::max() &&
          steady_clock::now() >= *kill_at[i]) {
        daemons[i].Signal(SIGSTOP);
        if (PathExists(journal)) ++hot_kills;
        daemons[i].Signal(SIGKILL);
        kill_at[i] = steady_clock::time_point::max();
        ++killed;
      }
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (int i = 0; i < kDaemons; ++i) {
    const ProcessResult r = daemons[i].Wait(seconds(10));
    EXPECT_TRUE(r.exit_code == -SIGKILL || !kill_at[i]) << r.err;
    if (!kill_at[i]) ADD_FAILURE() << "daemon " << i << " never began its save:\n" << r.err;
  }
  ASSERT_EQ(killed, kDaemons);

  int64_t rows_checked = 0;
  int minutes_saved = 0;
  for (int i = 0; i < kDaemons; ++i) {
    SCOPED_TRACE("daemon " + std::to_string(i));
    const std::string db = boxes[i]->HostPath(kDb);
    ASSERT_EQ(IntegrityOf(db), "ok");
    const Saves after = SavesOf(db, "load_stats", "uid");
    expectNothingLost(before[i], after, whole);
    EXPECT_LE(after.size(), before[i].size() + 1);
    minutes_saved += static_cast<int>(after.size() - before[i].size());
    for (const auto& [time, group] : before[i]) rows_checked += group.rows;
  }
  std::printf(
      "%d kills, %d in the middle of the save, %d cut-off minutes stored whole, %lld "
      "earlier rows checked\n",
      kDaemons, hot_kills, minutes_saved, static_cast<long long>(rows_checked));
  // A kill that landed inside a save is what this case is about.
  EXPECT_GE(hot_kills, 1);
}

}  // namespace
}  // namespace zr::test
