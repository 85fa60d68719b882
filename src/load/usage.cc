/*
 * Turns two successive library records of one user into a sample, reduces a user's samples to one
 * row and decides whether that row is stored. CalculateZrUsage takes the CPU and fault-counter
 * deltas and the current usage and limits, then ValidateLoad caps each usage at its limit.
 * UsageSums::Add folds each sample in as it is taken. At aggregation, Average or WeightedAverage
 * turns the sums into the row, and KeepRow decides whether it is kept. No state is shared: each
 * function works only on its arguments.
 */
#include "load/usage.h"

#include <algorithm>

#include "nbx/validate.h"
#include "toolbelt/verbose_log.h"

namespace zr::load {
namespace {

// Keeps only the low 32 bits, so 4294967301 (2^32 + 5) becomes 5.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

// Faults, limits and flags fold the same way from a sample into the sums and
// from the sums into the row.
void foldCommon(store::LoadStats& to, const store::LoadStats& from) {
  to.limits_changed = to.limits_changed || from.limits_changed;
  to.nproc_changed = to.nproc_changed || from.nproc_changed;
  to.CpuFault += from.CpuFault;
  to.SwapFault += from.SwapFault;
  to.MemFault += from.MemFault;
  to.NprocFault += from.NprocFault;
  to.CpuLimit = std::max(to.CpuLimit, from.CpuLimit);
  to.SwapLimit = std::max(to.SwapLimit, from.SwapLimit);
  to.MemLimit = std::max(to.MemLimit, from.MemLimit);
  to.NprocLimit = std::max(to.NprocLimit, from.NprocLimit);
}

// Drops the fraction toward zero through int64, then keeps the low 32 bits: 2.9 gives 2.
uint32_t truncated(double v) { return static_cast<uint32_t>(static_cast<int64_t>(v)); }

void capAtLimit(const store::LoadStats& stat, uint32_t& usage, uint32_t limit, uint32_t faults,
                const char* usage_label, const char* limit_label, const char* faults_label) {
  // A limit of 0 means no cap. With faults, usage is set to the limit even when it is below it:
  // usage 30, limit 50 and one fault give 50.
  if (limit == 0 || (usage <= limit && faults == 0)) return;
  toolbelt::VerboseLog("Validation ZrId:", stat.Uid, usage_label, usage, limit_label, limit,
                       faults_label, faults);
  usage = limit;
}

template <class T>
void field(std::string& out, const char* name, T value) {
  // Puts a space between fields but none right after the opening brace; `out` must not be empty.
  if (out.back() != '{') out += ' ';
  out += name;
  out += ':';
  out += std::to_string(value);
}

}  // namespace

int64_t ToUnixMicros(WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

int64_t CheckDiff(int64_t cur, int64_t prev) { return cur > prev ? cur - prev : 0; }

toolbelt::Error CheckClock(uint64_t prev_now, uint64_t cur_now) {
  // Equal readings fail too: the clock must move strictly forward.
  if (prev_now < cur_now) return std::nullopt;
  return "Incorrect monotonic clock values: " + std::to_string(cur_now) +
         " <= " + std::to_string(prev_now);
}

bool LoadIsActive(uint32_t uid, const nbx::ZrUserStat* prev, const nbx::ZrUserStat& cur) {
  // Uid 0 and users with processes always get a sample; an idle user needs a previous record whose
  // checked values differ.
  if (uid == 0 || cur.ZrusUsage.ZrNproc != 0) return true;
  return prev != nullptr && nbx::StatChanged(*prev, cur);
}

LoadResult<store::LoadStats> CalculateZrUsage(int64_t time_us, const nbx::ZrUserStat* prev,
                                              const nbx::ZrUserStat& cur) {
  store::LoadStats rec;
  rec.Uid = cur.ZrUid;
  rec.Time = time_us;
  const nbx::LibZRUsage& cu = cur.ZrusUsage;
  const nbx::LibZrSettings& cl = cur.ZrusLimits;
  // Without a previous record, Cpu, the faults, duration and both changed flags stay 0; only
  // current usage and limits are filled.
  if (prev != nullptr) {
    const nbx::LibZRUsage& pu = prev->ZrusUsage;
    const nbx::LibZrSettings& pl = prev->ZrusLimits;
    if (toolbelt::Error clock = CheckClock(pu.ZrNow, cu.ZrNow)) return {{}, std::move(clock)};
    rec.limits_changed = pl.ZrCpu != cl.ZrCpu || pl.ZrNproc != cl.ZrNproc ||
                         pl.ZrSwap != cl.ZrSwap || pl.ZrMemoryPhy != cl.ZrMemoryPhy;
    rec.nproc_changed = pu.ZrNproc != cu.ZrNproc;
    rec.duration = cu.ZrNow - pu.ZrNow;
    // CPU time and the clock count the same unit, so delta / (duration / 100)
    // is percent of one processor.
    const auto divisor = static_cast<int64_t>(rec.duration / 100);
    const LoadResult<int64_t> cpu = CheckedDivide(CheckDiff(cu.ZrCpu, pu.ZrCpu), divisor);
    if (cpu.error) return {{}, cpu.error};
    rec.Cpu = low32(cpu.value);
    rec.CpuFault = low32(CheckDiff(cu.ZrCpuF, pu.ZrCpuF));
    rec.SwapFault = low32(CheckDiff(cu.ZrSwapF, pu.ZrSwapF));
    rec.MemFault = low32(CheckDiff(cu.ZrMemF, pu.ZrMemF));
    rec.NprocFault = low32(CheckDiff(cu.ZrNprocF, pu.ZrNprocF));
  }
  rec.CpuLimit = static_cast<uint32_t>(cl.ZrCpu);
  rec.Nproc = low32(cu.ZrNproc);
  rec.NprocLimit = static_cast<uint32_t>(cl.ZrNproc);
  // Shifting right by 10 divides by 1024: 2,097,152 becomes 2048.
  rec.Swap = low32(cu.ZrSwap >> 10);
  rec.SwapLimit = low32(cl.ZrSwap >> 10);
  rec.Mem = low32(cu.ZrMem >> 10);
  rec.MemLimit = low32(cl.ZrMemoryPhy >> 10);
  // The sample is capped before it is returned, so the sums only ever see capped values.
  ValidateLoad(rec);
  return {rec, std::nullopt};
}

void ValidateLoad(store::LoadStats& stat) {
  capAtLimit(stat, stat.Cpu, stat.CpuLimit, stat.CpuFault, "cpu:", "cpu limit:", "cpu faults:");
  capAtLimit(stat, stat.Swap, stat.SwapLimit, stat.SwapFault,
             "swap:", "swap limit:", "swap faults:");
  capAtLimit(stat, stat.Mem, stat.MemLimit, stat.MemFault, "mem:", "mem limit:", "mem faults:");
  capAtLimit(stat, stat.Nproc, stat.NprocLimit, stat.NprocFault,
             "nproc:", "nproc limit:", "nproc faults:");
}

void UsageSums::Add(const store::LoadStats& s) {
  ++count;
  foldCommon(plain, s);
  // Cpu and Nproc are summed in unsigned 32 bits, the same arithmetic Average divides.
  plain.Cpu += s.Cpu;
  plain.Nproc += s.Nproc;
  swap += s.Swap;
  mem += s.Mem;
  // A sample taken without a previous record has duration 0. It adds nothing to the weighted sums
  // but still counts.
  const auto weight = static_cast<double>(s.duration);
  weights += weight;
  for (size_t i = 0; i < kWeightedUsage.size(); ++i) weighted[i] += s.*kWeightedUsage[i] * weight;
}

UsageSums SumSamples(std::span<const store::LoadStats> samples) {
  UsageSums sums;
  for (const store::LoadStats& s : samples) sums.Add(s);
  return sums;
}

toolbelt::Error Average(store::LoadStats& row, const UsageSums& sums, int64_t iterations) {
  toolbelt::VerboseLog("iterations:", iterations);
  foldCommon(row, sums.plain);
  // The expected count, not the number of samples: skipped runs count as zero.
  const auto divisor = static_cast<uint32_t>(iterations);
  const LoadResult<uint32_t> cpu = CheckedDivide(sums.plain.Cpu, divisor);
  if (cpu.error) return cpu.error;
  row.Cpu = cpu.value;
  // This division cannot be by zero: the Cpu division above has already returned on a zero
  // divisor.
  row.Nproc = sums.plain.Nproc / divisor;
  // Swap and Mem divide by the full 64-bit count in double: a sum of 1000 over 3 gives 333.
  row.Swap = truncated(sums.swap / static_cast<double>(iterations));
  row.Mem = truncated(sums.mem / static_cast<double>(iterations));
  return std::nullopt;
}

toolbelt::Error Average(store::LoadStats& row, std::span<const store::LoadStats> samples,
                        int64_t iterations) {
  return Average(row, SumSamples(samples), iterations);
}

void WeightedAverage(store::LoadStats& row, const UsageSums& sums) {
  foldCommon(row, sums.plain);
  for (size_t i = 0; i < kWeightedUsage.size(); ++i) {
    // Cpu 10 over duration 30 and Cpu 40 over duration 10 give (300 + 400) / 40 = 17.5, stored as
    // 17.
    row.*kWeightedUsage[i] = sums.weights == 0 ? 0 : truncated(sums.weighted[i] / sums.weights);
  }
}

void WeightedAverage(store::LoadStats& row, std::span<const store::LoadStats> samples) {
  WeightedAverage(row, SumSamples(samples));
}

bool HasLoad(const store::LoadStats& row) {
  // Swap, Mem and the limits do not count: a row with only memory in use counts as no load.
  return row.Cpu != 0 || row.CpuFault != 0 || row.SwapFault != 0 || row.MemFault != 0 ||
         row.Nproc != 0 || row.NprocFault != 0;
}

bool KeepRow(const store::LoadStats& row) {
  // The uid 0 row is always kept, even when it is all zeros.
  return row.Uid == 0 || row.limits_changed || row.nproc_changed || HasLoad(row);
}

std::string DumpLoadStats(const store::LoadStats& s) {
  std::string out = "{";
  store::ForEachColumn(store::kLoadStatsTable, [&](const auto& column) {
    // A size above 1 means a column already follows the opening brace.
    if (out.size() > 1) out += ' ';
    out.append(column.field).append(":").append(std::to_string(s.*column.member));
  });
  // Duration and the two flags follow the table's columns, and the closing brace comes with the
  // last flag.
  field(out, "duration", s.duration);
  out += s.limits_changed ? " limits_changed:true" : " limits_changed:false";
  out += s.nproc_changed ? " nproc_changed:true}" : " nproc_changed:false}";
  return out;
}

}  // namespace zr::load
