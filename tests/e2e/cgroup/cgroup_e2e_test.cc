// The programs on the control-group limits library (build/cgroup), loaded in
// place of the stand-in through LD_LIBRARY_PATH: over fixture trees, and over
// this machine's own kernel with a user slice the test makes.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_reader.h"
#include "kernel_slice.h"
#include "nbx/libnbx_abi.h"
#include "store/database.h"
#include "support/cgroup_fixture.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Directory of the built control-group library and of the zrctl linked against it; put first on
// LD_LIBRARY_PATH so every program started with it loads that library.
const std::string kCgroupDir = ZR_BINARY_DIR "/cgroup";
const std::string kZrStats = ZR_BINARY_DIR "/zr-stats";
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kPm = ZR_BINARY_DIR "/zr-pm";
// A path inside the sandbox; code outside it reaches the same file through sb.HostPath(kDb).
const std::string kDb = "/srv/zr-stats/zr-stats.db";
// A daemon line written only in verbose mode, once per collection run; counting it tells how many
// runs have happened.
const std::string kCollect = "running CollectZrUsagesPlugin ...";

// Environment of a program that must load the control-group library: the
// stand-in's fixture switch is removed and the tree is `root` (empty: host).
RunOptions onCgroupLibrary(const std::string& root) {
  RunOptions o;
  o.env["LD_LIBRARY_PATH"] = kCgroupDir;
  // Pins the time zone so the programs' local-time conversions do not depend on the host's
  // setting.
  o.env["TZ"] = "Europe/Berlin";
  // Removed so that neither a fixture switch nor extra logging changes what the tests compare.
  o.unset_env = {"NBX_FIXTURE", "ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  // With no root variable the library reads the host's own tree instead of a fixture directory.
  if (root.empty()) {
    o.unset_env.push_back(platform::cgroup::kRootEnv);
  } else {
    o.env[platform::cgroup::kRootEnv] = root;
  }
  return o;
}

// RunProcess takes ProcessOptions; only the environment is copied, so a RunOptions timeout is not
// carried over.
ProcessOptions processOptions(const RunOptions& r) {
  ProcessOptions p;
  p.env = r.env;
  p.unset_env = r.unset_env;
  return p;
}

// Counts matches, overlapping ones included, because the search restarts one byte after each hit:
// "aa" in "aaa" gives 2.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// A fixture host with two v1 user slices of different limits and one v2 host.
CgroupFiles twoUsers() {
  // Both slices come from the same full template; 1002's memory and CPU files are then overwritten
  // so its limits differ from 1001's.
  CgroupFiles f = FullSliceFiles(CgroupLayout::kV1, "user-1001.slice");
  const CgroupFiles second = FullSliceFiles(CgroupLayout::kV1, "user-1002.slice");
  f.insert(second.begin(), second.end());
  f[SliceDir(CgroupLayout::kV1, "memory", "user-1002.slice") + "/memory.limit_in_bytes"] =
      "9223372036854771712\n";
  // A v1 CFS quota of -1 means no quota, which zrctl prints as cpu 0.
  f[SliceDir(CgroupLayout::kV1, "cpu", "user-1002.slice") + "/cpu.cfs_quota_us"] = "-1\n";
  return f;
}

// Two programs print the same table from one fixture tree: a header, then one row per user slice
// in uid order.
TEST(CgroupPrograms, ZrctlListsEverySlicesLimits) {
  TempDir root;
  WriteCgroupTree(root.path(), CgroupLayout::kV1, twoUsers());
  // 1002: memory unlimited, so all of memsw (384 MiB) is its swap limit.
  const std::string want =
      "uid cpu pmem smem nproc\n"
      "1001 150 268435456 134217728 32\n"
      "1002 0 0 402653184 32\n";
  const RunOptions env = onCgroupLibrary(root.path());
  ProcessResult r = RunProcess({kCgroupDir + "/zrctl", "list"}, processOptions(env));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // The stand-in's zrctl finds the stand-in through its RUNPATH; LD_LIBRARY_PATH
  // comes first, so it prints the same from the control groups.
  r = RunProcess({ZR_BINARY_DIR "/zrctl", "list"}, processOptions(env));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

// The sandbox's zrctl is a script that execs the library's zrctl, so the report's limit query
// reads the fixture tree.
TEST(CgroupPrograms, ReportFillsZeroRowsWithTheSlicesLimits) {
  TempDir root;
  WriteCgroupTree(root.path(), CgroupLayout::kV2,
                  FullSliceFiles(CgroupLayout::kV2, "user-1001.slice"));
  Sandbox sb;
  sb.InstallTool("/usr/sbin/zrctl", "#!/bin/sh\nexec " + kCgroupDir + "/zrctl \"$@\"\n");
  sb.MakeDir("/srv/zr-stats");
  {
    // The database is created with an empty schema, so every minute of the range is a zero row
    // filled with the slice's limits. The scope ends the handle before the report opens the file.
    auto db = store::OpenDB(sb.HostPath(kDb), true);
    ASSERT_TRUE(store::CreateSchema(*db));
  }
  const ProcessResult r = sb.Run({kZrStats, "--isp", "--uid", "1001", "--from",
                                  "2024-01-15 11:00:00", "--to", "2024-01-15 11:02:00"},
                                 onCgroupLibrary(root.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // From 11:00 through 11:02 inclusive: three elements, one per minute.
  for (int minute = 0; minute <= 2; ++minute) {
    want += "<elem><TIME>2024-01-15 11:0" + std::to_string(minute) +
            ":00</TIME><CPU>0</CPU><CPUL>50</CPUL><CPUF>0</CPUF><SWAP>0</SWAP>"
            "<SWAPL>262144</SWAPL><SWAPF>0</SWAPF><MEM>0</MEM><MEML>524288</MEML><MEMF>0</MEMF>"
            "<NPROC>0</NPROC><NPROCL>64</NPROCL><NPROCF>0</NPROCF></elem>\n";
  }
  EXPECT_EQ(r.out, want);
}

// The mountinfo file is the tree's only file, so no user slice can be found.
TEST(CgroupPrograms, NoUserSlicesMeansLimitingIsDisabled) {
  TempDir root;
  WriteFileText(root.Path("proc/self/mountinfo"), CgroupMountinfo(CgroupLayout::kV1));
  const RunOptions env = onCgroupLibrary(root.path());
  const ProcessResult r = RunProcess({kCgroupDir + "/zrctl", "list"}, processOptions(env));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zrctl: ZR limiting is disabled\n");

  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  RunOptions daemon_env = env;
  daemon_env.env["ZRSTATS_VERBOSE"] = "1";
  // An upper bound for the whole daemon run; the test stops it with SIGTERM once the failure line
  // is seen.
  daemon_env.timeout = seconds(60);
  auto daemon = sb.Start({kDaemon}, daemon_env);
  EXPECT_TRUE(
      daemon.WaitForOutput("Failed to get ZR statistics: ZR limiting is disabled", seconds(30)))
      << daemon.Stderr();
  daemon.Signal(SIGTERM);
  daemon.Wait(seconds(30));
}

// --- this machine's kernel -------------------------------------------------

constexpr uint32_t kUid = 1500;
// 32 MiB = 33554432 bytes; the database stores it in KiB as 32768 (checked further down).
constexpr int64_t kMemoryLimit = 32 << 20;
constexpr int kNprocLimit = 8;
constexpr int kCpuPercent = 50;

// Runs in a child already in the slice: forks past the process limit and
// touches memory past the memory limit, over and over until killed.
[[noreturn]] void hitLimits() {
  // Each round forks 12 children against a process limit of 8, with the workload itself already
  // counted, so some forks fail and raise the process-fault count.
  for (;;) {
    pid_t kids[kNprocLimit + 4];
    int n = 0;
    for (int i = 0; i < kNprocLimit + 4; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      // Failed forks are not recorded; only children that started are killed and reaped.
      if (pid > 0) kids[n++] = pid;
    }
    for (int i = 0; i < n; ++i) kill(kids[i], SIGKILL);
    for (int i = 0; i < n; ++i) waitpid(kids[i], nullptr, 0);
    // The hog maps twice the memory limit and writes every byte, so pages are charged until the
    // slice's limit is hit.
    const pid_t hog = fork();
    if (hog == 0) {
      const size_t size = 2 * static_cast<size_t>(kMemoryLimit);
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) memset(p, 1, size);  // killed on the way by the slice's OOM
      _exit(0);
    }
    if (hog > 0) waitpid(hog, nullptr, 0);
    // Half a second between rounds keeps the fault counts rising across several daemon samples.
    usleep(500'000);
  }
}

// A child that waits for `go` on a pipe, then runs `body`.
struct Child {
  // pid -1 means there is nothing to kill; go is the write end of the start pipe.
  pid_t pid = -1;
  int go = -1;
  void Start() const {
    if (go >= 0) {
      char c = 1;
      EXPECT_EQ(write(go, &c, 1), 1);
      close(go);
    }
  }
  ~Child() {
    if (go >= 0) close(go);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

template <typename F>
void spawn(Child& child, F body) {
  // The child blocks on the pipe before running body, so the parent can move it into the slice
  // first. If the write end closes with nothing written, read returns 0 and the child exits with
  // status 1.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(fds[1]);
    char c;
    if (read(fds[0], &c, 1) != 1) _exit(1);
    body();
    _exit(0);
  }
  close(fds[0]);
  child.go = fds[1];
}

// A thrown error becomes nullptr plus a reason, so callers skip the test rather than fail it on
// hosts without a usable slice.
std::unique_ptr<KernelSlice> makeSlice(uint32_t uid, std::string& why_not) {
  try {
    return KernelSlice::Make(uid, why_not);
  } catch (const std::exception& e) {
    why_not = e.what();
    return nullptr;
  }
}

// Value of the series of `family` for uid 1500 in an exposition; 0 when absent.
double seriesValue(const std::string& text, const std::string& family) {
  // Takes the first line that starts with "family{" and carries uid="1500"; the value is the text
  // after the line's last blank.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(family + "{", 0) == 0 &&
        line.find("uid=\"" + std::to_string(kUid) + "\"") != std::string::npos) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return 0;
}

// A failed scrape is a non-fatal expectation; whatever curl printed is still returned.
std::string scrape(int port) {
  const ProcessResult r = RunProcess(
      {"curl", "-sS", "--max-time", "30", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

struct StoredRow {
  int64_t mem_limit = 0, mem_fault = 0, nproc_limit = 0, nproc_fault = 0, cpu_limit = 0;
};

// The row of kUid with both fault counts above 0, if stored yet.
std::optional<StoredRow> faultRow(const std::string& db_path) {
  try {
    // Read-only, with a 5 s busy wait, because the daemon writes to the same file meanwhile.
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db,
                        "SELECT mem_limit, mem_fault, nproc_limit, nproc_fault, cpu_limit "
                        "FROM load_stats WHERE uid = ? AND mem_fault > 0 AND nproc_fault > 0");
    q.bind(1, static_cast<int64_t>(kUid));
    if (!q.executeStep()) return std::nullopt;
    return StoredRow{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(),
                     q.getColumn(2).getInt64(), q.getColumn(3).getInt64(),
                     q.getColumn(4).getInt64()};
  } catch (const std::exception&) {
    // Any error, such as a missing file or table, reads as "not yet" so the caller keeps polling.
    return std::nullopt;  // no database or table yet
  }
}

TEST(CgroupKernel, LimitHitsReachTheDatabaseTheReportAndTheExporter) {
  std::string why_not;
  auto slice = makeSlice(kUid, why_not);
  if (!slice) {
    GTEST_SKIP() << "no user slice on this host's kernel: " << why_not;
  }
  slice->SetLimits(kMemoryLimit, kNprocLimit, kCpuPercent);

  Sandbox sb;
  sb.AddUser("cgtest", kUid, kUid);
  sb.AddGroup("cgtest", kUid);
  sb.MakeDir("/etc/zr-stats/conf.d");
  // The exporter's port is in a network of the test's own.
  ASSERT_EQ(EnterOwnNetwork(), "");
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // The exporter takes its listening port from this file.
  sb.WriteFile("/etc/zr-stats/conf.d/pm.ini", "[server]\nport = " + std::to_string(port) + "\n");
  RunOptions env = onCgroupLibrary("");
  env.timeout = seconds(180);

  Child workload;
  spawn(workload, hitLimits);
  // The workload is moved into the slice while still blocked on its pipe; it is released only
  // after the baseline has been taken.
  slice->Join(workload.pid);

  RunOptions daemon_env = env;
  daemon_env.env["ZRSTATS_VERBOSE"] = "1";
  auto daemon = sb.Start({kDaemon}, daemon_env);
  auto pm = sb.Start({kPm}, env);
  ASSERT_TRUE(pm.WaitForOutput("Starting server at :", seconds(20), true)) << pm.Stdout();
  // The exporter's first scrape and the daemon's priming sample both come
  // before the first limit is hit.
  std::string before;
  // Up to 100 tries, 100 ms apart (about 10 s), until the exporter shows the memory-fault series;
  // this is the baseline for the comparison below.
  for (int i = 0; i < 100 && before.find("zr_mem_fails_total") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    before = scrape(port);
  }
  ASSERT_NE(before.find("uid=\"1500\""), std::string::npos) << before;
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  // Two collection runs (the priming sample and the one after it) must happen before any limit is
  // hit, so fault deltas start from known counters.
  while (countOf(daemon.Stderr(), kCollect) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_GE(countOf(daemon.Stderr(), kCollect), 2u) << daemon.Stderr();
  workload.Start();

  // One row a minute: wait for the first that holds the limit hits.
  std::optional<StoredRow> row;
  // Up to 100 s, enough to span at least one minute boundary at which a row is written.
  const auto deadline = std::chrono::steady_clock::now() + seconds(100);
  while (!(row = faultRow(sb.HostPath(kDb))) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(seconds(1));
  }
  ASSERT_TRUE(row) << daemon.Stderr().substr(0, 4000);
  EXPECT_EQ(row->mem_limit, kMemoryLimit / 1024);
  EXPECT_EQ(row->nproc_limit, kNprocLimit);
  // The CPU limit is checked only on cgroup v1.
  if (!slice->v2()) {
    EXPECT_EQ(row->cpu_limit, kCpuPercent);
  }
  EXPECT_GT(row->mem_fault, 0);
  EXPECT_GT(row->nproc_fault, 0);

  const std::string after = scrape(port);
  EXPECT_GT(seriesValue(after, "zr_mem_fails_total"), seriesValue(before, "zr_mem_fails_total"))
      << after;
  EXPECT_GT(seriesValue(after, "zr_nproc_fails_total"), seriesValue(before, "zr_nproc_fails_total"))
      << after;

  const ProcessResult report =
      sb.Run({kZrStats, "--uid", std::to_string(kUid), "--period", "1h", "--csv"}, env);
  ASSERT_EQ(report.exit_code, 0) << report.err;
  // Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF
  bool shown = false;
  std::istringstream lines(report.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    // Skips the header and any line without the 13 columns. Cells 8, 9, 11 and 12 are MemL, MemF,
    // NprocL and NprocF.
    if (f.size() != 13 || f[0] == "Time") continue;
    if (f[8] == std::to_string(kMemoryLimit / 1024) && f[9] != "0" &&
        f[11] == std::to_string(kNprocLimit) && f[12] != "0") {
      shown = true;
    }
  }
  EXPECT_TRUE(shown) << report.out;

  // Both are signalled before either wait, so they shut down in parallel.
  daemon.Signal(SIGTERM);
  pm.Signal(SIGTERM);
  daemon.Wait(seconds(30));
  pm.Wait(seconds(30));
}

// One reading through the library's C interface, of uid `uid` only.
std::optional<zr_user_stat> readUser(uint32_t uid) {
  nbx_limitihng_flags flags = 0;
  libzr* handle = nbx_init(&flags);
  if (handle == nullptr) return std::nullopt;
  zr_user_stat* array = nullptr;
  uint32_t count = 0;
  std::optional<zr_user_stat> out;
  // If the listing fails, the handle is still freed and nullopt is returned. When several entries
  // carry the uid, the last one wins.
  if (nbx_get_limits(handle, -1, &array, &count) == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      if (nbx_index_user_info(array, i)->zrus_id == uid) out = *nbx_index_user_info(array, i);
    }
    nbx_free_user_info(array);
  }
  nbx_free(handle);
  return out;
}

TEST(CgroupKernel, CountersDoNotGoDownWhenAProcessEnds) {
  std::string why_not;
  // uid 1501, so this slice is separate from the one the other kernel test uses.
  auto slice = makeSlice(kUid + 1, why_not);
  if (!slice) {
    GTEST_SKIP() << "no user slice on this host's kernel: " << why_not;
  }
  // Set for this process only, since the library is called directly here rather than in a child
  // program.
  unsetenv(platform::cgroup::kRootEnv);

  Child busy;
  spawn(busy, [] {
    // About 300 ms of CPU, then wait to be ended.
    timespec start{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (timespec now = start;
         (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < 300;) {
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    }
    pause();
  });
  slice->Join(busy.pid);
  busy.Start();
  std::optional<zr_user_stat> first;
  // Polls for up to 5 s (100 × 50 ms) until 250,000 µs of CPU are counted, a margin below the
  // child's 300 ms of spinning.
  for (int i = 0; i < 100; ++i) {
    first = readUser(kUid + 1);
    if (first && first->zrus_usage.zru_cpu >= 250'000) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(first) << "the library does not list user-" << kUid + 1 << ".slice";
  EXPECT_GE(first->zrus_usage.zru_cpu, 250'000);  // microseconds
  EXPECT_EQ(first->zrus_usage.zru_nproc, 1);

  kill(busy.pid, SIGKILL);
  waitpid(busy.pid, nullptr, 0);
  // Already reaped here; pid -1 stops the destructor from killing and waiting a second time.
  busy.pid = -1;
  const auto second = readUser(kUid + 1);
  ASSERT_TRUE(second);
  // With the only process gone the process count falls to 0, while the CPU total must not drop and
  // the reading time must move forward.
  EXPECT_EQ(second->zrus_usage.zru_nproc, 0);
  EXPECT_GE(second->zrus_usage.zru_cpu, first->zrus_usage.zru_cpu);
  EXPECT_GT(second->zrus_usage.zru_now, first->zrus_usage.zru_now);
}

}  // namespace
}  // namespace zr::test
