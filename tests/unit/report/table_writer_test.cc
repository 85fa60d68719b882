/*
 * Checks how TableWriter turns tab-separated text into columns joined by "|": every cell but the
 * last on a line is padded to the widest cell of its column, with width counted in characters. It
 * also checks that written text is held back until Flush, printed then, and dropped from the
 * buffer afterwards.
 */
#include "report/table_writer.h"

#include <gtest/gtest.h>

#include "unit/report/capture.h"

namespace zr::report {
namespace {

TEST(TableWriter, Layout) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"header alone", "Time\tCpu\tNprocF\n", "Time|Cpu|NprocF\n"},
      {"columns as wide as their widest cell; last cell unpadded",
       "Id\tTime\tCpu\n"
       "1001\t2024-01-15 10:00:00\t5%\n"
       "root\t2024-01-15 10:01:00\t100%\n",
       "Id  |Time               |Cpu\n"
       "1001|2024-01-15 10:00:00|5%\n"
       "root|2024-01-15 10:01:00|100%\n"},
      {"width counts characters, not bytes",
       "Имя\tX\n"
       "ab\tY\n",
       "Имя|X\n"
       "ab |Y\n"},
      {"a line ending in a tab has an empty last cell", "a\tb\t\nccc\td\te\n", "a  |b|\nccc|d|e\n"},
      {"unterminated last line", "a\tb\nlong\tc", "a   |b\nlong|c"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TableWriter::Layout(c.text), c.want);
  }
}

TEST(TableWriter, WritesNothingBeforeFlushAndForgetsAfter) {
  testing::Capture out;
  TableWriter writer(out.file());
  writer.Write("ab\t");
  writer.Write("c\nd\te\n");
  EXPECT_EQ(out.Text(), "");
  writer.Flush();
  EXPECT_EQ(out.Text(), "ab|c\nd |e\n");
  // After the Flush, "ab" from earlier no longer counts toward the column width, so "x" comes out
  // unpadded.
  writer.Write("x\ty\n");
  writer.Flush();
  EXPECT_EQ(out.Text(), "ab|c\nd |e\nx|y\n");
}

}  // namespace
}  // namespace zr::report
