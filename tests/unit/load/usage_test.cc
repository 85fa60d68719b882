/*
 * Tests the per-user arithmetic behind load samples. CalculateZrUsage turns a current record, plus
 * a previous one when given, into a LoadStats row of counter differences over the elapsed clock,
 * byte figures in units of 1024, and flags for changed limits or process counts. ValidateLoad caps
 * usage at nonzero limits. Average and WeightedAverage fold a sample list or running UsageSums
 * into one row, and KeepRow decides which rows are worth storing. Failures come back as error
 * strings rather than exceptions.
 */
#include "load/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/load_error.h"
#include "toolbelt/flags.h"

namespace zr::load {
namespace {

using store::LoadStats;

// A record for uid 1001 with only the clock and CPU counter set; everything else keeps its
// default.
nbx::ZrUserStat rec(uint64_t now, int64_t cpu) {
  nbx::ZrUserStat s;
  s.ZrUid = 1001;
  s.ZrusUsage.ZrNow = now;
  s.ZrusUsage.ZrCpu = cpu;
  return s;
}

TEST(CheckDiff, CountersThatWentDownGiveZero) {
  struct Case {
    int64_t cur, prev, want;
  };
  // A counter below its previous value gives 0 instead of a negative difference, and 0 after -4 is
  // a rise of 4.
  const Case cases[] = {{10, 3, 7}, {3, 10, 0}, {5, 5, 0}, {0, -4, 4}, {INT64_MAX, 0, INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cur) + " after " + std::to_string(c.prev));
    EXPECT_EQ(CheckDiff(c.cur, c.prev), c.want);
  }
}

TEST(CalculateZrUsage, WithoutPreviousRecordOnlyCurrentFigures) {
  nbx::ZrUserStat cur = rec(5'000'000, 123'456);
  cur.ZrusUsage.ZrNproc = 3;
  cur.ZrusUsage.ZrMem = 1023;
  cur.ZrusUsage.ZrSwap = 2048;
  cur.ZrusUsage.ZrCpuF = 9;
  // The memory limit of 2^20 bytes reads as 1024 and the swap limit of 2^21 bytes as 2048 once
  // divided by 1024.
  cur.ZrusLimits = {100, 0, 1 << 20, 1 << 21, 50, 0, 0, 0};
  LoadStats want;
  want.Uid = 1001;
  want.Time = 42;
  want.CpuLimit = 100;
  want.Nproc = 3;
  want.NprocLimit = 50;
  want.Mem = 0;  // 1023 bytes
  want.MemLimit = 1024;
  want.Swap = 2;  // 2048 bytes
  want.SwapLimit = 2048;
  // Without a previous record, CPU, duration and every fault count stay zero even though ZrCpuF is
  // 9; only current figures and limits are taken.
  EXPECT_EQ(CalculateZrUsage(42, nullptr, cur).value, want);
}

TEST(CalculateZrUsage, DifferencesOverTheElapsedClock) {
  nbx::ZrUserStat prev = rec(10'000'000, 1'000'000);
  prev.ZrusUsage.ZrCpuF = 5;
  prev.ZrusUsage.ZrSwapF = 7;
  prev.ZrusUsage.ZrMemF = 2;
  prev.ZrusUsage.ZrNprocF = 1;
  prev.ZrusUsage.ZrNproc = 2;
  // The clock moves 5,000,000 units, a divisor of 5,000,000 / 100 = 50,000, so the CPU difference
  // of 2,500,000 gives 50.
  nbx::ZrUserStat cur = rec(15'000'000, 3'500'000);  // 2.5 s of CPU in 5 s
  cur.ZrusUsage.ZrCpuF = 6;
  cur.ZrusUsage.ZrSwapF = 3;  // went down
  cur.ZrusUsage.ZrMemF = 2;
  cur.ZrusUsage.ZrNprocF = int64_t{1} << 33 | 4;  // low 32 bits kept
  cur.ZrusUsage.ZrNproc = 2;
  const LoadStats got = CalculateZrUsage(7, &prev, cur).value;
  EXPECT_EQ(got.Cpu, 50u);
  EXPECT_EQ(got.duration, 5'000'000u);
  EXPECT_EQ(got.CpuFault, 1u);
  EXPECT_EQ(got.SwapFault, 0u);
  EXPECT_EQ(got.MemFault, 0u);
  // Only the low 32 bits of the new fault counter, 4, are compared with 1, giving 3.
  EXPECT_EQ(got.NprocFault, 3u);
  EXPECT_FALSE(got.limits_changed);
  EXPECT_FALSE(got.nproc_changed);

  cur.ZrusUsage.ZrCpu = 0;  // CPU counter went down
  cur.ZrusUsage.ZrNproc = 3;
  cur.ZrusLimits.ZrMemoryPhy = 4096;
  // A falling CPU counter gives 0, while a changed physical memory limit and a process count going
  // from 2 to 3 set both flags.
  const LoadStats moved = CalculateZrUsage(7, &prev, cur).value;
  EXPECT_EQ(moved.Cpu, 0u);
  EXPECT_TRUE(moved.limits_changed);
  EXPECT_TRUE(moved.nproc_changed);
}

TEST(CalculateZrUsage, ClockChecks) {
  struct Case {
    std::string name;
    uint64_t prev_now, cur_now;
    std::string error;  // empty: no failure
    uint32_t cpu;
  };
  // The divisor is duration / 100, so 99 units give a zero divisor, reported as an error, while
  // 100 units divide the CPU difference of 60 by 1.
  const Case cases[] = {
      {"equal clocks", 500, 500, "Incorrect monotonic clock values: 500 <= 500", 0},
      {"clock went back", 900, 500, "Incorrect monotonic clock values: 500 <= 900", 0},
      {"duration 99", 1000, 1099, "runtime error: integer divide by zero", 0},
      {"duration 100 divides by 1", 1000, 1100, "", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nbx::ZrUserStat prev = rec(c.prev_now, 40);
    const nbx::ZrUserStat cur = rec(c.cur_now, 100);
    const LoadResult<LoadStats> got = CalculateZrUsage(0, &prev, cur);
    if (c.error.empty()) {
      EXPECT_EQ(got.value.Cpu, c.cpu);
      continue;
    }
    if (!got.error) {
      ADD_FAILURE() << "no failure";
    } else {
      EXPECT_EQ(*got.error, c.error);
    }
  }
}

// Verbose lines without their time prefix.
std::vector<std::string> linesOf(const std::string& err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    const size_t nl = err.find('\n', pos);
    // The 20-character time prefix is cut from each line.
    out.push_back(err.substr(pos + 20, nl - pos - 20));
    pos = nl + 1;
  }
  return out;
}

TEST(ValidateLoad, CapsAtTheLimitWhenReachedOrFaulted) {
  struct Case {
    std::string name;
    uint32_t usage, limit, faults, want;
  };
  // A limit of 0 means no cap; any fault raises usage to the limit even when usage is below it.
  const Case cases[] = {
      {"over the limit", 150, 100, 0, 100},
      {"faults raise to the limit", 40, 100, 3, 100},
      {"unlimited", 150, 0, 7, 150},
      {"under the limit", 40, 100, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStats s;
    s.Cpu = s.Swap = s.Mem = s.Nproc = c.usage;
    s.CpuLimit = s.SwapLimit = s.MemLimit = s.NprocLimit = c.limit;
    s.CpuFault = s.SwapFault = s.MemFault = s.NprocFault = c.faults;
    ValidateLoad(s);
    EXPECT_EQ(s.Cpu, c.want);
    EXPECT_EQ(s.Swap, c.want);
    EXPECT_EQ(s.Mem, c.want);
    EXPECT_EQ(s.Nproc, c.want);
  }
}

TEST(ValidateLoad, DebugLinesShowTheValuesBeforeTheChangeInResourceOrder) {
  toolbelt::SetDebugFlags({.debug = false, .verbose = true});
  LoadStats s;
  s.Uid = 1001;
  s.Cpu = 150;
  s.CpuLimit = 100;
  s.Nproc = 2;
  s.NprocLimit = 10;
  s.NprocFault = 1;
  s.Mem = 10;  // unlimited memory stays
  ::testing::internal::CaptureStderr();
  ValidateLoad(s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  toolbelt::SetDebugFlags({});
  // Only CPU, being over its limit, and processes, having a fault, are changed and logged, each
  // with its values from before the cap, CPU first.
  const std::vector<std::string> want = {
      "Validation ZrId: 1001 cpu: 150 cpu limit: 100 cpu faults: 0",
      "Validation ZrId: 1001 nproc: 2 nproc limit: 10 nproc faults: 1",
  };
  EXPECT_EQ(linesOf(err), want);
}

LoadStats sample(uint32_t cpu, uint64_t duration) {
  LoadStats s;
  s.Cpu = cpu;
  s.duration = duration;
  return s;
}

TEST(Averages, WeightedByDurationVersusPlain) {
  const std::vector<LoadStats> samples = {sample(10, 1), sample(40, 3)};
  LoadStats weighted;
  WeightedAverage(weighted, samples);
  EXPECT_EQ(weighted.Cpu, 32u);  // 130 / 4 = 32.5
  LoadStats plain;
  // Average returns an error that is empty on success, and (10 + 40) / 2 = 25 ignores the
  // durations.
  EXPECT_FALSE(Average(plain, samples, 2));
  EXPECT_EQ(plain.Cpu, 25u);
}

TEST(Averages, PlainAverageDividesByTheExpectedCount) {
  struct Case {
    std::string name;
    size_t samples;
    uint32_t want;
  };
  // The sum is divided by the expected 12 iterations, not by the number of samples: 6 × 50 / 12 =
  // 25 and 13 × 50 / 12 = 54.
  const Case cases[] = {{"6 of 12", 6, 25}, {"13 of 12", 13, 54}, {"none of 12", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoadStats> samples(c.samples, sample(50, 5'000'000));
    for (LoadStats& s : samples) s.Mem = 1000;
    LoadStats row;
    EXPECT_FALSE(Average(row, samples, 12));
    EXPECT_EQ(row.Cpu, c.want);
    EXPECT_EQ(row.Mem, static_cast<uint32_t>(1000 * c.samples / 12));
  }
}

TEST(Averages, PlainSumsWrapAtThirtyTwoBits) {
  std::vector<LoadStats> samples = {sample(UINT32_MAX, 5), sample(5, 5)};
  samples[0].Nproc = UINT32_MAX;
  samples[1].Nproc = 3;
  LoadStats row;
  EXPECT_FALSE(Average(row, samples, 2));
  EXPECT_EQ(row.Cpu, 2u);  // (2^32 - 1 + 5) mod 2^32 = 4, over 2
  // 3 + (2^32 - 1) wraps to 2, halved to 1.
  EXPECT_EQ(row.Nproc, 1u);
}

TEST(Averages, SamplesFoldedOneByOneGiveTheAveragesOfTheList) {
  std::vector<LoadStats> samples = {sample(10, 1), sample(40, 3), sample(7, 0)};
  samples[1].Mem = 1000;
  samples[2].Swap = 333;
  samples[2].MemFault = 2;
  UsageSums sums;
  // UsageSums keeps running sums, so adding samples one at a time must match averaging the whole
  // list for any iteration count.
  for (const LoadStats& s : samples) sums.Add(s);
  EXPECT_EQ(sums.count, 3u);
  for (const int64_t iterations : {3, 12}) {
    SCOPED_TRACE(iterations);
    LoadStats from_sums, from_list;
    EXPECT_FALSE(Average(from_sums, sums, iterations));
    EXPECT_FALSE(Average(from_list, samples, iterations));
    EXPECT_EQ(from_sums, from_list);
  }
  LoadStats weighted;
  WeightedAverage(weighted, sums);
  EXPECT_EQ(weighted.Cpu, 32u);  // 130 / 4; the sample of duration 0 adds no weight
  // Memory 1000 carries weight 3 of 4, giving 750; faults are summed, not weighted, so the
  // zero-duration sample's 2 still counts.
  EXPECT_EQ(weighted.Mem, 750u);
  EXPECT_EQ(weighted.MemFault, 2u);
}

TEST(Averages, FaultsSumLimitsTakeTheLargestFlagsStick) {
  std::vector<LoadStats> samples(3);
  samples[0].CpuLimit = 100;
  samples[0].CpuFault = 1;
  samples[0].MemLimit = 5;
  samples[1].CpuLimit = 300;
  samples[1].CpuFault = 2;
  samples[1].nproc_changed = true;
  samples[1].duration = 5;
  samples[1].Cpu = 80;
  samples[2].CpuLimit = 200;
  samples[2].SwapFault = 4;
  samples[2].limits_changed = true;
  // Both averages take the largest limit, sum the faults and combine the flags with OR; only CPU
  // differs: 80 × 5 / 5 = 80 weighted and 80 / 3 = 26 plain.
  for (const bool weighted : {true, false}) {
    SCOPED_TRACE(weighted ? "weighted" : "plain");
    LoadStats row;
    if (weighted) {
      WeightedAverage(row, samples);
    } else {
      EXPECT_FALSE(Average(row, samples, 3));
    }
    EXPECT_EQ(row.CpuLimit, 300u);
    EXPECT_EQ(row.MemLimit, 5u);
    EXPECT_EQ(row.CpuFault, 3u);
    EXPECT_EQ(row.SwapFault, 4u);
    EXPECT_TRUE(row.limits_changed);
    EXPECT_TRUE(row.nproc_changed);
    EXPECT_EQ(row.Cpu, weighted ? 80u : 26u);
  }
}

TEST(Averages, ZeroWeightsGiveZeroAndZeroIterationsFail) {
  const std::vector<LoadStats> first = {sample(70, 0)};
  LoadStats row;
  // A total duration of 0 gives 0 instead of a division.
  WeightedAverage(row, first);
  EXPECT_EQ(row.Cpu, 0u);
  LoadStats plain;
  const toolbelt::Error error = Average(plain, first, int64_t{1} << 32);  // low 32 bits are 0
  if (!error) {
    ADD_FAILURE() << "no failure";
  } else {
    EXPECT_EQ(*error, "runtime error: integer divide by zero");
  }
}

TEST(KeepRow, OnlyRowsThatCarryInformation) {
  struct Case {
    std::string name;
    void (*set)(LoadStats&);
    bool want;
  };
  // Uid 0 is always kept; other rows need CPU, processes, a fault count or a change flag, while
  // memory, swap and limits alone are not enough.
  const Case cases[] = {
      {"nothing", [](LoadStats&) {}, false},
      {"memory, swap and limits alone",
       [](LoadStats& r) { r.Mem = r.Swap = r.CpuLimit = r.MemLimit = 9; }, false},
      {"uid 0", [](LoadStats& r) { r.Uid = 0; }, true},
      {"cpu", [](LoadStats& r) { r.Cpu = 1; }, true},
      {"processes", [](LoadStats& r) { r.Nproc = 1; }, true},
      {"memory faults", [](LoadStats& r) { r.MemFault = 1; }, true},
      {"changed limits", [](LoadStats& r) { r.limits_changed = true; }, true},
      {"changed process count", [](LoadStats& r) { r.nproc_changed = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadStats row;
    row.Uid = 1001;
    c.set(row);
    EXPECT_EQ(KeepRow(row), c.want);
  }
}

}  // namespace
}  // namespace zr::load
