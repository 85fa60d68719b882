/*
 * Tests the zero-fill step of load reports. It covers parsing the list output of the zrctl tool
 * into per-uid limits, running that tool, and building zero rows that carry those limits. It also
 * covers AddZeroData, which merges stored LoadStats rows with one zero row for each minute of a
 * window that has no stored row. The helpers turn local time strings into microsecond times and
 * build stored rows with a nonzero cpu, so every output row can be told stored or filled by Cpu
 * alone.
 */
#include "report/zero_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "report/format.h"
#include "support/temp_dir.h"

namespace zr::report {
namespace {

using store::LoadStats;

int64_t at(const std::string& local) {
  const auto parsed = TryParseTime(local);
  // A helper that returns a value cannot use ASSERT, so a bad time string is reported as a failure
  // and the test goes on with whatever value came back.
  EXPECT_FALSE(parsed.error) << *parsed.error;
  return parsed.value;
}

// CpuLimit 100 and MemLimit 777 differ from kLimits on purpose, so a test can see that a stored
// row keeps its own limits rather than taking the current ones.
LoadStats stored(uint32_t uid, const std::string& local, uint32_t cpu) {
  LoadStats row;
  row.Uid = uid;
  row.Time = at(local);
  row.Cpu = cpu;
  row.CpuLimit = 100;
  row.MemLimit = 777;
  return row;
}

// The fields follow the zrctl columns CPU, PMEM, SMEM, NPROC; both memory values are in bytes
// (1073741824 is 1 GiB).
const ZrLimitsMapType kLimits = {{1001, {200, 1073741824, 2147483648, 50}}};

TEST(ParseZrctlList, ReadsLimits) {
  struct Case {
    std::string name, output;
    ZrLimitsMapType want;
  };
  // The first line is skipped as a header whatever it holds. Fields are split on runs of spaces or
  // tabs, and blank lines are ignored.
  const Case cases[] = {
      {"header alone", "ID CPU PMEM SMEM NPROC\n", {}},
      {"header without a line feed", "whatever", {}},
      {"lines, blank runs, empty lines",
       "ID CPU PMEM SMEM NPROC\n1001 200 1073741824 2147483648 50\n\n  1002\t100  0 0 10  \n",
       {{1001, {200, 1073741824, 2147483648, 50}}, {1002, {100, 0, 0, 10}}}},
      {"a later line for the same user replaces the earlier one",
       "header\n1001 1 2 3 4\n1001 5 6 7 8\n",
       {{1001, {5, 6, 7, 8}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseZrctlList(c.output);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(ParseZrctlList, MalformedOutput) {
  const std::string failed = "Error: failed to parse output of /usr/sbin/zrctl ";
  struct Case {
    std::string name, output, error;
  };
  // A wrong field count gives "cannot parse". Number errors give strconv-style texts after the
  // "failed to parse" prefix: limits are read as signed 64-bit and refused when negative, and uids
  // are read as unsigned 32-bit.
  const Case cases[] = {
      {"empty", "", "Error: empty output of /usr/sbin/zrctl"},
      {"four fields", "h\n1001 1 2 3\n", "Error: cannot parse output of /usr/sbin/zrctl"},
      {"six fields", "h\n1001 1 2 3 4 5\n", "Error: cannot parse output of /usr/sbin/zrctl"},
      {"dash for a limit", "h\n1001 1 - 3 4\n",
       failed + R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"word for a limit", "h\n1001 unlimited 2 3 4\n",
       failed + R"(strconv.ParseInt: parsing "unlimited": invalid syntax)"},
      {"limit beyond 64 bits", "h\n1001 1 2 3 9223372036854775808\n",
       failed + R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"negative limit", "h\n1001 1 2 -3 4\n", failed + "Negative value of ZR limit"},
      {"uid that is no number", "h\nroot 1 2 3 4\n",
       failed + R"(strconv.ParseUint: parsing "root": invalid syntax)"},
      {"uid beyond 32 bits", "h\n4294967296 1 2 3 4\n",
       failed + R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // value_or gives a case that wrongly parses a readable mismatch instead of an empty optional.
    EXPECT_EQ(ParseZrctlList(c.output).error.value_or("<none>"), c.error);
  }
}

TEST(GetZrctlLimits, RunsTheToolWithList) {
  test::TempDir dir;
  // The script exits 9 unless its only argument is "list", so a passing test shows that this is
  // exactly what GetZrctlLimits passes.
  const std::string tool = dir.Write("zrctl",
                                     "#!/bin/sh\n[ \"$*\" = list ] || exit 9\necho 'ID CPU PMEM "
                                     "SMEM NPROC'\necho '7 1 2048 4096 3'\n",
                                     0755);
  EXPECT_EQ(GetZrctlLimits(tool), (ZrLimitsMapType{{7, {1, 2048, 4096, 3}}}));
}

TEST(GetZrctlLimits, FailuresEndTheProgram) {
  test::TempDir dir;
  const std::string failing = dir.Write("failing", "#!/bin/sh\necho partial\nexit 3\n", 0755);
  // A nonzero exit ends the program with status 1, and the message names the command, its exit
  // status and what the tool printed before failing.
  EXPECT_EXIT(GetZrctlLimits(failing), ::testing::ExitedWithCode(1),
              "Error running .*failing list : exit status 3 output: partial");
  const std::string silent = dir.Write("silent", "#!/bin/sh\n", 0755);
  // The message for empty output uses the fixed /usr/sbin/zrctl name, not the path that was
  // actually run.
  EXPECT_EXIT(GetZrctlLimits(silent), ::testing::ExitedWithCode(1),
              "Error: empty output of /usr/sbin/zrctl");
}

TEST(CreateZeroStat, CarriesCurrentLimitsInKibibytes) {
  const LoadStats row = CreateZeroStat(kLimits, 1001, 42);
  LoadStats want;
  want.Uid = 1001;
  want.Time = 42;
  want.CpuLimit = 200;
  // Memory limits go from bytes to kibibytes: 1073741824 / 1024 = 1048576 and 2147483648 / 1024 =
  // 2097152. CPU and nproc are copied unchanged.
  want.MemLimit = 1048576;
  want.SwapLimit = 2097152;
  want.NprocLimit = 50;
  EXPECT_EQ(row, want);

  // A uid missing from the limits map gets a row whose limits are all zero.
  LoadStats unlisted;
  unlisted.Uid = 1002;
  unlisted.Time = 42;
  EXPECT_EQ(CreateZeroStat(kLimits, 1002, 42), unlisted);
}

TEST(StatTimeCmp, OrdersByTime) {
  LoadStats a, b;
  a.Time = 1;
  b.Time = 2;
  EXPECT_EQ(StatTimeCmp(a, b), -1);
  EXPECT_EQ(StatTimeCmp(b, a), 1);
  // Only Time takes part in the comparison, so rows with different uids but equal times compare as
  // 0.
  b.Uid = 5;
  b.Time = 1;
  EXPECT_EQ(StatTimeCmp(a, b), 0);
}

std::vector<int64_t> times(const std::vector<LoadStats>& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.Time);
  return out;
}

TEST(CreateZeroData, ElevenRowsForTenMinutes) {
  const int64_t from = at("2024-01-15 09:50:17");
  const int64_t to = at("2024-01-15 10:00:17");
  // 09:50:17 to 10:00:17 is ten minutes. Rows are placed at from and then every 60,000,000
  // microseconds up to and including to, which gives 11 rows. Each is the zero stat for the uid
  // parsed from the filter "1001".
  const auto rows = CreateZeroData(from, to, "1001", kLimits);
  ASSERT_EQ(rows.size(), 11u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i], CreateZeroStat(kLimits, 1001, from + static_cast<int64_t>(i) * 60'000'000));
  }
  EXPECT_EQ(rows.back().Time, to);
}

TEST(CreateZeroData, FilterBeyond32BitsEndsTheProgram) {
  // The filter is parsed as an unsigned 32-bit uid; 5000000000 exceeds 4294967295, so the program
  // exits with status 1.
  EXPECT_EXIT(CreateZeroData(0, 60'000'000, "5000000000", kLimits), ::testing::ExitedWithCode(1),
              R"(strconv.ParseUint: parsing "5000000000": value out of range)");
}

TEST(AddZeroData, FillsEveryMinuteOfTheWindow) {
  struct Case {
    std::string name;
    std::vector<LoadStats> rows;
    std::string from, to;
    std::vector<std::string> want;  // times; stored rows keep cpu > 0
  };
  // Filled rows take the second of the nearest earlier stored row. In the first case the first
  // stored row is at :30, so the fills are 09:58:30 and 09:59:30 before it, then 10:01:30,
  // 10:02:30 and 10:04:30, seven rows in all. In the fourth case, after the row at 10:02:10 the
  // fills move to :10. A window shorter than a minute, or two rows in one minute, gets no fill.
  const Case cases[] = {
      {"seven rows",
       {stored(1001, "2024-01-15 10:03:30", 2), stored(1001, "2024-01-15 10:00:30", 1)},
       "2024-01-15 09:58:00",
       "2024-01-15 10:05:00",
       {"2024-01-15 09:58:30", "2024-01-15 09:59:30", "2024-01-15 10:00:30", "2024-01-15 10:01:30",
        "2024-01-15 10:02:30", "2024-01-15 10:03:30", "2024-01-15 10:04:30"}},
      {"stored row at from, gaps under a minute",
       {stored(1001, "2024-01-15 10:00:00", 1)},
       "2024-01-15 10:00:00",
       "2024-01-15 10:00:59",
       {"2024-01-15 10:00:00"}},
      {"two rows in one minute: both are kept",
       {stored(1001, "2024-01-15 10:00:55", 2), stored(1001, "2024-01-15 10:00:05", 1)},
       "2024-01-15 10:00:00",
       "2024-01-15 10:01:00",
       {"2024-01-15 10:00:05", "2024-01-15 10:00:55"}},
      {"a later row earlier in its minute than the first row's second",
       {stored(1001, "2024-01-15 10:00:30", 1), stored(1001, "2024-01-15 10:02:10", 2)},
       "2024-01-15 09:58:00",
       "2024-01-15 10:05:00",
       {"2024-01-15 09:58:30", "2024-01-15 09:59:30", "2024-01-15 10:00:30", "2024-01-15 10:01:30",
        "2024-01-15 10:02:10", "2024-01-15 10:03:10", "2024-01-15 10:04:10"}},
  };
  // c is a copy, not a const reference, because AddZeroData is handed c.rows and the check below
  // looks at that vector after the call.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = AddZeroData(c.rows, at(c.from), at(c.to), kLimits);
    std::vector<int64_t> want;
    for (const auto& t : c.want) want.push_back(at(t));
    EXPECT_EQ(times(got), want);
    // The first and third cases give their rows out of order, so this requires AddZeroData to
    // leave the vector it was given sorted by time.
    EXPECT_TRUE(std::is_sorted(c.rows.begin(), c.rows.end(),
                               [](const auto& a, const auto& b) { return a.Time < b.Time; }));
    for (const auto& row : got) {
      const bool is_stored =
          std::any_of(c.rows.begin(), c.rows.end(), [&](const LoadStats& s) { return s == row; });
      // Stored rows have cpu of at least 1 and filled rows have cpu 0. Any filled row must equal
      // the zero stat for its own time, with kLimits' limits.
      EXPECT_EQ(is_stored, row.Cpu > 0);
      if (!is_stored) {
        EXPECT_EQ(row, CreateZeroStat(kLimits, 1001, row.Time));
      }
    }
  }
}

// Whatever the seconds of the stored rows and of the window's ends: every
// stored row comes out exactly once, a zero row only stands in a minute without
// a stored row, no minute gets two zero rows, and no whole minute of the window
// between the first zero row and the last row is left out.
TEST(AddZeroData, EveryStoredRowOnceAndNoMinuteFilledTwice) {
  struct Case {
    std::string name;
    std::string from, to;
    std::vector<std::string> rows;
  };
  // These cases put row seconds near minute edges and let them drift between saves. Stepping 60
  // seconds from one row's second then lands in minutes other than those of the rows around it.
  const Case cases[] = {
      {"row seconds falling",
       "2024-01-15 09:58:00",
       "2024-01-15 10:05:00",
       {"2024-01-15 10:00:30", "2024-01-15 10:02:10"}},
      {"row seconds rising",
       "2024-01-15 09:58:00",
       "2024-01-15 10:05:00",
       {"2024-01-15 10:00:10", "2024-01-15 10:02:50"}},
      {"first row at :59, last at :00",
       "2024-01-15 09:55:30",
       "2024-01-15 10:10:30",
       {"2024-01-15 10:00:59", "2024-01-15 10:03:00", "2024-01-15 10:04:01",
        "2024-01-15 10:07:00"}},
      {"drifting daemon saves",
       "2024-01-15 09:59:45",
       "2024-01-15 10:09:45",
       {"2024-01-15 10:00:58", "2024-01-15 10:01:59", "2024-01-15 10:03:00", "2024-01-15 10:04:01",
        "2024-01-15 10:06:02"}},
      {"two rows in one minute mid-span",
       "2024-01-15 10:00:00",
       "2024-01-15 10:06:00",
       {"2024-01-15 10:01:40", "2024-01-15 10:03:05", "2024-01-15 10:03:50",
        "2024-01-15 10:05:20"}},
      {"rows at both ends of the window",
       "2024-01-15 10:00:20",
       "2024-01-15 10:04:10",
       {"2024-01-15 10:00:20", "2024-01-15 10:04:10"}},
      {"one row, window of one second",
       "2024-01-15 10:00:20",
       "2024-01-15 10:00:21",
       {"2024-01-15 10:00:20"}},
      {"rows in consecutive minutes only",
       "2024-01-15 10:00:00",
       "2024-01-15 10:03:59",
       {"2024-01-15 10:00:45", "2024-01-15 10:01:15", "2024-01-15 10:02:45",
        "2024-01-15 10:03:15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoadStats> rows;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      rows.push_back(stored(1001, c.rows[i], static_cast<uint32_t>(i + 1)));
    }
    // input keeps the rows as built, since the vector passed in may come back reordered; each
    // stored row is looked up in the output against this copy.
    const std::vector<LoadStats> input = rows;
    const int64_t from = at(c.from);
    const int64_t to = at(c.to);
    const auto got = AddZeroData(rows, from, to, kLimits);

    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const auto& a, const auto& b) { return a.Time < b.Time; }));
    for (const auto& row : input) {
      SCOPED_TRACE(FormatTime(row.Time));
      // Rows are compared whole, so each stored row must appear exactly once and unchanged.
      EXPECT_EQ(std::count(got.begin(), got.end(), row), 1);
    }
    std::map<int64_t, int> zero_rows, stored_rows;  // by minute
    for (const auto& row : got) {
      EXPECT_GE(row.Time, from);
      EXPECT_LE(row.Time, to);
      // Integer division by 60,000,000 groups times by whole minute; for example, 10:03:05 and
      // 10:03:50 share a minute.
      const int64_t minute = row.Time / 60'000'000;
      if (row.Cpu > 0) {
        ++stored_rows[minute];
      } else {
        EXPECT_EQ(row, CreateZeroStat(kLimits, 1001, row.Time));
        ++zero_rows[minute];
      }
    }
    // The output must be exactly the input rows plus the counted zero rows, so nothing else is
    // added.
    EXPECT_EQ(got.size() - input.size(),
              static_cast<size_t>(
                  std::accumulate(zero_rows.begin(), zero_rows.end(), 0,
                                  [](int sum, const auto& entry) { return sum + entry.second; })));
    for (const auto& [minute, count] : zero_rows) {
      SCOPED_TRACE(FormatTime(minute * 60'000'000));
      EXPECT_EQ(count, 1) << "minute filled twice";
      // A zero row may only sit in a minute that has no stored row, and only one zero row may sit
      // in any minute.
      EXPECT_EQ(stored_rows.count(minute), 0u) << "zero row beside a stored row";
    }
    // From the first printed minute to the last, no minute is skipped.
    const int64_t first = got.front().Time / 60'000'000;
    const int64_t last = got.back().Time / 60'000'000;
    for (int64_t minute = first; minute <= last; ++minute) {
      SCOPED_TRACE(FormatTime(minute * 60'000'000));
      EXPECT_TRUE(zero_rows.count(minute) || stored_rows.count(minute)) << "minute missing";
    }
  }
}

TEST(AddZeroData, SevenRowExampleKeepsStoredValuesAndLimits) {
  std::vector<LoadStats> rows = {stored(1001, "2024-01-15 10:00:30", 1),
                                 stored(1001, "2024-01-15 10:03:30", 2)};
  // This is the first AddZeroData case again. The stored rows land at indexes 2 and 5 and keep
  // their MemLimit of 777, while the zero row at index 0 gets 1048576 KiB from kLimits.
  const auto got = AddZeroData(rows, at("2024-01-15 09:58:00"), at("2024-01-15 10:05:00"), kLimits);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], rows[0]);
  EXPECT_EQ(got[5], rows[1]);
  EXPECT_EQ(got[2].MemLimit, 777u);
  EXPECT_EQ(got[0].MemLimit, 1048576u);
}

TEST(GetStatByTime, FirstRowOfTheMinuteOrZero) {
  const std::vector<LoadStats> rows = {stored(1001, "2024-01-15 10:00:05", 1),
                                       stored(1001, "2024-01-15 10:00:55", 2),
                                       stored(1001, "2024-01-15 10:02:00", 3)};
  // The lookup is by the minute that holds the given time. 10:00:40 finds 10:00:05, the first of
  // the two rows in that minute, and 10:02:59 finds 10:02:00. Minute 10:01 has no row, so a zero
  // row at the asked time comes back.
  EXPECT_EQ(GetStatByTime(rows, at("2024-01-15 10:00:40"), 1001, kLimits), rows[0]);
  EXPECT_EQ(GetStatByTime(rows, at("2024-01-15 10:02:59"), 1001, kLimits), rows[2]);
  EXPECT_EQ(GetStatByTime(rows, at("2024-01-15 10:01:00"), 1001, kLimits),
            CreateZeroStat(kLimits, 1001, at("2024-01-15 10:01:00")));
}

}  // namespace
}  // namespace zr::report
