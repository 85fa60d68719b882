/*
 * Test helpers for the reliability end-to-end cases: they seed and read back the daemon's SQLite
 * database, build input text for the limits library, hold a write lock from a separate sqlite3
 * shell, poll paths and processes, and fill a file system. SavesOf and SavesInNamespace both
 * reduce a table to one (rows, id sum) pair per distinct time, so a test can compare what was
 * stored before and after a fault. Every SQLite connection opened here waits up to 5 s on a busy
 * database, so it does not fail at once while the daemon or HoldWriteLock holds the lock.
 */
#include "reliability_support.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace zr::test {

Saves SavesOf(const std::string& db_path, const std::string& table, const std::string& id_column) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Statement query(
      db, "SELECT time, count(*), sum(" + id_column + ") FROM " + table + " GROUP BY time");
  Saves saves;
  while (query.executeStep()) {
    saves[query.getColumn(0).getInt64()] = {query.getColumn(1).getInt64(),
                                            query.getColumn(2).getInt64()};
  }
  return saves;
}

void SeedLoadStats(const std::string& db_path, int64_t now_us, int minutes, int users,
                   uint32_t first_uid, int cpu, int nproc) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT INTO load_stats (uid, time, cpu, nproc) VALUES (?, ?, ?, ?)");
  for (int m = 0; m < minutes; ++m) {
    for (int u = 0; u < users; ++u) {
      insert.bind(1, static_cast<int64_t>(first_uid) + u);
      // Row times count back from now_us: with minutes = 3 they are now-180 s, now-120 s and
      // now-60 s, so the newest row is one minute before now_us.
      insert.bind(2, now_us - (minutes - m) * int64_t{60'000'000});
      insert.bind(3, cpu);
      insert.bind(4, nproc);
      insert.exec();
      // reset lets the same prepared statement take the next row's bindings.
      insert.reset();
    }
  }
  tx.commit();
}

std::string IntegrityOf(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  std::string out;
  SQLite::Statement query(db, "PRAGMA integrity_check");
  while (query.executeStep()) out += (out.empty() ? "" : "\n") + query.getColumn(0).getString();
  return out;
}

std::string BusyFixture(int users, int readings, uint32_t first_uid) {
  std::string text;
  // Reserves about 64 bytes per line up front, since every user and reading adds one line.
  text.reserve(static_cast<size_t>(users) * static_cast<size_t>(readings) * 64);
  for (int r = 1; r <= readings; ++r) {
    // Readings are separated by "---" lines. With r = 2, zru_now is 10000000 and zru_cpu is
    // 2000000, so each reading adds 5 s of clock and 1 s of CPU time.
    if (r > 1) text += "---\n";
    const std::string now = std::to_string(int64_t{r} * 5'000'000);
    const std::string cpu = std::to_string(int64_t{r} * 1'000'000);
    for (int u = 0; u < users; ++u) {
      text += "zrus_id=" + std::to_string(first_uid + static_cast<uint32_t>(u)) +
              " zr_cpu=100 zru_nproc=2 zru_now=" + now + " zru_cpu=" + cpu + "\n";
    }
  }
  return text;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout, bool exists) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (PathExists(path) != exists) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping hits count: "aa" occurs twice in "aaa".
  // An empty needle matches at every position and at the end, giving size() + 1.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool StillRunning(const BackgroundProcess& process) {
  siginfo_t info{};
  // WNOWAIT leaves the child's state for the real reaper. si_pid stays 0 when no state change is
  // pending, and waitid fails once the child has been reaped.
  return ::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
             0 &&
         info.si_pid == 0;
}

bool ProcessIsDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // When the stat file cannot be read, the process is treated as gone.
  if (!std::getline(stat, line)) return true;
  // The state letter follows ") " after the command name. rfind finds the last parenthesis, so a
  // name that contains ')' cannot shift it.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

void CreateLoadStatsTable(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE `load_stats` (`uid` integer, `time` integer, `cpu` integer, `cpu_limit` "
      "integer, `cpu_fault` integer, `swap` integer, `swap_limit` integer, `swap_fault` integer, "
      "`mem` integer, `mem_limit` integer, `mem_fault` integer, `nproc` integer, `nproc_limit` "
      "integer, `nproc_fault` integer)");
  db.exec("CREATE INDEX `idx_load_stats_uid` ON `load_stats` (`uid`)");
  db.exec("CREATE INDEX `idx_load_stats_time` ON `load_stats` (`time`)");
}

BackgroundProcess HoldWriteLock(const std::string& db_path, const std::string& release) {
  const std::string script =
      "( printf 'BEGIN EXCLUSIVE;\\nSELECT \\047locked\\047;\\n'; while [ ! -e '" + release +
      "' ]; do sleep 0.05; done; printf 'COMMIT;\\n' ) | sqlite3 '" + db_path + "'";
  ProcessOptions options;
  options.timeout = std::chrono::seconds(300);
  return BackgroundProcess::Start({"/bin/sh", "-c", script}, options);
}

std::string SqlInNamespace(pid_t pid, const std::string& sql) {
  // The library would resolve a /proc/<pid>/root path back to the host's /srv.
  const ProcessResult r =
      RunProcess({"nsenter", "-t", std::to_string(pid), "-m", "sqlite3", "-batch", "-cmd",
                  ".timeout 5000", "/srv/zr-stats/zr-stats.db", sql});
  // A failing shell returns its stderr behind an "error: " prefix instead of output, so a caller's
  // comparison fails visibly.
  return r.exit_code == 0 ? r.out : "error: " + r.err;
}

Saves SavesInNamespace(pid_t pid) {
  Saves saves;
  const std::string out =
      SqlInNamespace(pid, "SELECT time, count(*), sum(uid) FROM load_stats GROUP BY time");
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    long long time = 0, rows = 0, sum = 0;
    // The shell prints each row as time|count|sum. Lines that do not parse to three numbers, such
    // as an empty output or an error text, are skipped.
    if (std::sscanf(out.substr(start, end - start).c_str(), "%lld|%lld|%lld", &time, &rows, &sum) ==
        3) {
      saves[time] = {rows, sum};
    }
    // When there is no final newline, the last substr ran to the end of the output, and the loop
    // stops here.
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return saves;
}

int64_t FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> zeros(64 * 1024, 0);
  int64_t written = 0;
  // Each pass writes until write fails or returns 0, then retries with a chunk one eighth as large
  // (65536, 8192, 1024 bytes), so leftover space smaller than 64 KiB is still filled.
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

std::vector<int64_t> TimesAfter(const Saves& saves, int64_t after_us) {
  std::vector<int64_t> times;
  for (const auto& [time, group] : saves) {
    // The map is ordered by time, so the result is ascending. A time equal to after_us is
    // excluded.
    if (time > after_us) times.push_back(time);
  }
  return times;
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zr::test
