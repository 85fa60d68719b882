/*
 * Checks the quota value types and their conversions to and from a dqblk record. Limit holds
 * optional soft and hard values; getValues reads an absent one as zero and marks the pair present
 * when either is set. dqblkFromLimits turns byte and file limits into block counts plus valid
 * bits. toInfo goes the other way, multiplying blocks by 1024 and marking every limit present.
 * getQuotaCommand builds a command word from a subcommand and a quota type.
 */
#include "fsquota/limits.h"

#include <gtest/gtest.h>

#include <optional>

#include "fsquota/dqblk.h"

namespace zr::fsquota {
namespace {

using Opt = std::optional<uint64_t>;

TEST(LimitTest, GetValuesReadsAbsentAsZero) {
  struct Case {
    const char* name;
    Opt soft, hard;
    Limit::Values want;
  };
  // Values lists hard before soft, so {0, 5, true} reads as hard 0, soft 5; a zero that was given
  // still counts as present.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, {0, 0, false}},
      {"soft only", 5, std::nullopt, {0, 5, true}},
      {"hard only", std::nullopt, 7, {7, 0, true}},
      {"both", 5, 7, {7, 5, true}},
      {"zeros are present", 0, 0, {0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Limit limit(c.soft, c.hard);
    const Limit::Values got = limit.getValues();
    EXPECT_EQ(got.hard, c.want.hard);
    EXPECT_EQ(got.soft, c.want.soft);
    EXPECT_EQ(got.present, c.want.present);
    EXPECT_EQ(limit.GetHard(), c.want.hard);
    EXPECT_EQ(limit.GetSoft(), c.want.soft);
    const Limit copy = limit;
    EXPECT_EQ(copy.Soft(), c.soft);
    EXPECT_EQ(copy.Hard(), c.hard);
  }
}

TEST(DqblkTest, FromLimitsSetsValidBitsAndBlocks) {
  struct Case {
    const char* name;
    Limit bytes, files;
    dqblk want;
  };
  // Limit lists soft first, so {2047, 4096} is soft 2047 and hard 4096, giving soft block 1 and
  // hard block 4 at 1024 bytes each; dqbValid gains 1 when a byte limit is given and 4 when a file
  // limit is, so both give 5, even when one of the given values is zero.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"bytes rounded down to blocks", {2047, 4096}, {}, {4, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"files hard only", {}, {std::nullopt, 10}, {0, 0, 0, 10, 0, 0, 0, 0, 4, 0}},
      {"both", {1024, 0}, {3, 9}, {0, 1, 0, 9, 3, 0, 0, 0, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dqblk got = dqblkFromLimits(Limits{c.bytes, c.files});
    EXPECT_EQ(got.dqbBHardlimit, c.want.dqbBHardlimit);
    EXPECT_EQ(got.dqbBSoftlimit, c.want.dqbBSoftlimit);
    EXPECT_EQ(got.dqbIHardlimit, c.want.dqbIHardlimit);
    EXPECT_EQ(got.dqbISoftlimit, c.want.dqbISoftlimit);
    EXPECT_EQ(got.dqbCurSpace, 0u);
    EXPECT_EQ(got.dqbCurInodes, 0u);
    EXPECT_EQ(got.dqbValid, c.want.dqbValid);
    EXPECT_EQ(got.padding, 0u);
  }
}

TEST(DqblkTest, ToInfoConvertsBlocksToBytesAndKeepsEveryLimitPresent) {
  dqblk answer;
  answer.dqbBHardlimit = 1000;
  answer.dqbBSoftlimit = 900;
  answer.dqbCurSpace = 12345;
  answer.dqbIHardlimit = 50;
  answer.dqbISoftlimit = 40;
  answer.dqbCurInodes = 7;
  answer.dqbBTime = 99;
  const Info info = toInfo(answer);
  EXPECT_EQ(info.Bytes.Hard(), Opt(1024000));
  EXPECT_EQ(info.Bytes.Soft(), Opt(921600));
  EXPECT_EQ(info.Files.Hard(), Opt(50));
  EXPECT_EQ(info.Files.Soft(), Opt(40));
  EXPECT_EQ(info.BytesUsed, 12345u);
  EXPECT_EQ(info.FilesUsed, 7u);
  // Back to blocks as the exporter publishes them.
  EXPECT_EQ(bytesToDqBlocks(info.Bytes.GetHard()), 1000u);

  // An all-zero record still yields present zero limits, not absent ones.
  const Info zero = toInfo(dqblk{});
  for (const Limit* limit : {&zero.Bytes, &zero.Files}) {
    EXPECT_EQ(limit->Soft(), Opt(0));
    EXPECT_EQ(limit->Hard(), Opt(0));
  }
}

TEST(DqblkTest, Conversions) {
  EXPECT_EQ(dqBlocksToBytes(1000), 1024000u);
  EXPECT_EQ(dqBlocksToBytes(1ull << 60), 0u);  // unsigned 64-bit arithmetic wraps
  EXPECT_EQ(bytesToDqBlocks(1024000), 1000u);
  // Conversion to blocks rounds down, so 2047 bytes make one whole block.
  EXPECT_EQ(bytesToDqBlocks(2047), 1u);
  // Only the low byte of the type shows in the word, so 0x102 gives the same result as a type of
  // 2.
  EXPECT_EQ(getQuotaCommand(kQGetQuota, kGroupQuota), 0x80000701u);
  EXPECT_EQ(getQuotaCommand(kQGetQuota, kUserQuota), 0x80000700u);
  EXPECT_EQ(getQuotaCommand(kQGetQuota, 0x102), 0x80000702u);
}

}  // namespace
}  // namespace zr::fsquota
