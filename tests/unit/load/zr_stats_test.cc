/*
 * Checks GetZrStats against FakeLimitsLibrary, which serves scripted readings and counts the
 * handles it opens and frees. The tests cover typed failures with their handle counts, the
 * minimum-uid filter together with validation and duplicate uids, the verbose debug line for an
 * empty reading, and the order in which DumpZrStatsMap prints uids.
 */
#include "load/zr_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_limits.h"
#include "toolbelt/flags.h"
#include "user_records.h"

namespace zr::load {
namespace {

using test::FakeLimitsLibrary;
using test::FakeReading;
using testing::User;

TEST(GetZrStats, Failures) {
  struct Case {
    std::string name;
    FakeReading reading;
    std::string error;
    int handles;  // opened (and released)
  };
  const Case cases[] = {
      {"disabled",
       {.init_fails = true, .disabled = true, .init_errno = 95},
       "ZR limiting is disabled",
       0},
      {"init", {.init_fails = true, .init_errno = 13}, "init error text of 13", 0},
      {"get limits", {.get_limits_result = 5}, "get limits error text of 5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimitsLibrary lib({c.reading});
    lib.describe = testing::TextOf;
    const ZrStatsResult got = GetZrStats(lib, 1000);
    EXPECT_FALSE(got.stats);
    EXPECT_EQ(got.error, c.error);
    // Each opened handle must also be freed, even when reading fails after init.
    EXPECT_EQ(lib.opened(), c.handles);
    EXPECT_EQ(lib.freed(), c.handles);
  }
}

// Uids 0 and 999 fall under the minimum of 1000. Of the two records for uid 1000, the later one
// wins, leaving CPU 2. Uid 1001's CPU of -5 is zeroed, while its I/O of -3 passes through
// unchanged.
TEST(GetZrStats, KeepsUsersFromTheMinimumUidValidatedLaterRecordsWin) {
  nbx::ZrUserStat negative = User(1001, 10, -5);
  negative.ZrusUsage.ZrIo = -3;
  FakeLimitsLibrary lib;
  lib.readings = {
      {.stats = {User(0, 10), User(999, 10), User(1000, 10, 1), User(1000, 10, 2), negative}}};
  const ZrStatsResult got = GetZrStats(lib, 1000);
  ASSERT_TRUE(got.stats);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.stats->size(), 2u);
  EXPECT_EQ(got.stats->at(1000).ZrusUsage.ZrCpu, 2);
  EXPECT_EQ(got.stats->at(1001).ZrusUsage.ZrCpu, 0);
  EXPECT_EQ(got.stats->at(1001).ZrusUsage.ZrIo, -3);
  EXPECT_EQ(lib.freed(), 1);

  // A minimum of 0 also admits uids 0 and 999, four uids in all; the freed count keeps adding
  // across calls on the same fake.
  const ZrStatsResult all = GetZrStats(lib, 0);
  ASSERT_TRUE(all.stats);
  EXPECT_EQ(all.stats->size(), 4u);
  EXPECT_TRUE(all.stats->contains(0));
  EXPECT_EQ(lib.freed(), 2);
}

TEST(GetZrStats, NoRecordsIsAnEmptyMapAndTheDebugLineShowsIt) {
  FakeLimitsLibrary lib;
  lib.readings = {{}};
  toolbelt::SetDebugFlags({.debug = false, .verbose = true});
  ::testing::internal::CaptureStderr();
  const ZrStatsResult got = GetZrStats(lib, 1000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  toolbelt::SetDebugFlags({});
  ASSERT_TRUE(got.stats);
  EXPECT_TRUE(got.stats->empty());
  // The first 20 characters are a prefix this test skips; an empty map prints as map[].
  ASSERT_GT(err.size(), 20u);
  EXPECT_EQ(err.substr(20), "stats: map[]\n");
}

// Uid 1002 is inserted first, so a dump led by 1001 shows that the order follows uid, not
// insertion.
TEST(DumpZrStatsMap, UidsInAscendingOrder) {
  ZrStatsMap stats;
  stats[1002] = User(1002, 1);
  stats[1001] = User(1001, 1);
  const std::string dump = DumpZrStatsMap(stats);
  EXPECT_TRUE(dump.starts_with("map[1001:{ZrUid:1001 ")) << dump;
  EXPECT_NE(dump.find("}} 1002:{ZrUid:1002 "), std::string::npos) << dump;
  EXPECT_TRUE(dump.ends_with("}}]")) << dump;
}

}  // namespace
}  // namespace zr::load
