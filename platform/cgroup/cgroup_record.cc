/*
 * Turns the text of control-group files into the fields of a zr_user_stat. A rule table maps each
 * slot and interface version to the files it reads, in a fixed order, and to one apply function
 * that parses them. SlotFiles gives the caller those names and ApplySlot takes their texts in the
 * same order, so both must be called with the same slot and version. Parsers accept only exact
 * formats and return nullopt on any stray word; an unset FileText stands for a missing file and
 * leaves its fields 0. Limits use 0 for none, and values saturate instead of overflowing.
 */
#include "cgroup_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace zr::platform::cgroup {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// v1 reports "no limit" as PAGE_COUNTER_MAX pages in bytes: 2^63 - 1 rounded
// down to the page size. Anything within 1 MiB of 2^63 is that value.
constexpr uint64_t kUnlimitedFloor = static_cast<uint64_t>(kInt64Max) - (uint64_t{1} << 20);

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parseU64(std::string_view s) {
  // The text must start with a digit and be consumed entirely, so "12 " or "12abc" fail, and a
  // value above 2^64-1 fails as out of range.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unlike parseU64, this accepts a sign, since cpu.cfs_quota_us may be negative; CpuPercent maps
// any negative quota to 0, meaning no limit.
std::optional<int64_t> parseI64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t saturate(uint64_t v) {
  return v > static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(v);
}
int32_t saturate32(int64_t v) { return v > kInt32Max ? kInt32Max : static_cast<int32_t>(v); }
// `b` is clamped to INT64_MAX first, then the sum is clamped; for example, a = INT64_MAX - 5 and b
// = 10 give INT64_MAX.
int64_t addSaturated(int64_t a, uint64_t b) {
  const int64_t s = saturate(b);
  return a > kInt64Max - s ? kInt64Max : a + s;
}

// The lower of two limits where 0 means none.
int64_t lowerLimit(int64_t a, int64_t b) {
  // For example, lowerLimit(0, 500) is 500 and lowerLimit(300, 500) is 300.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// Calls `line` for every non-empty line with its blank-separated words.
template <typename F>
bool eachLine(std::string_view text, F&& line) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view rest = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::array<std::string_view, 8> words;
    size_t n = 0;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      // At most eight words per line are allowed; a ninth word fails the whole parse rather than
      // being cut off.
      if (n == words.size()) return false;
      words[n++] = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    // Blank lines are skipped, so callbacks always receive at least w[0].
    if (n == 0) continue;
    if (!line(std::span<const std::string_view>(words.data(), n))) return false;
  }
  return true;
}

bool isDevice(std::string_view word) {
  // "8:16" is a device; "8:", ":16" and "8" are not.
  const size_t colon = word.find(':');
  return colon != std::string_view::npos && parseU64(word.substr(0, colon)) &&
         parseU64(word.substr(colon + 1));
}

// Each setter below leaves the record's fields at 0 when a file is missing.
bool setCount(const FileText& text, int64_t& field) {
  if (!text) return true;
  const auto v = ParseCount(*text);
  if (!v) return false;
  field = saturate(*v);
  return true;
}

bool setCounter(const FileText& text, uint64_t& field) {
  if (!text) return true;
  const auto v = ParseCount(*text);
  if (!v) return false;
  field = *v;
  return true;
}

bool setKeyed(const FileText& text, std::string_view key, uint64_t& field) {
  if (!text) return true;
  const auto v = ParseKeyed(*text, key);
  if (!v) return false;
  field = *v;
  return true;
}

bool setLimit(const FileText& text, int64_t& field) {
  if (!text) return true;
  const auto v = ParseLimit(*text);
  if (!v) return false;
  field = *v;
  return true;
}

bool cpuV2(std::span<const FileText> t, zr_user_stat& r) {
  // cpu.max: "max 100000" or "50000 100000".
  if (t[0]) {
    // cpu.max must be exactly one line of two words. The period must parse even when the quota is
    // "max", and a "max" quota leaves zr_cpu at 0.
    std::string_view quota;
    std::string_view period;
    int words = 0;
    const bool ok = eachLine(*t[0], [&](std::span<const std::string_view> w) {
      if (w.size() != 2 || ++words > 1) return false;
      quota = w[0];
      period = w[1];
      return true;
    });
    const auto p = parseU64(period);
    if (!ok || words != 1 || !p) return false;
    if (quota != "max") {
      const auto q = parseU64(quota);
      if (!q) return false;
      r.zrus_limits.zr_cpu = CpuPercent(saturate(*q), saturate(*p));
    }
  }
  if (!t[1]) return true;
  uint64_t usage = 0;
  // setKeyed yields 0 for an absent key, so a cpu.stat without nr_throttled still succeeds.
  if (!setKeyed(t[1], "usage_usec", usage) ||
      !setKeyed(t[1], "nr_throttled", r.zrus_usage.zru_cpuf)) {
    return false;
  }
  r.zrus_usage.zru_cpu = saturate(usage);
  return true;
}

bool cpuAcctV2(std::span<const FileText> t, zr_user_stat& r) {
  uint64_t usage = 0;
  if (!setKeyed(t[0], "usage_usec", usage)) return false;
  r.zrus_usage.zru_cpu = saturate(usage);
  return true;
}

bool cpuV1(std::span<const FileText> t, zr_user_stat& r) {
  // The limit is set only when both the quota and period files exist; nr_throttled from cpu.stat
  // is read either way.
  if (t[0] && t[1]) {
    const auto quota = parseI64(trimEnd(*t[0]));
    const auto period = ParseCount(*t[1]);
    if (!quota || !period) return false;
    r.zrus_limits.zr_cpu = CpuPercent(*quota, saturate(*period));
  }
  return setKeyed(t[2], "nr_throttled", r.zrus_usage.zru_cpuf);
}

bool cpuAcctV1(std::span<const FileText> t, zr_user_stat& r) {
  if (!t[0]) return true;
  const auto ns = ParseCount(*t[0]);
  if (!ns) return false;
  // Dividing by 1000 gives microseconds, matching usage_usec; for example, 2500000 ns becomes
  // 2500.
  r.zrus_usage.zru_cpu = saturate(*ns / 1000);  // nanoseconds
  return true;
}

bool memoryV2(std::span<const FileText> t, zr_user_stat& r) {
  // The setters run in order and stop at the first malformed file; fields set before it keep their
  // values, but the reader then drops the record.
  return setLimit(t[0], r.zrus_limits.zr_memory_phy) && setLimit(t[1], r.zrus_limits.zr_swap) &&
         setCount(t[2], r.zrus_usage.zru_mem) && setCount(t[3], r.zrus_usage.zru_swap) &&
         setKeyed(t[4], "max", r.zrus_usage.zru_memf) &&
         setKeyed(t[5], "max", r.zrus_usage.zru_swapf);
}

// v1 has no swap figures of its own: memsw counts memory plus swap.
bool memoryV1(std::span<const FileText> t, zr_user_stat& r) {
  int64_t memsw_limit = 0;
  int64_t memsw_usage = 0;
  if (!setLimit(t[0], r.zrus_limits.zr_memory_phy) || !setLimit(t[1], memsw_limit) ||
      !setCount(t[2], r.zrus_usage.zru_mem) || !setCount(t[3], memsw_usage) ||
      !setCounter(t[4], r.zrus_usage.zru_memf) || !setCounter(t[5], r.zrus_usage.zru_swapf)) {
    return false;
  }
  // The swap limit is memsw minus memory: memsw 3 GiB and memory 2 GiB give 1 GiB. It is clamped
  // at 0, and it stays 0 when memsw has no limit.
  if (memsw_limit != 0) {
    r.zrus_limits.zr_swap = std::max<int64_t>(0, memsw_limit - r.zrus_limits.zr_memory_phy);
  }
  // Swap usage is derived the same way, but only when the memsw usage file was present.
  if (t[3]) r.zrus_usage.zru_swap = std::max<int64_t>(0, memsw_usage - r.zrus_usage.zru_mem);
  return true;
}

bool pids(std::span<const FileText> t, zr_user_stat& r) {
  int64_t limit = 0;
  if (!setLimit(t[0], limit) || !setCount(t[1], r.zrus_usage.zru_nproc) ||
      !setKeyed(t[2], "max", r.zrus_usage.zru_nprocf)) {
    return false;
  }
  // A "max" pids limit arrives as 0 from ParseLimit; larger counts saturate at INT32_MAX.
  r.zrus_limits.zr_nproc = saturate32(limit);
  return true;
}

bool ioV2(std::span<const FileText> t, zr_user_stat& r) {
  if (t[0]) {
    const auto limits = ParseIoMax(*t[0]);
    if (!limits) return false;
    r.zrus_limits.zr_io = limits->bps;
    r.zrus_limits.zr_iops = saturate32(limits->iops);
  }
  if (t[1]) {
    const auto totals = ParseIoStat(*t[1]);
    if (!totals) return false;
    r.zrus_usage.zru_io = totals->bytes;
    r.zrus_usage.zru_iops = totals->ios;
  }
  return true;
}

bool ioV1(std::span<const FileText> t, zr_user_stat& r) {
  int64_t limit[4] = {};
  // The four throttle files are read bps, write bps, read iops and write iops; each pair is
  // combined into its lower nonzero limit.
  for (size_t i = 0; i < 4; ++i) {
    if (!t[i]) continue;
    const auto v = ParseBlkioLimit(*t[i]);
    if (!v) return false;
    limit[i] = *v;
  }
  r.zrus_limits.zr_io = lowerLimit(limit[0], limit[1]);
  r.zrus_limits.zr_iops = saturate32(lowerLimit(limit[2], limit[3]));
  // The last two files give the byte total and the operation total, in that order.
  int64_t* usage[2] = {&r.zrus_usage.zru_io, &r.zrus_usage.zru_iops};
  for (size_t i = 0; i < 2; ++i) {
    if (!t[4 + i]) continue;
    const auto v = ParseBlkioReadWrite(*t[4 + i]);
    if (!v) return false;
    *usage[i] = *v;
  }
  return true;
}

struct Rule {
  Slot slot;
  Version version;
  std::array<const char*, kMaxSlotFiles> files;
  size_t count;
  bool (*apply)(std::span<const FileText>, zr_user_stat&);
};

// Every file read per slot and version. The slice's own counters include its
// descendants' (systemd puts a user's processes into session scopes below it),
// so v1 blkio is read from the *_recursive files.
constexpr Rule kRules[] = {
    {kCpu, Version::kV2, {"cpu.max", "cpu.stat"}, 2, cpuV2},
    {kCpuAcct, Version::kV2, {"cpu.stat"}, 1, cpuAcctV2},
    {kMemory,
     Version::kV2,
     {"memory.max", "memory.swap.max", "memory.current", "memory.swap.current", "memory.events",
      "memory.swap.events"},
     6,
     memoryV2},
    {kPids, Version::kV2, {"pids.max", "pids.current", "pids.events"}, 3, pids},
    {kIo, Version::kV2, {"io.max", "io.stat"}, 2, ioV2},
    {kCpu, Version::kV1, {"cpu.cfs_quota_us", "cpu.cfs_period_us", "cpu.stat"}, 3, cpuV1},
    {kCpuAcct, Version::kV1, {"cpuacct.usage"}, 1, cpuAcctV1},
    {kMemory,
     Version::kV1,
     {"memory.limit_in_bytes", "memory.memsw.limit_in_bytes", "memory.usage_in_bytes",
      "memory.memsw.usage_in_bytes", "memory.failcnt", "memory.memsw.failcnt"},
     6,
     memoryV1},
    {kPids, Version::kV1, {"pids.max", "pids.current", "pids.events"}, 3, pids},
    {kIo,
     Version::kV1,
     {"blkio.throttle.read_bps_device", "blkio.throttle.write_bps_device",
      "blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device",
      "blkio.throttle.io_service_bytes_recursive", "blkio.throttle.io_serviced_recursive"},
     6,
     ioV1},
};

// This is a linear search over the ten rules. A kNone version matches none, so SlotFiles returns
// no files and ApplySlot succeeds without touching the record.
const Rule* findRule(Slot slot, Version version) {
  for (const Rule& rule : kRules) {
    if (rule.slot == slot && rule.version == version) return &rule;
  }
  return nullptr;
}

}  // namespace

std::span<const char* const> SlotFiles(Slot slot, Version version) {
  const Rule* rule = findRule(slot, version);
  if (rule == nullptr) return {};
  return {rule->files.data(), rule->count};
}

bool ApplySlot(Slot slot, Version version, std::span<const FileText> texts, zr_user_stat& record) {
  const Rule* rule = findRule(slot, version);
  if (rule == nullptr) return true;
  // A span of the wrong size is refused, since apply functions index their texts by position.
  if (texts.size() != rule->count) return false;
  return rule->apply(texts, record);
}

std::optional<uint32_t> ParseSliceName(std::string_view name) {
  constexpr std::string_view kPrefix = "user-";
  constexpr std::string_view kSuffix = ".slice";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Leading zeros are refused so each uid has exactly one slice name; for example, user-01.slice
  // is skipped.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  const auto v = parseU64(digits);
  // Root's slice (user-0.slice, made for root's logins) is no limited user;
  // (uid_t)-1 is no user at all.
  if (!v || *v == 0 || *v >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> ParseCount(std::string_view text) { return parseU64(trimEnd(text)); }

std::optional<int64_t> ParseLimit(std::string_view text) {
  text = trimEnd(text);
  // Both "max" and the near-2^63 value give 0, the shared value for no limit.
  if (text == "max") return 0;
  const auto v = parseU64(text);
  if (!v) return std::nullopt;
  return *v > kUnlimitedFloor ? 0 : static_cast<int64_t>(*v);
}

std::optional<uint64_t> ParseKeyed(std::string_view text, std::string_view key) {
  std::optional<uint64_t> found;
  const bool ok = eachLine(text, [&](std::span<const std::string_view> w) {
    // Lines with other keys pass whatever their shape. The first line with the key must hold
    // exactly one number, and later duplicates are ignored. A missing key yields 0, not failure.
    if (w[0] != key || found) return true;
    if (w.size() != 2) return false;
    found = parseU64(w[1]);
    return found.has_value();
  });
  if (!ok) return std::nullopt;
  return found.value_or(0);
}

int32_t CpuPercent(int64_t quota, int64_t period) {
  // Quota 50000 with period 100000 gives 50. Any quota under one percent, zero included, gives 1,
  // so a set limit never reads as 0.
  if (quota < 0 || period <= 0) return 0;
  // quota * 100 overflows only for quotas no kernel accepts; divide first then,
  // and saturate a quotient that would overflow in turn.
  if (quota <= kInt64Max / 100) {
    const int64_t percent = quota * 100 / period;
    return percent < 1 ? 1 : saturate32(percent);
  }
  const int64_t whole = quota / period;
  return saturate32(whole > kInt64Max / 100 ? kInt64Max : whole * 100);
}

std::optional<IoLimits> ParseIoMax(std::string_view text) {
  IoLimits out;
  const bool ok = eachLine(text, [&](std::span<const std::string_view> w) {
    // Each line names a major:minor device followed by key=value words. "max" values are skipped,
    // unknown keys are ignored, and the lowest read or write bound over all devices wins.
    if (!isDevice(w[0])) return false;
    for (size_t i = 1; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = w[i].substr(0, eq);
      const std::string_view value = w[i].substr(eq + 1);
      if (value == "max") continue;
      const auto v = parseU64(value);
      if (!v) return false;
      if (key == "rbps" || key == "wbps") out.bps = lowerLimit(out.bps, saturate(*v));
      if (key == "riops" || key == "wiops") out.iops = lowerLimit(out.iops, saturate(*v));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<IoTotals> ParseIoStat(std::string_view text) {
  IoTotals out;
  const bool ok = eachLine(text, [&](std::span<const std::string_view> w) {
    // Read and write bytes and operations of every device are summed; every other key must still
    // have a numeric value, or the parse fails.
    if (!isDevice(w[0])) return false;
    for (size_t i = 1; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = w[i].substr(0, eq);
      const auto v = parseU64(w[i].substr(eq + 1));
      if (!v) return false;
      if (key == "rbytes" || key == "wbytes") out.bytes = addSaturated(out.bytes, *v);
      if (key == "rios" || key == "wios") out.ios = addSaturated(out.ios, *v);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<int64_t> ParseBlkioLimit(std::string_view text) {
  int64_t out = 0;
  const bool ok = eachLine(text, [&](std::span<const std::string_view> w) {
    // Each line is "major:minor value", and an empty file gives 0. A device value of 0 counts as
    // no limit in lowerLimit.
    if (w.size() != 2 || !isDevice(w[0])) return false;
    const auto v = parseU64(w[1]);
    if (!v) return false;
    out = lowerLimit(out, saturate(*v));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<int64_t> ParseBlkioReadWrite(std::string_view text) {
  int64_t out = 0;
  const bool ok = eachLine(text, [&](std::span<const std::string_view> w) {
    // The "Total" line must be numeric but is not added. Per-device rows with other operation
    // words are checked but not summed, so only Read plus Write is counted.
    if (w.size() == 2 && w[0] == "Total") return parseU64(w[1]).has_value();
    if (w.size() != 3 || !isDevice(w[0])) return false;
    const auto v = parseU64(w[2]);
    if (!v) return false;
    if (w[1] == "Read" || w[1] == "Write") out = addSaturated(out, *v);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace zr::platform::cgroup
