/*
 * Builds minute-by-minute load rows for one user and fills minutes that have no stored row with
 * zero rows carrying the user's current limits. The limits come from the ZR control tool's list
 * output, parsed into a map keyed by uid, and CreateZeroStat looks each uid up in that map.
 * CreateZeroData makes a window of zero rows only. AddZeroData merges stored rows with zero rows
 * before, between and after them. GetStatByTime answers a single minute from a span already sorted
 * by Time.
 */
#include "report/zero_fill.h"

#include <algorithm>

#include "report/format.h"
#include "toolbelt/fatal.h"
#include "toolbelt/subprocess.h"
#include "toolbelt/verbose_log.h"

namespace zr::report {

namespace {

// Appears only in error messages; GetZrctlLimits runs whatever path it is given.
constexpr std::string_view kZrctl = "/usr/sbin/zrctl";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// Runs of blanks separate fields, so leading, trailing or repeated blanks make no empty field: "
// 5\t 7 " gives {"5", "7"}.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Integer division truncates toward zero, so -1 and +1 both fall in minute 0.
int64_t minuteOf(int64_t micros) { return micros / kMicrosPerMinute; }

// Stable, so rows with equal Time keep their input order.
void sortByTime(std::vector<store::LoadStats>& rows) {
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const store::LoadStats& a, const store::LoadStats& b) { return StatTimeCmp(a, b) < 0; });
}

}  // namespace

Parsed<int64_t> ParseInt64(std::string_view text) { return ParseDecimal(text); }

Parsed<ZrLimitsMapType> ParseZrctlList(std::string_view output) {
  // The message of the failed number parse is appended after this prefix.
  const std::string failed = "Error: failed to parse output of " + std::string(kZrctl) + " ";
  if (output.empty()) return {{}, "Error: empty output of " + std::string(kZrctl)};
  ZrLimitsMapType limits;
  bool header = true;
  while (!output.empty()) {
    const size_t newline = output.find('\n');
    const std::string_view line = output.substr(0, newline);
    // Without a newline the rest is the last line and the output is used up; a trailing newline
    // leaves nothing, so no extra line is read.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    // The first line is skipped whatever it holds; a header-only output gives an empty map and no
    // error.
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    const auto parts = fields(line);
    if (parts.size() != 5) return {{}, "Error: cannot parse output of " + std::string(kZrctl)};
    // Bounded by UINT32_MAX, so the cast when storing keeps the value.
    const auto uid = ParseUnsignedDecimal(parts[0], UINT32_MAX);
    if (uid.error) return {{}, failed + *uid.error};
    int64_t values[4];
    for (size_t i = 0; i < 4; ++i) {
      const auto value = ParseInt64(parts[i + 1]);
      if (value.error) return {{}, failed + *value.error};
      if (value.value < 0) return {{}, failed + "Negative value of ZR limit"};
      values[i] = value.value;
    }
    // Fields go to Cpu, Pmem, Smem, Nproc in that order; assignment lets a later line for the same
    // uid replace an earlier one.
    limits[static_cast<uint32_t>(uid.value)] = {values[0], values[1], values[2], values[3]};
  }
  return {std::move(limits), std::nullopt};
}

ZrLimitsMapType GetZrctlLimits(const std::string& zrctl_path) {
  const std::string output =
      toolbelt::CheckSubprocess(zrctl_path, {"list"}, {}, std::chrono::seconds(60));
  auto parsed = ParseZrctlList(output);
  toolbelt::CheckFatalError(parsed.error);
  return std::move(parsed.value);
}

store::LoadStats CreateZeroStat(const ZrLimitsMapType& limits, uint32_t uid, int64_t time) {
  store::LoadStats row;
  row.Uid = uid;
  row.Time = time;
  // An unlisted uid keeps the zero limits of a default-built row.
  if (const auto it = limits.find(uid); it != limits.end()) {
    // Only the low 32 bits of each limit fit the row's fields.
    row.CpuLimit = static_cast<uint32_t>(it->second.Cpu);
    // Bytes become KiB before truncation: 2147483648 bytes of swap is stored as 2097152.
    row.SwapLimit = static_cast<uint32_t>(it->second.Smem / 1024);
    row.MemLimit = static_cast<uint32_t>(it->second.Pmem / 1024);
    row.NprocLimit = static_cast<uint32_t>(it->second.Nproc);
  }
  return row;
}

int StatTimeCmp(const store::LoadStats& a, const store::LoadStats& b) {
  if (a.Time < b.Time) return -1;
  if (a.Time > b.Time) return 1;
  return 0;
}

store::LoadStats GetStatByTime(std::span<const store::LoadStats> sorted, int64_t t, uint32_t uid,
                               const ZrLimitsMapType& limits) {
  // The minute grows with Time, so the rows are sorted by minute as well.
  const int64_t minute = minuteOf(t);
  // Finds the first row whose minute is not before t's. With rows at 10:01:50 and 10:02:10 and t
  // at 10:02:40, this is the 10:02:10 row.
  const auto it = std::partition_point(
      sorted.begin(), sorted.end(), [&](const auto& row) { return minuteOf(row.Time) < minute; });
  // A row from a later minute does not match; t then gets a zero row stamped with t itself.
  if (it != sorted.end() && minuteOf(it->Time) == minute) return *it;
  return CreateZeroStat(limits, uid, t);
}

std::vector<store::LoadStats> CreateZeroData(int64_t from, int64_t to, std::string_view user_filter,
                                             const ZrLimitsMapType& limits) {
  // Every row of the window carries this one uid.
  const auto uid = ParseUnsignedDecimal(user_filter, UINT32_MAX);
  toolbelt::CheckFatalError(uid.error);
  toolbelt::VerboseLog("from =", FormatTime(from));
  toolbelt::VerboseLog("to = ", FormatTime(to));
  std::vector<store::LoadStats> rows;
  // When to is before from, nothing is reserved and the loop below adds no row. From 10:00:00 to
  // 10:02:30 gives 150 s / 60 s + 1 = 3 rows: 10:00, 10:01 and 10:02.
  if (to >= from) rows.reserve(static_cast<size_t>((to - from) / kMicrosPerMinute + 1));
  for (int64_t t = from; t <= to; t += kMicrosPerMinute) {
    rows.push_back(CreateZeroStat(limits, static_cast<uint32_t>(uid.value), t));
  }
  return rows;
}

std::vector<store::LoadStats> AddZeroData(std::vector<store::LoadStats>& rows, int64_t from,
                                          int64_t to, const ZrLimitsMapType& limits) {
  sortByTime(rows);
  // front() and back() need at least one row. The zero rows take their uid from the first row.
  const int64_t begin = rows.front().Time;
  const int64_t end = rows.back().Time;
  const uint32_t uid = rows.front().Uid;
  toolbelt::VerboseLog("from =", FormatTime(from));
  toolbelt::VerboseLog("begin =", FormatTime(begin));
  toolbelt::VerboseLog("end = ", FormatTime(end));
  toolbelt::VerboseLog("to = ", FormatTime(to));

  std::vector<store::LoadStats> result;
  // Walks backward from one minute before begin and stops before passing from. With begin 10:05:20
  // and from 10:03:00 this gives 10:04:20 and 10:03:20, which the reverse then puts in ascending
  // order.
  for (int64_t t = begin - kMicrosPerMinute; t >= from; t -= kMicrosPerMinute) {
    result.push_back(CreateZeroStat(limits, uid, t));
  }
  std::reverse(result.begin(), result.end());
  // The grid keeps begin's seconds, so a grid point can lie after a stored row
  // of its minute (10:02:30 after 10:02:10): the walk goes by minutes, up to
  // end's minute, not by grid points up to end. Every stored row is kept, also
  // a second one in the same minute (a restarted daemon can store two).
  auto stored = rows.begin();
  for (int64_t t = begin; minuteOf(t) <= minuteOf(end); t += kMicrosPerMinute) {
    const int64_t minute = minuteOf(t);
    // The cursor only moves forward, and t visits every minute from begin's through end's, so each
    // sorted stored row is reached.
    if (stored == rows.end() || minuteOf(stored->Time) != minute) {
      result.push_back(CreateZeroStat(limits, uid, t));
      continue;
    }
    while (stored != rows.end() && minuteOf(stored->Time) == minute) result.push_back(*stored++);
  }
  // The trailing grid keeps end's seconds: end 10:07:45 and to 10:09:50 give 10:08:45 and
  // 10:09:45.
  for (int64_t t = end + kMicrosPerMinute; t <= to; t += kMicrosPerMinute) {
    result.push_back(CreateZeroStat(limits, uid, t));
  }
  // Restores ascending Time across the three parts; equal Times keep the order in which they were
  // added.
  sortByTime(result);
  return result;
}

}  // namespace zr::report
