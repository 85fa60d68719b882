/*
 * Times the repquota CSV reader alone, and a whole user quota run through QuotaPlugins, both on
 * the same generated text of N users. userOutput builds the header and one row per uid from 1000.
 * The run benchmark serves that text through a shell script that cats it, so each RunUser spawns a
 * process, reads the rows and stores them in a fresh database. Items processed count users, so the
 * rate is users per second.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "quota/quota_plugins.h"
#include "quota/repquota_csv.h"
#include "store/database.h"
#include "support/temp_dir.h"

namespace zr::quota {
namespace {

std::string userOutput(uint32_t users) {
  std::string text(RepquotaHeader(QuotaKind::kUser));
  text += "\n";
  for (uint32_t uid = 1000; uid < 1000 + users; ++uid) {
    // For uid 1000 the row reads "#1000,ok,ok,7000,1048576,..."; only the uid and its multiple of
    // 7 change from row to row.
    text += "#" + std::to_string(uid) + ",ok,ok," + std::to_string(uid * 7) +
            ",1048576,2097152,0,1234,100000,200000,0\n";
  }
  return text;
}

void BM_ParseRepquotaCsv_Users(benchmark::State& state) {
  const std::string text = userOutput(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    RepquotaParse parsed = ParseRepquotaCsv(text, QuotaKind::kUser, 1000);
    benchmark::DoNotOptimize(parsed.rows.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRepquotaCsv_Users)->Arg(1000)->Arg(25000);

// One whole user run: the stand-in tool, reading, and the chunked insert.
void BM_QuotaPlugins_RunUser(benchmark::State& state) {
  test::TempDir dir;
  dir.Write("output", userOutput(static_cast<uint32_t>(state.range(0))));
  const std::string tool =
      dir.Write("repquota", "#!/bin/sh\ncat '" + dir.Path("output") + "'\n", 0755);
  store::Database db(dir.Path("stats.db"), true);
  store::CreateSchema(db);
  bool disabled = false;
  QuotaPlugins plugins(db, tool, 1000, [&disabled] { disabled = true; });
  for (auto _ : state) plugins.RunUser(std::chrono::system_clock::now());
  if (disabled) state.SkipWithError("the quota plugins were disabled");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuotaPlugins_RunUser)->Arg(25000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zr::quota
BENCHMARK_MAIN();
