/*
 * Tests the record checks. ValidateStat zeroes each of the twelve tabled fields when it is
 * negative and logs "Validation: new_st.<field> <value> < 0" for it. StatChanged compares a fixed
 * subset of fields, and FormatOperand prints every field.
 */
#include "nbx/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::nbx {
namespace {

// Collects the lines ValidateStat emits; stat is changed in place.
std::vector<std::string> validate(ZrUserStat& stat) {
  std::vector<std::string> lines;
  ValidateStat(stat, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// After validation, the record must equal one holding only the uid, so the field set to -5 becomes
// 0 and nothing else moves.
TEST(ValidateStat, EachCheckedFieldBelowZeroIsLoggedAndZeroed) {
  struct Case {
    std::string label;
    // A plain function pointer; the captureless lambdas below convert to it.
    void (*set)(ZrUserStat&);
  };
  const Case cases[] = {
      {"ZrusUsage.ZrCpu", [](ZrUserStat& s) { s.ZrusUsage.ZrCpu = -5; }},
      {"ZrusUsage.ZrNproc", [](ZrUserStat& s) { s.ZrusUsage.ZrNproc = -5; }},
      {"ZrusUsage.ZrSwap", [](ZrUserStat& s) { s.ZrusUsage.ZrSwap = -5; }},
      {"ZrusUsage.ZrMem", [](ZrUserStat& s) { s.ZrusUsage.ZrMem = -5; }},
      {"ZrusUsage.ZrCpuF", [](ZrUserStat& s) { s.ZrusUsage.ZrCpuF = -5; }},
      {"ZrusUsage.ZrNprocF", [](ZrUserStat& s) { s.ZrusUsage.ZrNprocF = -5; }},
      {"ZrusUsage.ZrSwapF", [](ZrUserStat& s) { s.ZrusUsage.ZrSwapF = -5; }},
      {"ZrusUsage.ZrMemF", [](ZrUserStat& s) { s.ZrusUsage.ZrMemF = -5; }},
      {"ZrusLimits.ZrCpu", [](ZrUserStat& s) { s.ZrusLimits.ZrCpu = -5; }},
      {"ZrusLimits.ZrNproc", [](ZrUserStat& s) { s.ZrusLimits.ZrNproc = -5; }},
      {"ZrusLimits.ZrSwap", [](ZrUserStat& s) { s.ZrusLimits.ZrSwap = -5; }},
      {"ZrusLimits.ZrMemoryPhy", [](ZrUserStat& s) { s.ZrusLimits.ZrMemoryPhy = -5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZrUserStat stat;
    stat.ZrUid = 1001;
    c.set(stat);
    EXPECT_EQ(validate(stat),
              std::vector<std::string>{"Validation: new_st." + c.label + " -5 < 0"});
    ZrUserStat want;
    want.ZrUid = 1001;
    EXPECT_EQ(stat, want);
  }
}

// The limit is set before MemF, yet the MemF line comes first, so line order is the checker's
// fixed order. -2147483648 is printed whole, and the unchecked ZrIo and ZrIops stay negative.
TEST(ValidateStat, LinesFollowTheFixedOrderAndUncheckedFieldsStay) {
  ZrUserStat stat;
  stat.ZrusLimits.ZrCpu = -2147483648;
  stat.ZrusUsage.ZrMemF = -1;
  stat.ZrusUsage.ZrIo = -7;
  stat.ZrusUsage.ZrNow = 5;
  stat.ZrusLimits.ZrIops = -1;
  stat.ZrusUsage.ZrMem = 10;
  const std::vector<std::string> want = {
      "Validation: new_st.ZrusUsage.ZrMemF -1 < 0",
      "Validation: new_st.ZrusLimits.ZrCpu -2147483648 < 0",
  };
  EXPECT_EQ(validate(stat), want);
  EXPECT_EQ(stat.ZrusLimits.ZrCpu, 0);
  EXPECT_EQ(stat.ZrusUsage.ZrMemF, 0);
  EXPECT_EQ(stat.ZrusUsage.ZrIo, -7);
  EXPECT_EQ(stat.ZrusLimits.ZrIops, -1);
  EXPECT_EQ(stat.ZrusUsage.ZrMem, 10);
  EXPECT_EQ(stat.ZrusUsage.ZrNow, 5u);
}

// Memory and process limits, CPU, memory and swap usage, and swap faults count as changes; the
// clock, I/O, rid, entry faults and CPU weight do not.
TEST(StatChanged, OnlyTheCheckedFieldsCount) {
  struct Case {
    std::string name;
    void (*change)(ZrUserStat&);
    bool want;
  };
  const Case cases[] = {
      {"nothing", [](ZrUserStat&) {}, false},
      {"clock", [](ZrUserStat& s) { s.ZrusUsage.ZrNow += 1; }, false},
      {"io", [](ZrUserStat& s) { s.ZrusUsage.ZrIo += 1; }, false},
      {"rid", [](ZrUserStat& s) { s.ZrRid += 1; }, false},
      {"entry faults", [](ZrUserStat& s) { s.ZrusUsage.ZrEntersF += 1; }, false},
      {"cpu weight", [](ZrUserStat& s) { s.ZrusLimits.ZrCpuW += 1; }, false},
      {"memory limit", [](ZrUserStat& s) { s.ZrusLimits.ZrMemoryPhy += 1; }, true},
      {"memory", [](ZrUserStat& s) { s.ZrusUsage.ZrMem += 1; }, true},
      {"cpu", [](ZrUserStat& s) { s.ZrusUsage.ZrCpu += 1; }, true},
      {"swap faults", [](ZrUserStat& s) { s.ZrusUsage.ZrSwapF += 1; }, true},
      {"process limit", [](ZrUserStat& s) { s.ZrusLimits.ZrNproc += 1; }, true},
      {"high bits of swap", [](ZrUserStat& s) { s.ZrusUsage.ZrSwap += int64_t{1} << 40; }, true},
  };
  ZrUserStat prev;
  prev.ZrUid = 1001;
  prev.ZrusUsage.ZrNow = 1000;
  prev.ZrusUsage.ZrCpu = 5;
  prev.ZrusUsage.ZrMem = 4096;
  prev.ZrusUsage.ZrNproc = 2;
  prev.ZrusLimits.ZrCpu = 100;
  // Adding 2^40 to swap must register, so the comparison covers bits above the low 32.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrUserStat cur = prev;
    c.change(cur);
    EXPECT_EQ(StatChanged(prev, cur), c.want);
  }
}

// Fields print in record order, zeros included: uid, rid, the eight limits, then the thirteen
// usage fields, with ZrEntersF's -1 keeping its sign.
TEST(FormatOperand, DumpsEveryField) {
  ZrUserStat stat;
  stat.ZrUid = 1001;
  stat.ZrusLimits.ZrCpu = 100;
  stat.ZrusUsage.ZrNow = 7;
  stat.ZrusUsage.ZrEntersF = -1;
  EXPECT_EQ(FormatOperand(stat),
            "{ZrUid:1001 ZrRid:0 ZrusLimits:{ZrCpu:100 ZrCpuW:0 ZrMemoryPhy:0 ZrSwap:0 ZrNproc:0 "
            "ZrEnters:0 ZrIo:0 ZrIops:0} ZrusUsage:{ZrNow:7 ZrCpu:0 ZrMem:0 ZrSwap:0 ZrNproc:0 "
            "ZrEnters:0 ZrIo:0 ZrIops:0 ZrCpuF:0 ZrMemF:0 ZrSwapF:0 ZrNprocF:0 ZrEntersF:-1}}");
}

}  // namespace
}  // namespace zr::nbx
