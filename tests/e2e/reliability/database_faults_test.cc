// The daemon's saves against a database it cannot write for a while: another
// process holding the write lock past the 5 s wait, and a full file system.
// One save fails with its log line, nothing stored is lost or damaged, and the
// next save after the fault is gone stores its minute whole.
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

const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kReport = ZR_BINARY_DIR "/zr-stats";
const std::string kDb = "/srv/zr-stats/zr-stats.db";
const std::string kSaveFailed = "Error writting LoadStats to database";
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

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool stillRunning(const BackgroundProcess& process) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
             0 &&
         info.si_pid == 0;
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

// The SQLite shell in another process: takes the write lock, says "locked",
// and commits once `release` exists.
BackgroundProcess holdWriteLock(const std::string& db, const std::string& release) {
  const std::string script =
      "( printf 'BEGIN EXCLUSIVE;\\nSELECT \\047locked\\047;\\n'; while [ ! -e '" + release +
      "' ]; do sleep 0.05; done; printf 'COMMIT;\\n' ) | sqlite3 '" + db + "'";
  ProcessOptions options;
  options.timeout = seconds(200);
  return BackgroundProcess::Start({"/bin/sh", "-c", script}, options);
}

TEST(DatabaseFaults, ForeignWriteLockFailsOneSaveAndTheNextStoresWhileReportsWait) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string fixture = sb.root() + "/busy.nbx";
  WriteFileText(fixture, BusyFixture(kUsers, 30, kFirstUid));
  const std::string db = sb.HostPath(kDb);
  auto daemon = sb.Start({kDaemon}, daemonOptions(fixture));
  const auto started = steady_clock::now();
  ASSERT_TRUE(WaitForPath(db, seconds(30))) << daemon.Stderr();

  // From 40 s on the lock is held: the save at about 60 s waits 5 s and fails.
  std::this_thread::sleep_for(seconds(40) - (steady_clock::now() - started));
  const std::string release = sb.root() + "/release";
  auto holder = holdWriteLock(db, release);
  ASSERT_TRUE(holder.WaitForOutput("locked", seconds(20), true)) << holder.Stderr();
  ASSERT_TRUE(daemon.WaitForOutput(kSaveFailed, seconds(60))) << daemon.Stderr();
  WriteFileText(release, "");
  ASSERT_EQ(holder.Wait(seconds(20)).exit_code, 0) << holder.Stderr();
  EXPECT_TRUE(SavesOf(db, "load_stats", "uid").empty());

  // The save of the next minute (about 120 s) is not hindered.
  const Saves saves = waitForSaves(db, 1, seconds(100));
  ASSERT_EQ(saves.size(), 1u) << daemon.Stderr();
  EXPECT_EQ(saves.begin()->second, wholeMinute());
  EXPECT_EQ(countOf(daemon.Stderr(), kSaveFailed), 1u) << daemon.Stderr();

  // A report started while another process holds the write lock waits for it
  // and then prints every row.
  const std::string release2 = sb.root() + "/release2";
  auto holder2 = holdWriteLock(db, release2);
  ASSERT_TRUE(holder2.WaitForOutput("locked", seconds(20), true)) << holder2.Stderr();
  RunOptions report_options;
  report_options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  auto report = sb.Start({kReport, "--period", "1h", "--csv", "--limit", "-1"}, report_options);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(stillRunning(report)) << "the report did not wait for the lock";
  WriteFileText(release2, "");
  const ProcessResult r = report.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(countOf(r.out, "\n"), size_t{kUsers} + 1) << r.out.substr(0, 300);
  EXPECT_EQ(holder2.Wait(seconds(20)).exit_code, 0);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
  EXPECT_EQ(IntegrityOf(db), "ok");
}

// Runs the SQLite shell on the database inside the daemon's mount namespace
// (the library would resolve a /proc/<pid>/root path back to the host's /srv).
std::string sqlInNamespace(pid_t pid, const std::string& sql) {
  const ProcessResult r = RunProcess({"nsenter", "-t", std::to_string(pid), "-m", "sqlite3",
                                      "-batch", "-cmd", ".timeout 5000", kDb, sql});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

Saves savesInNamespace(pid_t pid) {
  Saves saves;
  const std::string out =
      sqlInNamespace(pid, "SELECT time, count(*), sum(uid) FROM load_stats GROUP BY time");
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    long long time = 0, rows = 0, sum = 0;
    if (std::sscanf(out.substr(start, end - start).c_str(), "%lld|%lld|%lld", &time, &rows, &sum) ==
        3) {
      saves[time] = {rows, sum};
    }
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return saves;
}

// Writes zeros into `path` until the file system has no room left.
int64_t fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> zeros(64 * 1024, 0);
  int64_t written = 0;
  for (size_t chunk = zeros.size(); chunk >= 512; chunk /= 8) {
    for (;;) {
      const ssize_t n = ::write(fd, zeros.data(), chunk);
      if (n <= 0) break;
      written += n;
    }
  }
  ::close(fd);
  return written;
}

// The earlier minutes that the file already holds, with the daemon's schema.
void writeSeed(const std::string& path, int64_t now_us, int minutes) {
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE `load_stats` (`uid` integer, `time` integer, `cpu` integer, `cpu_limit` "
        "integer, `cpu_fault` integer, `swap` integer, `swap_limit` integer, `swap_fault` integer, "
        "`mem` integer, `mem_limit` integer, `mem_fault` integer, `nproc` integer, `nproc_limit` "
        "integer, `nproc_fault` integer)");
  }
  SeedLoadStats(path, now_us, minutes, kUsers, kFirstUid, /*cpu=*/5, /*nproc=*/1);
}

TEST(DatabaseFaults, FullDiskFailsASaveLosesNothingAndStoresAgainOnceFreed) {
  constexpr int kEarlierMinutes = 10;
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string fixture = sb.root() + "/busy.nbx";
  WriteFileText(fixture, BusyFixture(kUsers, 30, kFirstUid));
  const std::string seed = sb.root() + "/seed.db";
  writeSeed(seed,
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count(),
            kEarlierMinutes);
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
  const std::string dir = "/proc/" + std::to_string(daemon.pid()) + "/root/srv/zr-stats";

  // After the first loop (schema completed, vacuum check done) the disk fills.
  std::this_thread::sleep_for(seconds(10));
  ASSERT_EQ(savesInNamespace(daemon.pid()), seeded) << daemon.Stderr();
  const int64_t filler = fillUp(dir + "/filler");
  ASSERT_GT(filler, 0) << daemon.Stderr();
  ASSERT_LT(steady_clock::now() - started, seconds(50)) << "too slow to fill before the first save";

  ASSERT_TRUE(daemon.WaitForOutput(kSaveFailed, seconds(80))) << daemon.Stderr();
  EXPECT_EQ(sqlInNamespace(daemon.pid(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(savesInNamespace(daemon.pid()), seeded);

  ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
  const auto deadline = steady_clock::now() + seconds(100);
  Saves after = savesInNamespace(daemon.pid());
  while (after.size() <= seeded.size() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(seconds(1));
    after = savesInNamespace(daemon.pid());
  }
  ASSERT_EQ(after.size(), seeded.size() + 1) << daemon.Stderr();
  EXPECT_EQ(sqlInNamespace(daemon.pid(), "PRAGMA integrity_check"), "ok\n");
  for (const auto& [time, group] : after) {
    EXPECT_EQ(group, seeded.count(time) ? seeded.at(time) : wholeMinute()) << time;
  }
  EXPECT_EQ(countOf(daemon.Stderr(), kSaveFailed), 1u) << daemon.Stderr();
  std::printf(
      "filled %lld bytes; %zu earlier minutes (%d rows) kept, one minute lost to the "
      "full disk, the next stored\n",
      static_cast<long long>(filler), seeded.size(), kEarlierMinutes * kUsers);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
}

}  // namespace
}  // namespace zr::test
