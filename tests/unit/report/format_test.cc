/*
 * Tests the report's value formatters, whose output depends on whether Output carries a
 * TableWriter. In a table, memory gets a unit and CPU gets a percent sign, while plain output
 * keeps raw numbers. Also checks local-time formatting, uid-to-name lookup, and PrintCsv. Without
 * a table PrintCsv writes each row at once; with a table it holds rows until Flush and pads each
 * column to its widest cell.
 */
#include "report/format.h"

#include <gtest/gtest.h>

#include "unit/report/capture.h"

namespace zr::report {
namespace {

TEST(FormatMem, TableScalesByPowersOf1024) {
  testing::Capture file;
  TableWriter table(file.file());
  const Output as_table{file.file(), &table};
  const Output plain{file.file(), nullptr};
  struct Case {
    uint32_t kib;
    std::string table;
  };
  // Input is in KiB, and the unit steps up once the value reaches 16384 of the current unit.
  // Division rounds down, so 20000 KiB is 19.53 MiB, shown as "19Mb", and 4294967295 KiB is
  // "4095Gb".
  const Case cases[] = {
      {0, "0Kb"},
      {16383, "16383Kb"},
      {16384, "16Mb"},
      {20000, "19Mb"},
      {16777215, "16383Mb"},
      {16777216, "16Gb"},
      {4294967295, "4095Gb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kib);
    EXPECT_EQ(FormatMem(as_table, c.kib), c.table);
    EXPECT_EQ(FormatMem(plain, c.kib), std::to_string(c.kib));
  }
}

TEST(FormatCpu, PercentOnlyInTable) {
  testing::Capture file;
  TableWriter table(file.file());
  EXPECT_EQ(FormatCpu(Output{file.file(), &table}, 45), "45%");
  EXPECT_EQ(FormatCpu(Output{file.file(), nullptr}, 45), "45");
}

TEST(FormatTime, LocalZoneSecondsDropped) {
  struct Case {
    int64_t micros;
    std::string want;
  };
  // Sub-second microseconds are dropped. Epoch 0 shows as 01:00 because the local zone is one hour
  // ahead of UTC in winter.
  const Case cases[] = {
      {1705309200'000000, "2024-01-15 10:00:00"}, {1705309200'999999, "2024-01-15 10:00:00"},
      {1719830096'000000, "2024-07-01 12:34:56"},  // CEST
      {1711846799'000000, "2024-03-31 01:59:59"},  // last second before the clock change
      {1711846800'000000, "2024-03-31 03:00:00"}, {0, "1970-01-01 01:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.micros), c.want);
  }
}

TEST(GetUsername, NameOnlyWhenAskedAndKnown) {
  // Without the name flag the uid stays a number, and a uid with no known user also falls back to
  // its number.
  EXPECT_EQ(GetUsername(0, false), "0");
  EXPECT_EQ(GetUsername(0, true), "root");
  EXPECT_EQ(GetUsername(3999999999u, true), "3999999999");
}

TEST(PrintCsv, ValuesAndSeparators) {
  testing::Capture file;
  const std::string text = "abc";
  PrintCsv(Output{file.file(), nullptr},
           {text, std::string_view("x y"), "lit", uint32_t{4294967295u},
            uint64_t{18446744073709551615u}, int64_t{-42}, 7, true, false});
  EXPECT_EQ(file.Text(), "abc,x y,lit,4294967295,18446744073709551615,-42,7,true,false\n");

  testing::Capture tabbed;
  TableWriter table(tabbed.file());
  PrintCsv(Output{tabbed.file(), &table}, {"a", uint32_t{1}});
  PrintCsv(Output{tabbed.file(), &table}, {"bbb", uint32_t{22}});
  // With a table nothing reaches the file before Flush, and the columns are then padded to "bbb"
  // and "22".
  EXPECT_EQ(tabbed.Text(), "");
  table.Flush();
  EXPECT_EQ(tabbed.Text(), "a  |1\nbbb|22\n");
}

}  // namespace
}  // namespace zr::report
