/*
 * Unit tests for turning per-process text into per-user usage. ParseStatTicks reads a stat line
 * and ParseStatus reads a status text into a ProcessUsage. SumPerUser then folds a list of
 * ProcessUsage into one usage record per uid, stamped with a given time.
 */
#include "proc_usage.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::platform {
namespace {

TEST(ParseStatTicks, SumsUserAndSystemTime) {
  struct Case {
    std::string name;
    std::string stat;
    std::optional<uint64_t> want;
  };
  // In "plain" the user ticks 250 and system ticks 50 give 300; in the second case the name ends
  // at the last ")", so the fields after "c))" give 3 + 4 = 7. A missing name, a cut-off line or a
  // non-digit tick all yield nullopt.
  const Case cases[] = {
      {"plain", "42 (burn) R 1 42 42 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 5 0 0\n", 300},
      {"name with blanks and parens", "7 (a b) c)) S 1 7 7 0 -1 0 0 0 0 0 3 4 0 0\n", 7},
      {"truncated", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 3", std::nullopt},
      {"no name", "7 x S 1", std::nullopt},
      {"bad number", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 3z 4 0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStatTicks(c.stat), c.want);
  }
}

// Uid takes the first of its four columns, and kB figures become bytes, so VmRSS 2048 kB gives
// 2097152; RssAnon does not feed rss.
TEST(ParseStatus, TakesRealUidResidentAndSwapBytes) {
  ProcessUsage usage;
  ASSERT_TRUE(ParseStatus(
      "Name:\tburn\nUmask:\t0022\nUid:\t1001\t1001\t1001\t1001\nGid:\t1001\t1001\t1001\t1001\n"
      "VmRSS:\t    2048 kB\nRssAnon:\t 1000 kB\nVmSwap:\t      12 kB\n",
      usage));
  EXPECT_EQ(usage.uid, 1001u);
  EXPECT_EQ(usage.rss_bytes, 2048 * 1024);
  EXPECT_EQ(usage.swap_bytes, 12 * 1024);

  ProcessUsage kernel_thread;
  // A kernel thread has no VmRSS line but still parses with rss 0, while text without a Uid line
  // fails.
  ASSERT_TRUE(ParseStatus("Name:\tkthreadd\nUid:\t0\t0\t0\t0\n", kernel_thread));
  EXPECT_EQ(kernel_thread.rss_bytes, 0);

  ProcessUsage none;
  EXPECT_FALSE(ParseStatus("Name:\tx\n", none));
}

// Records come out in uid order, 0 before 1001. Ticks convert at the given 100 per second into
// units of one millionth of a second: uid 1001's 150 + 50 = 200 ticks give 2000000, and uid 0's 10
// ticks give 100000.
TEST(SumPerUser, OneRecordPerUidInUidOrder) {
  const std::vector<ProcessUsage> procs = {
      {1001, 150, 4096, 0},
      {0, 10, 100, 0},
      {1001, 50, 1024, 512},
  };
  const auto recs = SumPerUser(procs, 777, 100);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].zrus_id, 0u);
  EXPECT_EQ(recs[0].zrus_usage.zru_nproc, 1);
  EXPECT_EQ(recs[0].zrus_usage.zru_cpu, 100000);
  const libzr_usage& u = recs[1].zrus_usage;
  EXPECT_EQ(recs[1].zrus_id, 1001u);
  EXPECT_EQ(u.zru_nproc, 2);
  EXPECT_EQ(u.zru_cpu, 2000000);  // 200 ticks at 100 per second
  // Memory sums 4096 + 1024 = 5120 and swap sums 0 + 512, while zru_now copies the 777 passed in;
  // limits and fail counts stay zero.
  EXPECT_EQ(u.zru_mem, 5120);
  EXPECT_EQ(u.zru_swap, 512);
  EXPECT_EQ(u.zru_now, 777u);
  EXPECT_EQ(recs[1].zrus_limits.zr_cpu, 0);
  EXPECT_EQ(u.zru_cpuf, 0u);
}

}  // namespace
}  // namespace zr::platform
