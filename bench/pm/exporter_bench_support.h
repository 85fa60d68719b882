#pragma once

// What the exporter benchmarks share: the users they serve and how they read
// a server's memory and CPU time from /proc.

#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace zr::bench {

inline constexpr uint32_t kFirstUid = 200000;

/// Returns the resident and peak resident memory of a process, in KiB.
inline std::pair<long, long> Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

/// Returns the CPU time (user + system) a process has used so far, in milliseconds.
inline double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// Sets the counters both exporter benchmarks report for the server `pid`: its
/// CPU per scrape since `cpu_before_ms`, the body size, its resident and peak
/// resident memory.
inline void SetServerCounters(benchmark::State& state, pid_t pid, double cpu_before_ms,
                              size_t bytes) {
  // The server's own CPU per scrape: steadier than wall time on a busy host.
  state.counters["server_cpu_ms"] =
      benchmark::Counter(CpuMs(pid) - cpu_before_ms, benchmark::Counter::kAvgIterations);
  const auto [rss, hwm] = Rss(pid);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["peak_rss_kib"] = static_cast<double>(hwm);
}

/// The sandbox's passwd and group files (the host's plus one user and group
/// per simulated user) and the fixture library's snapshot for them.
struct Files {
  std::string passwd, group, fixture;
};

inline Files MakeFiles(int users) {
  Files f{zr::test::ReadFileText("/etc/passwd"), zr::test::ReadFileText("/etc/group"), ""};
  for (int i = 0; i < users; ++i) {
    const std::string id = std::to_string(kFirstUid + static_cast<uint32_t>(i));
    f.passwd += "u" + id + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
    f.group += "u" + id + ":x:" + id + ":\n";
    f.fixture += "zrus_id=" + id + " zru_now=1000 zru_cpu=" + std::to_string(5000 + i) +
                 " zru_mem=1048576 zru_swap=4096 zru_nproc=3 zru_enters=7 zru_io=123456 "
                 "zru_iops=99 zru_memf=1 zru_swapf=2 zru_nprocf=3 zru_nsessf=4 zru_cpuf=5\n";
  }
  return f;
}

}  // namespace zr::bench
