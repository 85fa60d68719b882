#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kDb = "/srv/zr-stats/zr-stats.db";
const std::string kCollect = "running CollectZrUsagesPlugin ...";

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Where the n-th (counted from 1) `needle` in `text` starts, or npos.
size_t nthFind(const std::string& text, const std::string& needle, size_t n) {
  size_t pos = text.find(needle);
  for (size_t i = 1; i < n && pos != std::string::npos; ++i) pos = text.find(needle, pos + 1);
  return pos;
}

bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// Waits until the daemon has started `loops` collector runs (verbose mode).
bool waitForLoops(const BackgroundProcess& daemon, size_t loops, seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until && !ended(daemon.pid())) {
    if (countOf(daemon.Stderr(), kCollect) >= loops) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

RunOptions daemonOptions(const std::string& fixture) {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG"};
  o.env["ZRSTATS_VERBOSE"] = "1";
  if (fixture.empty()) {
    o.unset_env.push_back("NBX_FIXTURE");
  } else {
    o.env["NBX_FIXTURE"] = fixture;
  }
  o.timeout = seconds(200);
  return o;
}

// Stops the daemon after `loops` collector runs; returns its standard error.
std::string runLoops(Sandbox& sb, const RunOptions& options, size_t loops) {
  sb.MakeDir("/etc/zr-stats/conf.d");
  auto daemon = sb.Start({kDaemon}, options);
  EXPECT_TRUE(waitForLoops(daemon, loops, seconds(5 * loops + 30))) << daemon.Stderr();
  daemon.Signal(SIGTERM);
  const ProcessResult r = daemon.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.err;
}

struct Row {
  int64_t time;
  std::string text;  // "uid cpu cpu_limit cpu_fault swap ... nproc_fault"
};

std::vector<Row> loadRows(const Sandbox& sb) {
  SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT time, uid, cpu, cpu_limit, cpu_fault, swap, swap_limit, swap_fault, "
                      "mem, mem_limit, mem_fault, nproc, nproc_limit, nproc_fault "
                      "FROM load_stats ORDER BY time, uid");
  std::vector<Row> rows;
  while (q.executeStep()) {
    Row row{q.getColumn(0).getInt64(), ""};
    for (int i = 1; i < 14; ++i) {
      row.text += (i > 1 ? " " : "") + q.getColumn(i).getString();
    }
    rows.push_back(row);
  }
  return rows;
}

// Reading k (from 1) of a host whose clock advances 5 s (in microseconds) per
// reading:
//   1001 busy at 50% of a 100% limit, 2 processes, 2000 KiB of 4000 KiB;
//   1002 at 30% in the first minute, then at 90% against a 60% limit with 2
//        CPU faults per reading;
//   1003 idle and unchanged, 500 below the minimum uid: never stored;
//   1004 appears at reading 20 at 40% with 1000 KiB: a part-filled minute;
//   1005 idle, its CPU limit changes from 100 to 200 at reading 18.
std::string historyFixture(int readings) {
  std::string text = "# generated: one snapshot per reading\n";
  int64_t cpu1002 = 0;
  int64_t faults1002 = 0;
  for (int k = 1; k <= readings; ++k) {
    if (k > 1) text += "---\n";
    const std::string now = " zru_now=" + std::to_string(int64_t{k} * 5'000'000);
    if (k > 1) {
      cpu1002 += k <= 13 ? 1'500'000 : 4'500'000;
      faults1002 += k <= 13 ? 0 : 2;
    }
    text += "zrus_id=1001 zr_cpu=100 zr_memory_phy=4096000 zr_nproc=20" + now +
            " zru_cpu=" + std::to_string(int64_t{k} * 2'500'000) + " zru_nproc=2 zru_mem=2048000\n";
    text += "zrus_id=1002 zr_cpu=60" + now + " zru_cpu=" + std::to_string(cpu1002) +
            " zru_cpuf=" + std::to_string(faults1002) + " zru_nproc=1\n";
    text += "zrus_id=1003 zr_cpu=100" + now + " zru_mem=4096\n";
    text += "zrus_id=500" + now + " zru_cpu=" + std::to_string(int64_t{k} * 4'000'000) +
            " zru_nproc=3\n";
    if (k >= 20) {
      text += "zrus_id=1004" + now + " zru_cpu=" + std::to_string(int64_t{k - 20} * 2'000'000) +
              " zru_nproc=1 zru_mem=1024000\n";
    }
    text += std::string("zrus_id=1005 zr_cpu=") + (k < 18 ? "100" : "200") + now + "\n";
  }
  return text;
}

TEST(LoadE2E, TwoMinutesOfFixtureReadingsStoreThePredictedRows) {
  Sandbox sb;
  const std::string fixture = sb.root() + "/history.fixture";
  WriteFileText(fixture, historyFixture(60));
  // Loops 0-24: loop 0 primes, loops 12 and 24 aggregate and save 12 samples
  // each; loop 25 starting means loop 24 is done.
  runLoops(sb, daemonOptions(fixture), 26);

  const std::vector<Row> rows = loadRows(sb);
  ASSERT_EQ(rows.size(), 6u);
  std::string got;
  for (const Row& r : rows) got += r.text + "\n";
  EXPECT_EQ(got,
            // first minute: weighted averages of 12 samples
            "1001 50 100 0 0 0 0 2000 4000 0 2 20 0\n"
            "1002 30 60 0 0 0 0 0 0 0 1 0 0\n"
            // second minute
            "1001 50 100 0 0 0 0 2000 4000 0 2 20 0\n"
            "1002 60 60 24 0 0 0 0 0 0 1 0 0\n"   // capped at the limit, faults summed
            "1004 16 0 0 0 0 0 500 0 0 0 0 0\n"   // 6 of 12 samples: plain average
            "1005 0 200 0 0 0 0 0 0 0 0 0 0\n");  // kept for the changed limit
  EXPECT_EQ(rows[0].time, rows[1].time);
  EXPECT_EQ(rows[2].time, rows[5].time);
  const int64_t apart = rows[2].time - rows[0].time;
  EXPECT_GE(apart, 59'000'000);
  EXPECT_LE(apart, 61'000'000);
}

TEST(LoadE2E, RepeatedFailuresAreLoggedOnceUntilASuccess) {
  Sandbox sb;
  const std::string fixture = sb.root() + "/failing.fixture";
  const std::string fail = "@init_fail errno=95 flags=2\n";
  WriteFileText(fixture, fail + "---\n" + fail + "---\n" + fail + "---\n" +
                             "zrus_id=1001 zru_now=1000000 zru_nproc=1\n---\n" + fail);
  // Readings 1-3 fail, 4 succeeds, 5-8 fail. Lines: reading 1; reading 2,
  // because the load truncation of the first loop succeeded in between;
  // reading 5, after the success of reading 4. Readings 3, 6, 7, 8: nothing.
  const std::string err = runLoops(sb, daemonOptions(fixture), 8);
  const std::string line = "Failed to get ZR statistics: ZR limiting is disabled\n";
  EXPECT_EQ(countOf(err, line), 3u) << err;
  EXPECT_EQ(countOf(err, "Failed to get ZR statistics"), 3u) << err;
  // The line follows the collector runs of readings 1, 2 and 5.
  for (const size_t reading : {1, 2, 5}) {
    SCOPED_TRACE(reading);
    const size_t run = nthFind(err, kCollect, reading);
    const size_t next_run = nthFind(err, kCollect, reading + 1);
    ASSERT_NE(next_run, std::string::npos) << err;
    const size_t failure = err.find(line, run);
    ASSERT_NE(failure, std::string::npos) << err;
    EXPECT_LT(failure, next_run) << err;
  }
}

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The lines of `text` that hold any of `needles`.
std::string linesWith(const std::string& text, const std::vector<std::string>& needles) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const std::string& n : needles) {
      if (line.find(n) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

TEST(LoadE2E, WithoutFixtureABusyUserShowsUpWithItsCpuShare) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  constexpr uid_t kBurner = 1500;
  sb.AddUser("burner", kBurner, kBurner);
  RunOptions as_burner;
  as_burner.as_user = RunAs{kBurner, kBurner};
  as_burner.timeout = seconds(200);
  auto burner = sb.Start({"/bin/sh", "-c", "while :; do :; done"}, as_burner);

  // The first saved minute covers the readings of loops 0 to 12; the burner's
  // own CPU share over that stretch is what the row should show (about 100 on
  // an idle machine, less when the machine is busy).
  auto daemon = sb.Start({kDaemon}, daemonOptions(""));
  ASSERT_TRUE(waitForLoops(daemon, 1, seconds(30))) << daemon.Stderr();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds(burner.pid());
  ASSERT_TRUE(waitForLoops(daemon, 13, seconds(120))) << daemon.Stderr();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  const double share = 100 * (cpuSeconds(burner.pid()) - cpu0) / wall.count();
  // Loop 13 starting means loop 12 has saved; the row is looked for until
  // shortly after that (well before the next minute's save could stand in).
  ASSERT_TRUE(waitForLoops(daemon, 14, seconds(30))) << daemon.Stderr();
  SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT cpu, nproc FROM load_stats WHERE uid = ?");
  q.bind(1, static_cast<int64_t>(kBurner));
  bool found = false;
  for (int i = 0; i < 20 && !(found = q.executeStep()); ++i) {
    q.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  daemon.Signal(SIGTERM);
  const ProcessResult stopped = daemon.Wait(seconds(30));
  EXPECT_EQ(stopped.exit_code, 0);
  burner.Signal(SIGKILL);
  ASSERT_TRUE(found) << "no row for the busy user; scheduler and load lines:\n"
                     << linesWith(stopped.err, {"running", "1500", "Error", "Failed", "error"});
  const int cpu = q.getColumn(0).getInt();
  EXPECT_GE(cpu, 10);
  EXPECT_LE(cpu, 102);
  EXPECT_NEAR(cpu, share, 10) << "measured share " << share;
  EXPECT_EQ(q.getColumn(1).getInt(), 1);
}

}  // namespace
}  // namespace zr::test
