// Scrape latency, response size and resident memory of zr-pm against
// prometheus-node-exporter serving the same series from its textfile
// collector, at 1,000 and 10,000 users with one group each; plus the split of
// one zr-pm scrape into its stages, measured in-process.
//
//   build/bench/pm_bench --benchmark_counters_tabular=true
// (a Release build; needs root for the sandbox, prometheus-node-exporter installed)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "exporter_bench_support.h"
#include "fsquota/quotactl.h"
#include "nbx/limits_library.h"
#include "pm/exporter.h"
#include "pm/metrics.h"
#include "pm/sources.h"
#include "pm/users.h"
#include "support/fake_limits.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace {

using zr::test::BackgroundProcess;
using zr::test::Sandbox;
using zr::test::TempDir;

using zr::bench::CpuMs;
using zr::bench::Files;
using zr::bench::kFirstUid;
using zr::bench::MakeFiles;
using zr::bench::Rss;

bool WaitFor(int port, std::string_view needle) {
  for (int i = 0; i < 3000; ++i) {
    if (auto res = zr::test::HttpGet(port, "/metrics");
        res && res->status == 200 && res->body.find(needle) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// zr-pm in a sandbox and node_exporter on the same series, per size, kept for
// the whole run.
struct Servers {
  explicit Servers(int users) {
    const Files files = MakeFiles(users);
    sb.WriteFile("/etc/passwd", files.passwd);
    sb.WriteFile("/etc/group", files.group);
    pm_port = zr::test::FreeLoopbackPort();
    sb.WriteFile("/etc/zr-stats/conf.d/pm.ini",
                 "[server]\nport = " + std::to_string(pm_port) + "\n");
    zr::test::RunOptions options;
    options.env = {{"NBX_FIXTURE", tmp.Write("fixture", files.fixture)}};
    pm = std::make_unique<BackgroundProcess>(sb.Start({ZR_BINARY_DIR "/zr-pm"}, options));
    if (!WaitFor(pm_port, "zr_cpu_usage_total{")) throw std::runtime_error("zr-pm did not serve");

    // The same series, without the exposition handler's own families, which
    // node_exporter has itself.
    const std::string text = zr::test::HttpGet(pm_port, "/metrics").value().body;
    std::string series;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start) + 1;
      const std::string_view line(text.data() + start, end - start);
      if (line.find("promhttp_") == std::string_view::npos) series += line;
      start = end;
    }
    tmp.Write("textfile/zr.prom", series);
    ne_port = zr::test::FreeLoopbackPort();
    ne = std::make_unique<BackgroundProcess>(BackgroundProcess::Start(
        {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
         "--collector.textfile.directory=" + tmp.Path("textfile"),
         "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)}));
    if (!WaitFor(ne_port, "zr_cpu_usage_total{"))
      throw std::runtime_error("node_exporter did not serve");
  }
  ~Servers() {
    if (pm) pm->Signal(SIGTERM);
    if (ne) ne->Signal(SIGTERM);
  }

  Sandbox sb;
  TempDir tmp;
  int pm_port = 0;
  int ne_port = 0;
  std::unique_ptr<BackgroundProcess> pm;
  std::unique_ptr<BackgroundProcess> ne;
};

Servers& ServersFor(int users) {
  static std::map<int, std::unique_ptr<Servers>> all;
  auto& s = all[users];
  if (!s) s = std::make_unique<Servers>(users);
  return *s;
}

// Asks as a Prometheus server does: text format, gzip (second argument 1) or
// no compression (0). "bytes" is the size sent.
void scrape(benchmark::State& state, bool zr_pm) {
  Servers& s = ServersFor(static_cast<int>(state.range(0)));
  const int port = zr_pm ? s.pm_port : s.ne_port;
  // One kept-alive connection; the body as sent: inflating it here would time
  // this client, not the server.
  zr::test::HttpConnection client("127.0.0.1", port, "", std::chrono::seconds(60));
  const zr::test::HttpCall call{"GET",
                                "/metrics",
                                {{"Accept", "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
                                 {"Accept-Encoding", state.range(1) != 0 ? "gzip" : "identity"}},
                                ""};
  const pid_t pid = zr_pm ? s.pm->pid() : s.ne->pid();
  const double cpu_before = CpuMs(pid);
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Send(call);
    if (!res || res->status != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
    bytes = res->body.size();
  }
  zr::bench::SetServerCounters(state, pid, cpu_before, bytes);
}

void BM_Scrape_ZrPm(benchmark::State& state) { scrape(state, true); }
void BM_Scrape_NodeExporter(benchmark::State& state) { scrape(state, false); }

// gzip first, as a Prometheus server asks, so that its peak is its own.
BENCHMARK(BM_Scrape_ZrPm)
    ->ArgsProduct({{1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Scrape_NodeExporter)
    ->ArgsProduct({{1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// In-process stages of one scrape at the given size.
struct Stages {
  explicit Stages(int users) {
    const Files files = MakeFiles(users);
    passwd = tmp.Write("passwd", files.passwd);
    paths.group_file = tmp.Write("group", files.group);
    fixture = tmp.Write("fixture", files.fixture);
  }
  TempDir tmp;
  std::string passwd, fixture;
  zr::toolbelt::Paths paths;
};

Stages& StagesFor(int users) {
  static std::map<int, std::unique_ptr<Stages>> all;
  auto& s = all[users];
  if (!s) s = std::make_unique<Stages>(users);
  return *s;
}

void BM_Stage_GetZrStats(benchmark::State& state) {
  Stages& s = StagesFor(static_cast<int>(state.range(0)));
  ::setenv("NBX_FIXTURE", s.fixture.c_str(), 1);
  zr::nbx::RealLimitsLibrary library;
  for (auto _ : state) benchmark::DoNotOptimize(zr::pm::GetZrStats(library));
}

// The exporter's own part of GetZrStats: the records already in memory.
zr::test::FakeLimitsLibrary RecordsLibrary(int users) {
  zr::test::FakeReading reading;
  for (int i = 0; i < users; ++i) {
    zr::nbx::ZrUserStat s;
    s.ZrUid = kFirstUid + static_cast<uint32_t>(i);
    s.ZrusUsage.ZrCpu = 5000 + i;
    reading.stats.push_back(s);
  }
  return zr::test::FakeLimitsLibrary({std::move(reading)});
}

void BM_Stage_GetZrStatsOwnPart(benchmark::State& state) {
  zr::test::FakeLimitsLibrary library = RecordsLibrary(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zr::pm::GetZrStats(library));
}

void BM_Stage_UserLookups(benchmark::State& state) {
  Stages& s = StagesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zr::pm::SystemUserLookup users(s.passwd);
    for (int i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(users.Lookup(std::to_string(kFirstUid + static_cast<uint32_t>(i))));
    }
  }
}

void BM_Stage_GetFsStats(benchmark::State& state) {
  Stages& s = StagesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zr::pm::GetFsStats(s.paths, zr::fsquota::SystemQuotaCall));
  }
}

void BM_Stage_UpdateMetrics(benchmark::State& state) {
  zr::pm::Metrics metrics;
  zr::nbx::LibZRUsage usage;
  const auto round = [&] {
    for (int i = 0; i < state.range(0); ++i) {
      const std::string id = std::to_string(kFirstUid + static_cast<uint32_t>(i));
      metrics.updateMetricsZr("u" + id, id, id, usage);
      metrics.updateMetricsFs("u" + id, id, id, zr::pm::FsQuota{});
    }
  };
  round();
  for (auto _ : state) {
    ++usage.ZrCpu;
    round();
  }
}

void BM_Stage_Exposition(benchmark::State& state) {
  zr::pm::Metrics metrics;
  zr::nbx::LibZRUsage usage;
  usage.ZrCpu = 5000;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string id = std::to_string(kFirstUid + static_cast<uint32_t>(i));
    metrics.updateMetricsZr("u" + id, id, id, usage);
    metrics.updateMetricsFs("u" + id, id, id, zr::pm::FsQuota{});
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = metrics.ServeExposition().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

// A quota call as on a filesystem with group quotas on: every group has a
// record. Measures our side of such a scrape (six more series per group); the
// kernel's own time per call is not in it.
int QuotasOnCall(uint32_t, const char*, uint32_t id, void* addr) {
  zr::fsquota::dqblk record{};
  record.dqbBHardlimit = 1000000;
  record.dqbBSoftlimit = 900000;
  record.dqbCurSpace = uint64_t{id} * 4096;
  record.dqbIHardlimit = 100000;
  record.dqbISoftlimit = 90000;
  record.dqbCurInodes = id % 5000;
  std::memcpy(addr, &record, sizeof record);
  return 0;
}

// One whole scrape through the handler, without HTTP, asked for gzip as a
// Prometheus server asks; second argument 1 answers every quota query.
void BM_Stage_WholeScrape(benchmark::State& state) {
  Stages& s = StagesFor(static_cast<int>(state.range(0)));
  ::setenv("NBX_FIXTURE", s.fixture.c_str(), 1);
  zr::nbx::RealLimitsLibrary library;
  zr::pm::Metrics metrics;
  zr::pm::Exporter exporter(
      metrics,
      zr::pm::ScrapeSources{
          .library = library,
          .users = [&] { return std::make_unique<zr::pm::SystemUserLookup>(s.passwd); },
          .paths = s.paths,
          .quota_call = state.range(1) != 0 ? zr::fsquota::QuotaCall(QuotasOnCall)
                                            : zr::fsquota::QuotaCall(zr::fsquota::SystemQuotaCall),
      });
  const zr::pm::HttpRequest req{"GET", "/metrics", {{"Accept-Encoding", "gzip"}}};
  size_t bytes = 0;
  for (auto _ : state) {
    zr::pm::HttpResponse res;
    exporter.metricsHandler(req, res);
    if (res.status != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
    bytes = res.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Stage_WholeScrape)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_GetZrStats)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_GetZrStatsOwnPart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_UserLookups)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_GetFsStats)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_UpdateMetrics)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Exposition)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
