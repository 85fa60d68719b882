// The saver against a plain SQLite insert loop, the collector's bookkeeping
// against a plain hash-map loop, the daemon's resident memory, and the load
// history's peak memory through an hour of saves that all fail.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "load/load_statistics.h"
#include "nbx/libnbx_abi.h"
#include "store/database.h"
#include "support/fake_limits.h"
#include "support/sandbox.h"
#include "toolbelt/failure_policy.h"

namespace zr::load {
namespace {

using std::chrono::seconds;

constexpr int kRowsPerMinute = 10'000;
constexpr int kExistingRows = 1'000'000;
const WallTime kStart = WallTime(std::chrono::microseconds(1'700'000'000'000'000));

// Hands the records prepared outside the timed region to the collector, so
// only the bookkeeping is measured.
using FeedLibrary = test::FakeLimitsLibrary;

// Makes room for the next reading's records. Each reading is dropped after
// it was read, as the library's array is.
std::vector<nbx::ZrUserStat>& nextReading(FeedLibrary& lib) {
  lib.repeat_last = false;
  return lib.readings.emplace_back().stats;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

const char* const kInsertOne =
    "INSERT INTO load_stats (uid, time, cpu, cpu_limit, cpu_fault, swap, swap_limit, "
    "swap_fault, mem, mem_limit, mem_fault, nproc, nproc_limit, nproc_fault) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Inserts `rows` rows, one prepared single-row statement per row, in one transaction.
void plainInsert(sqlite3* db, sqlite3_stmt* stmt, int rows, int64_t time) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(stmt, 1, 1000 + i);
    sqlite3_bind_int64(stmt, 2, time);
    for (int c = 3; c <= 14; ++c) sqlite3_bind_int64(stmt, c, (i + c) % 100);
    check(sqlite3_step(stmt), db, "insert");
    sqlite3_reset(stmt);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

struct SaveFiles {
  std::string ours;
  std::string ceiling;
};

// Two identical database files on the build tree's disk (so the journal's
// fsync is real) with about a million load rows each.
const SaveFiles& saveFiles() {
  static const SaveFiles files = [] {
    const std::string dir = ZR_BINARY_DIR "/bench/load_save";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SaveFiles f{dir + "/ours.db", dir + "/ceiling.db"};
    {
      store::Database db(f.ours, true);
      store::CreateSchema(db);
    }
    sqlite3* db = nullptr;
    check(sqlite3_open(f.ours.c_str(), &db), db, "open");
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, kInsertOne, -1, &stmt, nullptr), db, "prepare");
    for (int minute = 0; minute < kExistingRows / kRowsPerMinute; ++minute) {
      plainInsert(db, stmt, kRowsPerMinute, 1'600'000'000'000'000 + minute * 60'000'000LL);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::filesystem::copy_file(f.ours, f.ceiling);
    return f;
  }();
  return files;
}

void BM_Save_TenThousandRowsIntoAMillion(benchmark::State& state) {
  const SaveFiles& files = saveFiles();
  store::Database db(files.ours, true);
  FeedLibrary lib;
  LoadStatistics stats(lib, db, 1000);
  int64_t minute = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<store::LoadStats> pending;
    pending.reserve(kRowsPerMinute);
    for (int i = 0; i < kRowsPerMinute; ++i) {
      store::LoadStats row;
      row.Uid = 1000 + i;
      row.Time = ToUnixMicros(kStart) + minute * 60'000'000;
      row.Cpu = i % 100;
      row.Mem = i;
      row.Nproc = 1;
      pending.push_back(row);
    }
    stats.QueueRowsForTesting(pending);
    ++minute;
    state.ResumeTiming();
    stats.Save(kStart);
    if (!stats.State().PendingLoadStats.empty()) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerMinute);
}
BENCHMARK(BM_Save_TenThousandRowsIntoAMillion)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Save_PlainInsertCeiling(benchmark::State& state) {
  const SaveFiles& files = saveFiles();
  sqlite3* db = nullptr;
  check(sqlite3_open(files.ceiling.c_str(), &db), db, "open");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kInsertOne, -1, &stmt, nullptr), db, "prepare");
  int64_t minute = 0;
  for (auto _ : state) {
    plainInsert(db, stmt, kRowsPerMinute, ToUnixMicros(kStart) + minute++ * 60'000'000);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRowsPerMinute);
}
BENCHMARK(BM_Save_PlainInsertCeiling)->Unit(benchmark::kMillisecond)->Iterations(10);

// Users with processes whose counters move every reading.
nbx::ZrUserStat userRecord(uint32_t i, uint64_t reading) {
  nbx::ZrUserStat s;
  s.ZrUid = 1000 + i;
  s.ZrusLimits.ZrCpu = 100;
  s.ZrusLimits.ZrMemoryPhy = int64_t{1} << 30;
  s.ZrusLimits.ZrNproc = 50;
  s.ZrusUsage.ZrNow = reading * 5'000'000;
  s.ZrusUsage.ZrCpu = static_cast<int64_t>(reading * (i % 100) * 50'000);
  s.ZrusUsage.ZrMem = (i % 1000) * 4096;
  s.ZrusUsage.ZrNproc = 1 + i % 5;
  return s;
}

void BM_Collect_Bookkeeping(benchmark::State& state) {
  const auto users = static_cast<uint32_t>(state.range(0));
  store::Database db(":memory:", true);
  FeedLibrary lib;
  LoadStatistics stats(lib, db, 1000);
  uint64_t reading = 1;
  std::vector<nbx::ZrUserStat>& first = nextReading(lib);
  for (uint32_t i = 0; i < users; ++i) first.push_back(userRecord(i, reading));
  stats.Collect(kStart);
  for (auto _ : state) {
    state.PauseTiming();
    ++reading;
    // The aggregator empties the samples once a minute.
    if (reading % 12 == 0) stats.Aggregate(kStart, 12);
    std::vector<nbx::ZrUserStat>& next = nextReading(lib);
    next.reserve(users);
    for (uint32_t i = 0; i < users; ++i) next.push_back(userRecord(i, reading));
    state.ResumeTiming();
    stats.Collect(kStart);
  }
  if (stats.State().UsageSamples.size() != users) state.SkipWithError("users without samples");
}
BENCHMARK(BM_Collect_Bookkeeping)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Collect_PlainLoopCeiling(benchmark::State& state) {
  const auto users = static_cast<uint32_t>(state.range(0));
  std::vector<zr_user_stat> records(users);
  std::unordered_map<uint32_t, zr_user_stat> prev;
  std::vector<store::LoadStats> out;
  uint64_t reading = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ++reading;
    for (uint32_t i = 0; i < users; ++i) {
      records[i] = zr_user_stat{};
      records[i].zrus_id = 1000 + i;
      records[i].zrus_usage.zru_now = reading * 5'000'000;
      records[i].zrus_usage.zru_cpu = static_cast<int64_t>(reading * (i % 100) * 50'000);
    }
    out.clear();
    out.reserve(users);
    state.ResumeTiming();
    std::unordered_map<uint32_t, zr_user_stat> cur;
    cur.reserve(users);
    for (const zr_user_stat& r : records) cur.emplace(r.zrus_id, r);
    for (const auto& [uid, r] : cur) {
      const auto it = prev.find(uid);
      if (it == prev.end()) continue;
      const libzr_usage& p = it->second.zrus_usage;
      store::LoadStats s;
      s.Uid = uid;
      s.duration = r.zrus_usage.zru_now - p.zru_now;
      const int64_t d = r.zrus_usage.zru_cpu - p.zru_cpu;
      s.Cpu = static_cast<uint32_t>((d > 0 ? d : 0) / static_cast<int64_t>(s.duration / 100));
      s.Mem = static_cast<uint32_t>(r.zrus_usage.zru_mem >> 10);
      out.push_back(s);
    }
    prev = std::move(cur);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Collect_PlainLoopCeiling)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int64_t statusKib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// The real daemon over a 10,000-user fixture, measured after its first saved
// minute (about 65 s).
void BM_Daemon_ResidentMemoryTenThousandUsers(benchmark::State& state) {
  constexpr int kUsers = 10'000;
  constexpr int kReadings = 20;
  for (auto _ : state) {
    test::Sandbox sb;
    sb.MakeDir("/etc/zr-stats/conf.d");
    const std::string fixture = sb.root() + "/users.fixture";
    {
      std::ofstream out(fixture);
      for (int k = 1; k <= kReadings; ++k) {
        if (k > 1) out << "---\n";
        for (int i = 0; i < kUsers; ++i) {
          out << "zrus_id=" << 1000 + i << " zr_cpu=100 zr_memory_phy=1073741824 zr_nproc=50"
              << " zru_now=" << int64_t{k} * 5'000'000
              << " zru_cpu=" << int64_t{k} * (i % 100) * 50'000 << " zru_nproc=" << 1 + i % 5
              << " zru_mem=" << (i % 1000) * 4096 << "\n";
        }
      }
    }
    test::RunOptions options;
    options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
    options.env["NBX_FIXTURE"] = fixture;
    options.timeout = seconds(150);
    auto daemon = sb.Start({ZR_BINARY_DIR "/zr-stats-daemon"}, options);
    const std::string db_path = sb.HostPath("/srv/zr-stats/zr-stats.db");
    int64_t rows = 0;
    const auto until = std::chrono::steady_clock::now() + seconds(120);
    while (rows == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(seconds(1));
      try {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
          sqlite3_stmt* q = nullptr;
          if (sqlite3_prepare_v2(db, "SELECT count(*) FROM load_stats", -1, &q, nullptr) ==
                  SQLITE_OK &&
              sqlite3_step(q) == SQLITE_ROW) {
            rows = sqlite3_column_int64(q, 0);
          }
          sqlite3_finalize(q);
        }
        sqlite3_close(db);
      } catch (...) {
      }
    }
    state.counters["saved_rows"] = static_cast<double>(rows);
    state.counters["VmRSS_MiB"] = statusKib(daemon.pid(), "VmRSS") / 1024.0;
    state.counters["VmHWM_MiB"] = statusKib(daemon.pid(), "VmHWM") / 1024.0;
    daemon.Signal(SIGTERM);
    daemon.Wait(seconds(30));
    if (rows != kUsers) {
      std::fprintf(stderr, "%s", daemon.Stderr().c_str());
      state.SkipWithError("the first minute was not saved whole");
    }
  }
}
BENCHMARK(BM_Daemon_ResidentMemoryTenThousandUsers)->Iterations(1)->Unit(benchmark::kSecond);

struct HourFigures {
  int64_t peak_kib = 0;      // VmHWM at the end of the hour
  int64_t resident_kib = 0;  // VmRSS at the end of the hour
  int64_t pending_rows = 0;  // rows kept for a later save
  int64_t saved_rows = 0;
  double seconds = 0;
};

// An hour of the daemon's load steps at 10,000 busy users: a collection every
// 5 s, an aggregation and a save every minute. With `saves_fail` the table is
// out of reach, so every save fails and its rows stay pending.
HourFigures simulateHour(bool saves_fail) {
  constexpr uint32_t kUsers = 10'000;
  constexpr int kMinutes = 60;
  const auto began = std::chrono::steady_clock::now();
  const std::string dir =
      ZR_BINARY_DIR "/bench/load_hour_" + std::string(saves_fail ? "unsaved" : "saved");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  store::Database db(dir + "/stats.db", true);
  store::CreateSchema(db);
  if (saves_fail) db.sql().exec("ALTER TABLE load_stats RENAME TO out_of_reach");
  FeedLibrary lib;
  LoadStatistics stats(lib, db, 1000);
  for (uint64_t reading = 1; reading <= kMinutes * 12 + 1; ++reading) {
    std::vector<nbx::ZrUserStat>& next = nextReading(lib);
    next.reserve(kUsers);
    for (uint32_t i = 0; i < kUsers; ++i) next.push_back(userRecord(i, reading));
    const WallTime at = kStart + seconds(5 * reading);
    stats.Collect(at);
    if (reading % 12 == 1 && reading > 1) {
      stats.Aggregate(at, 12);
      // A failed save keeps its rows, as under the daemon's handler.
      toolbelt::RunUnderFailurePolicy([&] { stats.Save(at); },
                                      [&](std::string_view m) { stats.SaveErrorHandler(m); });
    }
  }
  lib.readings.clear();
  HourFigures figures;
  figures.peak_kib = statusKib(::getpid(), "VmHWM");
  figures.resident_kib = statusKib(::getpid(), "VmRSS");
  figures.pending_rows = static_cast<int64_t>(stats.State().PendingLoadStats.size());
  figures.saved_rows =
      saves_fail ? 0 : db.sql().execAndGet("SELECT count(*) FROM load_stats").getInt64();
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return figures;
}

// Runs the hour in a child process, so that its peak is its own and not the
// benchmark's or an earlier run's.
HourFigures hourInChild(bool saves_fail) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    const HourFigures figures = simulateHour(saves_fail);
    const ssize_t n = ::write(fds[1], &figures, sizeof figures);
    ::_exit(n == sizeof figures ? 0 : 1);
  }
  ::close(fds[1]);
  HourFigures figures;
  const ssize_t n = ::read(fds[0], &figures, sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the hour's child process failed");
  }
  return figures;
}

// Peak resident memory of the load history after an hour at 10,000 users:
// Arg 0 with every minute saved, Arg 1 with every save failing, so the whole
// hour (600,000 rows) is kept for a later save.
void BM_Load_PeakMemoryHourAtTenThousandUsers(benchmark::State& state) {
  const bool saves_fail = state.range(0) != 0;
  for (auto _ : state) {
    const HourFigures f = hourInChild(saves_fail);
    state.counters["peak_MiB"] = f.peak_kib / 1024.0;
    state.counters["resident_MiB"] = f.resident_kib / 1024.0;
    state.counters["pending_rows"] = static_cast<double>(f.pending_rows);
    state.counters["saved_rows"] = static_cast<double>(f.saved_rows);
    state.counters["hour_s"] = f.seconds;
    const int64_t want_pending = saves_fail ? 600'000 : 0;
    if (f.pending_rows != want_pending || f.saved_rows != 600'000 - want_pending) {
      state.SkipWithError("the hour did not keep or save every row");
    }
  }
}
BENCHMARK(BM_Load_PeakMemoryHourAtTenThousandUsers)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zr::load

BENCHMARK_MAIN();
