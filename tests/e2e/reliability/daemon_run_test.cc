// One whole daemon run in this process: start-up from a configuration
// directory, every plugin over the stand-in limits library and a scripted
// quota tool, three minutes of loops on a virtual clock, and the stop by a
// signal received on the main thread while the scheduler thread runs. Built
// with ThreadSanitizer it checks the scheduler/signal interplay; built with
// AddressSanitizer the process's normal exit runs the leak check that the
// real daemon's immediate exit skips.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon/config.h"
#include "daemon/daemon.h"
#include "daemon/scheduler.h"
#include "reliability_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kUsers = 40;
constexpr int kQuotaUsers = 25;

// Virtual time for the scheduler thread; the main thread only reads it.
class VirtualClock final : public daemon::Clock {
 public:
  daemon::WallTime Now() override { return origin_ + nanoseconds(offset_ns_.load()); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::time_point(nanoseconds(offset_ns_.load()) + seconds(1000));
  }
  void Sleep(nanoseconds d) override {
    offset_ns_.fetch_add(d.count());
    // A real pause, so that the other thread runs between loops.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  nanoseconds Elapsed() const { return nanoseconds(offset_ns_.load()); }

 private:
  const daemon::WallTime origin_ = std::chrono::time_point_cast<seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1));
  std::atomic<int64_t> offset_ns_{0};
};

std::string quotaTool(const TempDir& dir) {
  std::string rows;
  for (int i = 0; i < kQuotaUsers; ++i) {
    rows += "#" + std::to_string(3000 + i) + ",ok,ok,10,0,0,0,2,0,0,0\n";
  }
  const std::string tail =
      ",BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
      "FileSoftLimit,FileHardLimit,FileGrace\n";
  dir.Write("user.csv", "User" + tail + rows);
  dir.Write("group.csv", "Group" + tail + rows);
  return dir.Write("repquota",
                   "#!/bin/sh\ncase \"$1\" in -puvn) exec cat '" + dir.Path("user.csv") +
                       "';; *) exec cat '" + dir.Path("group.csv") + "';; esac\n",
                   0755);
}

TEST(DaemonRun, ThreeMinutesOfLoopsThenASignalStopsTheScheduler) {
  TempDir dir;
  ScopedEnv debug("ZRSTATS_DEBUG", std::nullopt);
  ScopedEnv verbose("ZRSTATS_VERBOSE", std::nullopt);
  ScopedEnv fixture("NBX_FIXTURE", dir.Write("fixture.nbx", BusyFixture(kUsers, 45, 2000)));
  dir.Write("conf.d/zr.conf",
            "SaveUserQuota=yes\nUserQuotaIntervalSec=60\nSaveGroupQuota=yes\n"
            "GroupQuotaIntervalSec=60\n");
  toolbelt::Paths paths;
  paths.conf_dir = dir.Path("conf.d");
  paths.min_uid_file = dir.Path("no-min-uid");
  paths.db_path = dir.Path("db/zr-stats.db");
  paths.log_file = dir.Path("zrstats-service.log");
  paths.repquota = quotaTool(dir);

  daemon::Daemon daemon(paths);
  const char* argv[] = {"zr-stats-daemon"};
  daemon::InitVars(daemon, 1, argv);
  daemon.SetLoopInterval(seconds(5));
  daemon.CalculateIterations();

  // As the entry does: the stop signals are blocked before the scheduler
  // thread exists, and only sigwait on this thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals, &previous), 0);
  VirtualClock clock;
  std::thread scheduler([&] { daemon::RunScheduler(daemon, clock); });

  // A little over three minutes: saves at 60, 120 and 180 s.
  while (clock.Elapsed() < seconds(185)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  int sig = 0;
  ASSERT_EQ(sigwait(&signals, &sig), 0);
  EXPECT_EQ(sig, SIGTERM);
  daemon.ExitMainLoop();
  scheduler.join();
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);

  SQLite::Database db(paths.db_path, SQLite::OPEN_READONLY);
  auto count = [&](const std::string& sql) { return db.execAndGet(sql).getInt64(); };
  EXPECT_EQ(count("SELECT count(*) FROM load_stats"), 3 * kUsers);
  EXPECT_EQ(count("SELECT count(DISTINCT time) FROM load_stats"), 3);
  // Quota snapshots at 0, 60, 120 and 180 s.
  EXPECT_EQ(count("SELECT count(*) FROM user_quota"), 4 * kQuotaUsers);
  EXPECT_EQ(count("SELECT count(*) FROM group_quota"), 4 * kQuotaUsers);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace zr::test
