/*
 * Unit tests for the fixture text parser. ParseFixture splits text at "---" lines into snapshots,
 * and each snapshot holds "key=value" usage records or "@" directives that mark an init or
 * get-limits failure. SnapshotForReading and ParseFixtureReading pick the snapshot for a reading
 * number that counts from 1. The tests pin down comment and blank-line skipping, blank and tab
 * tolerance, and the 32- and 64-bit value ranges. They also check that a bad line turns only its
 * own snapshot into an EINVAL init failure.
 */
#include "nbx_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zr::platform {
namespace {

// The first snapshot mixes leading, trailing and tab separators; zru_cpu=-3 shows that field is
// signed, and zru_memf takes 18446744073709551615, the top of unsigned 64-bit.
TEST(ParseFixture, SnapshotsDirectivesAndRecords) {
  const auto snaps = ParseFixture(
      "# comment\n"
      "\n"
      "zrus_id=1001 zr_cpu=100 zru_now=5000000 zru_cpu=-3\n"
      "  zrus_id=1002\tzru_memf=18446744073709551615  \n"
      "---\n"
      "@init_fail errno=13 flags=2\n"
      "---\n"
      "@get_limits_fail result=-7\n"
      "zrus_id=4294967295 zr_nproc=-1\n");
  ASSERT_EQ(snaps.size(), 3u);

  ASSERT_EQ(snaps[0].records.size(), 2u);
  EXPECT_FALSE(snaps[0].init_fail);
  EXPECT_FALSE(snaps[0].get_limits_fail);
  EXPECT_EQ(snaps[0].records[0].zrus_id, 1001u);
  EXPECT_EQ(snaps[0].records[0].zrus_limits.zr_cpu, 100);
  EXPECT_EQ(snaps[0].records[0].zrus_usage.zru_now, 5000000u);
  EXPECT_EQ(snaps[0].records[0].zrus_usage.zru_cpu, -3);
  // A field that a line never names stays zero, as zru_mem does here.
  EXPECT_EQ(snaps[0].records[0].zrus_usage.zru_mem, 0);
  EXPECT_EQ(snaps[0].records[1].zrus_usage.zru_memf, UINT64_MAX);

  // The errno and flags keys fill InitFailure as {13, 2}, and a directive-only snapshot has no
  // records.
  EXPECT_EQ(snaps[1].init_fail, (InitFailure{13, 2}));
  EXPECT_TRUE(snaps[1].records.empty());

  EXPECT_EQ(snaps[2].get_limits_fail, -7);
  ASSERT_EQ(snaps[2].records.size(), 1u);
  // zrus_id accepts 4294967295, the unsigned 32-bit top, while the limit zr_nproc accepts -1.
  EXPECT_EQ(snaps[2].records[0].zrus_id, 4294967295u);
  EXPECT_EQ(snaps[2].records[0].zrus_limits.zr_nproc, -1);
}

// Each bad line sits in the second snapshot between good records; that snapshot must become
// InitFailure{EINVAL, 0} while the first snapshot keeps no failure, so one parse error neither
// aborts the text nor spreads to its neighbours.
TEST(ParseFixture, BadLinesFailTheirSnapshotWithEinval) {
  struct Case {
    std::string name;
    std::string line;
  };
  // 4294967296 is 2^32, -2147483649 is one below INT32_MIN and 18446744073709551616 is one past
  // UINT64_MAX, so each sits one step outside its range.
  const Case cases[] = {
      {"unknown field", "zrus_id=1 zru_cpuu=2"},
      {"no value", "zrus_id="},
      {"no pair", "zrus_id"},
      {"not decimal", "zru_cpu=0x10"},
      {"trailing junk", "zru_cpu=10k"},
      {"32-bit overflow", "zr_cpu=4294967296"},
      {"32-bit underflow", "zr_cpu=-2147483649"},
      {"64-bit overflow", "zru_cpu=18446744073709551616"},
      {"unknown directive", "@sleep 5"},
      {"bad directive key", "@init_fail errnum=3"},
      {"bad directive value", "@get_limits_fail result=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zrus_id=7 after the bad line still belongs to the failed snapshot, so the count stays at
    // two.
    const auto snaps = ParseFixture("zrus_id=5\n---\nzrus_id=6\n" + c.line + "\nzrus_id=7\n");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_FALSE(snaps[0].init_fail);
    EXPECT_EQ(snaps[1].init_fail, (InitFailure{EINVAL, 0}));
  }
}

// A text of only comments and blank lines still yields one snapshot, so reading 1 has something to
// select.
TEST(ParseFixture, EmptyTextIsOneEmptySnapshot) {
  const auto snaps = ParseFixture("# nothing\n\n");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(snaps[0].records.empty());
  EXPECT_FALSE(snaps[0].init_fail);
}

// Reading 1 maps to the first snapshot, and any reading past the last snapshot reuses the last
// one, so with three snapshots readings 4 and 5 both give zrus_id 3.
TEST(SnapshotForReading, CountsFromOneAndRepeatsTheLast) {
  const auto snaps = ParseFixture("zrus_id=1\n---\nzrus_id=2\n---\nzrus_id=3\n");
  const uint32_t want[] = {1, 2, 3, 3, 3};
  for (uint64_t reading = 1; reading <= 5; ++reading) {
    SCOPED_TRACE(reading);
    EXPECT_EQ(SnapshotForReading(snaps, reading).records.at(0).zrus_id, want[reading - 1]);
  }
}

// The bogus key fails only reading 1, and reading 2 still parses cleanly; readings 3, 4 and 100
// all land on the last snapshot, whose get_limits_fail is 3.
TEST(ParseFixtureReading, ParsesOnlyTheSnapshotOfThatReading) {
  const std::string text = "zrus_id=1 bogus=1\n---\nzrus_id=2\n---\n@get_limits_fail result=3\n";
  EXPECT_EQ(ParseFixtureReading(text, 1).init_fail, (InitFailure{EINVAL, 0}));
  const Snapshot second = ParseFixtureReading(text, 2);
  EXPECT_FALSE(second.init_fail);
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].zrus_id, 2u);
  for (const uint64_t reading : {3, 4, 100}) {
    SCOPED_TRACE(reading);
    EXPECT_EQ(ParseFixtureReading(text, reading).get_limits_fail, 3);
  }
}

}  // namespace
}  // namespace zr::platform
