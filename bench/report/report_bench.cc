// Times whole `zr-stats` processes against the sqlite3 shell running the same
// SELECT on the same file, warm cache, on a generated week of 2,000 users (one
// row per user and minute, ~20 million rows, inserted minute by minute into the
// indexed table).
//
//   ZR_BENCH_REPORT_DB=/var/tmp/zr-report-bench.db build/bench/report_bench
//
// Counters: zr_ms and shell_ms per run (wall), ratio = zr_ms / shell_ms, the same
// for CPU time (cpu_ratio; steadier on a busy machine), rows/s of the CSV dump
// and the peak resident memory of each child (KiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/temp_dir.h"

namespace {

constexpr int kUsers = 2000;
constexpr int kMinutes = 7 * 24 * 60;
// Times are in microseconds, so a minute is 60,000,000 of them and the week spans 10,080 such
// steps.
constexpr int64_t kMinute = 60'000'000;
constexpr uint32_t kFirstUid = 10000;
// 11234, inside the 10000..11999 uid range of the generated users.
constexpr uint32_t kProbeUid = kFirstUid + 1234;
constexpr const char* kZrStats = ZR_BINARY_DIR "/zr-stats";
constexpr const char* kShell = "/usr/bin/sqlite3";

struct ChildRun {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child
  // From ru_maxrss, which Linux reports in KiB.
  long max_rss_kib = 0;
  long output_lines = 0;
};

// Runs argv with standard output into a pipe (lines counted) or /dev/null.
ChildRun runChild(const std::vector<std::string>& argv, bool count_lines) {
  int fds[2] = {-1, -1};
  if (count_lines && pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The clock starts before fork, so the wall time includes fork, exec and the child's startup.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = count_lines ? fds[1] : open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    if (count_lines) {
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path. If exec fails, _exit(127) skips
    // the copied atexit handlers and stdio buffers, and the parent throws on the nonzero status.
    execv(args[0], args.data());
    _exit(127);
  }
  ChildRun run;
  if (count_lines) {
    // If the parent kept its own write end open, its read would never see end of file.
    close(fds[1]);
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      // Counts newline bytes, so a last line without a newline is not counted.
      for (ssize_t i = 0; i < n; ++i) run.output_lines += buffer[i] == '\n';
    }
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.max_rss_kib = usage.ru_maxrss;
  auto secondsOf = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  run.cpu_seconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  // The status is checked only after the measurements are taken, and a failure throws them away.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child failed: " + argv[0]);
  }
  return run;
}

// The division drops sub-second digits; the text is in local time, and zr-stats receives it as
// --from and --to.
std::string localTime(int64_t micros) {
  const std::time_t t = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// The generated week: minute m of user u at start + m minutes.
class BenchDb {
 public:
  BenchDb() {
    if (const char* keep = std::getenv("ZR_BENCH_REPORT_DB")) {
      path_ = keep;
    } else {
      dir_ = std::make_unique<zr::test::TempDir>("zr-report-bench");
      path_ = dir_->Path("zr-stats.db");
    }
    auto db = zr::store::OpenDB(path_, true);
    zr::store::CreateSchema(*db);
    int64_t rows = db->sql().execAndGet("SELECT count(*) FROM load_stats").getInt64();
    // A kept file is regenerated only when its row count differs from 2,000 × 10,080 = 20,160,000.
    // Otherwise it is reused however old it is, and the window below comes from its data, not from
    // the clock.
    if (rows != int64_t{kUsers} * kMinutes) {
      db->sql().exec("DELETE FROM load_stats");
      generate(*db);
    }
    start_ = db->sql().execAndGet("SELECT min(time) FROM load_stats").getInt64();
    end_ = db->sql().execAndGet("SELECT max(time) FROM load_stats").getInt64();
  }

  const std::string& path() const { return path_; }
  int64_t end() const { return end_; }
  int64_t start() const { return start_; }

 private:
  void generate(zr::store::Database& db) {
    // Generation only: the benchmark's own file, nothing to keep safe on a crash.
    db.sql().exec("PRAGMA synchronous=OFF");
    db.sql().exec("PRAGMA journal_mode=MEMORY");
    // Whole minutes before now, in microseconds: with time()/60 = 29,000,000 the week starts at
    // minute 28,989,920, so its last minute, 28,999,999, lies before the current one.
    const int64_t start = (static_cast<int64_t>(std::time(nullptr)) / 60 - kMinutes) * kMinute;
    // A fixed nonzero seed for xorshift64 (shifts 13, 7, 17), so every generation gives the same
    // values and only the start time differs.
    uint64_t seed = 88172645463325252ull;
    auto next = [&seed] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    std::vector<zr::store::LoadStats> minute(kUsers);
    for (int m = 0; m < kMinutes; ++m) {
      for (int u = 0; u < kUsers; ++u) {
        auto& row = minute[static_cast<size_t>(u)];
        const uint64_t r = next();
        row.Uid = kFirstUid + static_cast<uint32_t>(u);
        // Each row lies 7 seconds into its minute, which is still a whole second.
        row.Time = start + m * kMinute + 7'000'000;
        row.Cpu = static_cast<uint32_t>(r % 200);
        row.CpuLimit = 100;
        // Nonzero in about one row of 1,000 (when the bits from 8 up are divisible by 1,000), and
        // then 0..499, taken from the bits from 20 up.
        row.CpuFault = static_cast<uint32_t>((r >> 8) % 1000 == 0 ? (r >> 20) % 500 : 0);
        row.Swap = 0;
        row.SwapLimit = 1048576;
        row.Mem = static_cast<uint32_t>((r >> 24) % 1048576);
        row.MemLimit = 1048576;
        // 1 in about one row of 5,000, else 0.
        row.MemFault = static_cast<uint32_t>((r >> 44) % 5000 == 0);
        row.Nproc = static_cast<uint32_t>((r >> 50) % 60);
        row.NprocLimit = 100;
        row.NprocFault = 0;
      }
      zr::store::InsertLoadStats(db, minute);
    }
  }

  std::unique_ptr<zr::test::TempDir> dir_;
  std::string path_;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

BenchDb& benchDb() {
  static BenchDb db;
  return db;
}

struct Case {
  bool one_user;
  int64_t window;
  std::vector<std::string> zr_args;  // beyond --db-path, window and user
  std::string shell_tail;            // after the WHERE condition
  bool csv;
};

void runCase(benchmark::State& state, const Case& c) {
  BenchDb& db = benchDb();
  // The window ends at the newest stored time. With 10 minutes, from falls exactly on a row 10
  // minutes earlier, so the shell's inclusive bounds give each user 11 rows.
  const int64_t to = db.end();
  const int64_t from = to - c.window;
  std::vector<std::string> zr = {kZrStats,        "--db-path", db.path(),    "--from",
                                 localTime(from), "--to",      localTime(to)};
  if (c.one_user) {
    zr.push_back("--uid");
    zr.push_back(std::to_string(kProbeUid));
  }
  zr.insert(zr.end(), c.zr_args.begin(), c.zr_args.end());
  // localTime drops nothing: the stored times and the window ends lie on whole seconds.
  const std::string where =
      (c.one_user ? "uid = '" + std::to_string(kProbeUid) + "' AND " : std::string()) +
      "time >= " + std::to_string(from / 1'000'000 * 1'000'000) +
      " AND time <= " + std::to_string(to / 1'000'000 * 1'000'000);
  // shell_tail follows the WHERE condition, so ordering and limits reach only the shell's SELECT;
  // zr_args carries them to zr-stats.
  const std::string select = "SELECT * FROM load_stats WHERE " + where + c.shell_tail + ";";
  std::vector<std::string> shell = {kShell, "-readonly"};
  if (c.csv) shell.push_back("-csv");
  shell.push_back(db.path());
  shell.push_back(select);

  // One untimed run of each loads the file into the page cache before the timed loop.
  runChild(zr, false);  // warm the page cache
  runChild(shell, false);
  double zr_total = 0, shell_total = 0, zr_cpu = 0, shell_cpu = 0;
  long zr_rss = 0, shell_rss = 0, lines = 0;
  for (auto _ : state) {
    // Only zr-stats writes into a counting pipe; the shell's output goes to /dev/null.
    const ChildRun a = runChild(zr, true);
    const ChildRun b = runChild(shell, false);
    // The reported iteration time is zr-stats' wall time alone; the shell appears only in the
    // counters.
    state.SetIterationTime(a.seconds);
    zr_total += a.seconds;
    shell_total += b.seconds;
    zr_cpu += a.cpu_seconds;
    shell_cpu += b.cpu_seconds;
    // Memory is the peak over all iterations, while lines keeps the count from the last run.
    zr_rss = std::max(zr_rss, a.max_rss_kib);
    shell_rss = std::max(shell_rss, b.max_rss_kib);
    lines = a.output_lines;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zr_ms"] = zr_total / n * 1000;
  state.counters["shell_ms"] = shell_total / n * 1000;
  state.counters["ratio"] = zr_total / shell_total;
  // CPU time is what a busy machine cannot distort.
  state.counters["zr_cpu_ms"] = zr_cpu / n * 1000;
  state.counters["shell_cpu_ms"] = shell_cpu / n * 1000;
  state.counters["cpu_ratio"] = zr_cpu / shell_cpu;
  state.counters["zr_rss_kib"] = static_cast<double>(zr_rss);
  state.counters["shell_rss_kib"] = static_cast<double>(shell_rss);
  state.counters["lines"] = static_cast<double>(lines);
  if (c.csv) {
    // Rows are the counted lines less one, divided by the mean wall or CPU seconds of one zr-stats
    // run.
    state.counters["rows_per_s"] = static_cast<double>(lines - 1) / (zr_total / n);
    state.counters["rows_per_cpu_s"] = static_cast<double>(lines - 1) / (zr_cpu / n);
  }
}

void BM_Report_OneUser10Minutes(benchmark::State& state) {
  runCase(state, {true, 10 * kMinute, {}, "", false});
}
void BM_Report_OneUser7Days(benchmark::State& state) {
  // A window of 10,080 minutes ends at the last row and starts one minute before the first, so it
  // takes the probe user's whole week.
  runCase(state, {true, kMinutes * kMinute, {}, "", false});
}
void BM_Report_AllUsers10Minutes(benchmark::State& state) {
  runCase(state, {false, 10 * kMinute, {}, "", false});
}
// 1,440 minutes over all users; the shell sorts by cpu_fault, largest first, and keeps five rows.
void BM_Report_AllUsers24HoursTop5CpuFaults(benchmark::State& state) {
  runCase(state, {false,
                  24 * 60 * kMinute,
                  {"--order-by", "cpuf", "--limit", "5"},
                  " ORDER BY cpu_fault DESC LIMIT 5",
                  false});
}
void BM_Report_AllUsers24HoursCsv(benchmark::State& state) {
  runCase(state, {false, 24 * 60 * kMinute, {"--csv"}, "", true});
}

// Fixed iteration counts, down to 3 for the all-user day cases, since each iteration runs two
// whole processes.
BENCHMARK(BM_Report_OneUser10Minutes)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report_OneUser7Days)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report_AllUsers10Minutes)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report_AllUsers24HoursTop5CpuFaults)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report_AllUsers24HoursCsv)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
