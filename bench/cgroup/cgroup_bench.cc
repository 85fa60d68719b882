// One reading of the control-group limits library at 10,000 user slices,
// against plain C loops that open and read the same files (the floor).
// The fixture trees live on tmpfs (/dev/shm) like the kernel's control files
// live in memory. Each BM_CgroupReading_RatioToFloor iteration runs the floor
// and the library back to back, so the ratio holds under a shared machine's
// changing load; the other benchmarks show how descriptors and reads can be
// arranged (the floor is the fastest of them).
//   build/bench/cgroup_bench --benchmark_filter=Cgroup

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cgroup_layout.h"
#include "cgroup_reader.h"
#include "cgroup_record.h"
#include "nbx/libnbx_abi.h"
#include "support/cgroup_fixture.h"
#include "support/temp_dir.h"

namespace zr::platform::cgroup {
namespace {

constexpr int kSlices = 10'000;
constexpr uint32_t kFirstUid = 10'000;

// One fixture tree per layout, made on first use and kept for the run.
struct Fixture {
  std::unique_ptr<test::TempDir> dir;
  std::vector<std::string> hierarchies;         // user.slice directories
  std::vector<std::vector<std::string>> files;  // per hierarchy
};

Fixture& fixture(test::CgroupLayout layout) {
  static Fixture fixtures[2];
  Fixture& f = fixtures[layout == test::CgroupLayout::kV1 ? 0 : 1];
  if (f.dir) return f;
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  f.dir = std::make_unique<test::TempDir>("zr-cgroup-bench");
  test::CgroupFiles all;
  for (int i = 0; i < kSlices; ++i) {
    const auto one =
        test::FullSliceFiles(layout, "user-" + std::to_string(kFirstUid + i) + ".slice");
    all.insert(one.begin(), one.end());
  }
  test::WriteCgroupTree(f.dir->path(), layout, all);
  const Layout mounts = ParseMountinfo(test::CgroupMountinfo(layout));
  for (size_t s = 0; s < kSlotCount; ++s) {
    if (mounts[s].version == Version::kNone) continue;
    const std::string dir = f.dir->path() + mounts[s].path + "/user.slice";
    size_t h = 0;
    while (h < f.hierarchies.size() && f.hierarchies[h] != dir) ++h;
    if (h == f.hierarchies.size()) {
      f.hierarchies.push_back(dir);
      f.files.emplace_back();
    }
    for (const char* name : SlotFiles(static_cast<Slot>(s), mounts[s].version)) {
      f.files[h].push_back(name);
    }
  }
  return f;
}

// The slice names of a user.slice directory, as the library lists them.
std::vector<std::string> listSlices(int dir_fd) {
  std::vector<std::string> names;
  DIR* d = fdopendir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d == nullptr) throw std::runtime_error("cannot list");
  while (const dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "user-", 5) == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

enum class Arrangement { kSliceFd, kRelativePath, kFullPath, kStdio };

// The floor: every file of every slice opened and read whole into one buffer,
// nothing parsed. Returns the bytes read.
size_t plainLoop(const Fixture& f, Arrangement how) {
  char buf[4096];
  char path[4096];
  size_t bytes = 0;
  for (size_t h = 0; h < f.hierarchies.size(); ++h) {
    const int dir = open(f.hierarchies[h].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& slice : listSlices(dir)) {
      const int slice_fd =
          how == Arrangement::kSliceFd ? openat(dir, slice.c_str(), O_PATH | O_DIRECTORY) : -1;
      for (const std::string& file : f.files[h]) {
        if (how == Arrangement::kStdio) {
          std::snprintf(path, sizeof path, "%s/%s/%s", f.hierarchies[h].c_str(), slice.c_str(),
                        file.c_str());
          FILE* in = std::fopen(path, "r");
          if (in == nullptr) continue;
          while (std::fgets(buf, sizeof buf, in) != nullptr) bytes += std::strlen(buf);
          std::fclose(in);
          continue;
        }
        int fd = -1;
        if (how == Arrangement::kSliceFd) {
          fd = openat(slice_fd, file.c_str(), O_RDONLY | O_CLOEXEC);
        } else if (how == Arrangement::kRelativePath) {
          std::snprintf(path, sizeof path, "%s/%s", slice.c_str(), file.c_str());
          fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
        } else {
          std::snprintf(path, sizeof path, "%s/%s/%s", f.hierarchies[h].c_str(), slice.c_str(),
                        file.c_str());
          fd = open(path, O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) bytes += static_cast<size_t>(n);
        close(fd);
      }
      if (slice_fd >= 0) close(slice_fd);
    }
    close(dir);
  }
  return bytes;
}

// One reading through the library's C interface, as the programs make it.
uint32_t libraryReading(const Fixture& f) {
  setenv(kRootEnv, f.dir->path().c_str(), 1);
  nbx_limitihng_flags flags = 0;
  libzr* handle = nbx_init(&flags);
  if (handle == nullptr) throw std::runtime_error("nbx_init failed");
  zr_user_stat* array = nullptr;
  uint32_t count = 0;
  if (nbx_get_limits(handle, -1, &array, &count) != 0) throw std::runtime_error("get_limits");
  benchmark::DoNotOptimize(array);
  nbx_free_user_info(array);
  nbx_free(handle);
  if (count != kSlices) throw std::runtime_error("wrong count " + std::to_string(count));
  return count;
}

test::CgroupLayout layoutOf(const benchmark::State& state) {
  return state.range(0) == 1 ? test::CgroupLayout::kV1 : test::CgroupLayout::kV2;
}

void BM_CgroupReading_Floor(benchmark::State& state) {
  const Fixture& f = fixture(layoutOf(state));
  const auto how = static_cast<Arrangement>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(plainLoop(f, how));
  state.SetLabel(std::string(state.range(0) == 1 ? "v1 " : "v2 ") +
                 (how == Arrangement::kSliceFd        ? "openat(slice fd, file)"
                  : how == Arrangement::kRelativePath ? "openat(user.slice fd, slice/file)"
                  : how == Arrangement::kFullPath     ? "open(full path)"
                                                      : "fopen+fgets"));
}
BENCHMARK(BM_CgroupReading_Floor)
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_CgroupReading_Library(benchmark::State& state) {
  const Fixture& f = fixture(layoutOf(state));
  for (auto _ : state) benchmark::DoNotOptimize(libraryReading(f));
  state.SetLabel(state.range(0) == 1 ? "v1" : "v2");
}
BENCHMARK(BM_CgroupReading_Library)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Library and floor (openat relative to the slice's descriptor) alternately;
// the reported time is the library's, `ratio` its total wall time over the
// floor's and `ratio_cpu` the same in CPU time (steadier on a busy machine).
void BM_CgroupReading_RatioToFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = fixture(layoutOf(state));
  const auto how = static_cast<Arrangement>(state.range(1));
  double floor_s = 0;
  double library_s = 0;
  double floor_cpu = 0;
  double library_cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    benchmark::DoNotOptimize(plainLoop(f, how));
    const auto t1 = Clock::now();
    const double c1 = cpuSeconds();
    benchmark::DoNotOptimize(libraryReading(f));
    const auto t2 = Clock::now();
    const double c2 = cpuSeconds();
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    library_s += std::chrono::duration<double>(t2 - t1).count();
    floor_cpu += c1 - c0;
    library_cpu += c2 - c1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["floor_ms"] = 1000 * floor_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = library_s / floor_s;
  state.counters["ratio_cpu"] = library_cpu / floor_cpu;
  state.SetLabel(state.range(0) == 1 ? "v1" : "v2");
}
BENCHMARK(BM_CgroupReading_RatioToFloor)
    ->Args({1, 0})
    ->Args({2, 0})
    ->UseManualTime()
    ->MinTime(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zr::platform::cgroup

BENCHMARK_MAIN();
