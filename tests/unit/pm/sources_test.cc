/*
 * Tests how the collectors read per-user limit statistics, the group file and filesystem quotas,
 * using fakes in place of the limits library and the quota call. The GetZrStats tests check which
 * uids survive validation, how library failures become error strings, what debug mode prints, and
 * that every opened handle is closed again. The group tests cover parsing, gid ordering and file
 * errors. The FsStats tests build a mount table whose root entry leads to a block device node,
 * then check which groups get queried and which results are kept.
 */
#include "pm/sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "support/fake_limits.h"
#include "support/temp_dir.h"
#include "toolbelt/flags.h"
#include "unit/pm/fakes.h"

namespace zr::pm {
namespace {

using Reading = test::FakeReading;
using test::FakeLimitsLibrary;
using testing::UserStat;
using testing::WithoutTimes;

// Five records go in: uid 0 is dropped with one log line, uid 1001 appears twice and its second
// record (ZrCpu 4) is kept, and uid 1002 is kept, so three entries remain, keyed by uid text.
TEST(GetZrStatsTest, KeepsEveryUidButZeroValidatedLaterRecordWins) {
  nbx::ZrUserStat negative = UserStat(1002, -5);
  negative.ZrusUsage.ZrIo = -5;
  FakeLimitsLibrary lib({Reading{
      .stats = {UserStat(0, 1), UserStat(48, 2), UserStat(1001, 3), UserStat(1001, 4), negative}}});
  ::testing::internal::CaptureStderr();
  const ZrStatsResult got = GetZrStats(lib);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.stats.size(), 3u);
  EXPECT_EQ(got.stats.at("48").ZrCpu, 2);
  EXPECT_EQ(got.stats.at("1001").ZrCpu, 4);
  // The negative ZrCpu of uid 1002 is expected as 0, while its negative ZrIo stays -5.
  EXPECT_EQ(got.stats.at("1002").ZrCpu, 0);
  EXPECT_EQ(got.stats.at("1002").ZrIo, -5);
  EXPECT_EQ(WithoutTimes(log), std::vector<std::string>{"Некорректный ZrUid: 0"});
  // The library is queried exactly once, with selector -1.
  EXPECT_EQ(lib.selectors(), std::vector<int32_t>{-1});
  EXPECT_EQ(lib.open_handles(), 0u);
}

// Each reading makes init or the limits query fail; the message carries strerror text and errno,
// except the disabled case, which has its own wording. Even on failure no stats come back and no
// handle stays open.
TEST(GetZrStatsTest, Failures) {
  struct Case {
    const char* name;
    Reading reading;
    std::string error;
  };
  const Case cases[] = {
      {"disabled", Reading{.stats = {}, .init_fails = true, .disabled = true, .init_errno = EPERM},
       "ZR limiting is disabled (code: 1)"},
      {"init error", Reading{.stats = {}, .init_fails = true, .init_errno = EACCES},
       "init error: Permission denied (errno: 13)"},
      {"get limits error", Reading{.stats = {}, .get_limits_result = ENOMEM},
       "get limits error: Cannot allocate memory (errno: 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimitsLibrary lib({c.reading});
    const ZrStatsResult got = GetZrStats(lib);
    EXPECT_EQ(got.error, c.error);
    EXPECT_TRUE(got.stats.empty());
    EXPECT_EQ(lib.open_handles(), 0u);
  }
}

TEST(GetZrStatsTest, DebugModeWritesTheValueDumpAndMap) {
  // The debug flags are process-wide, so they are reset before any ASSERT can return early and
  // leave them set for later tests.
  toolbelt::SetDebugFlags({.debug = true, .verbose = true});
  FakeLimitsLibrary lib({Reading{.stats = {UserStat(1001, -7)}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const ZrStatsResult got = GetZrStats(lib);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  toolbelt::SetDebugFlags({});
  ASSERT_FALSE(got.error);
  // The log holds the validation line for the -7 value, then "0", then the resulting map, in which
  // ZrCpu of uid 1001 reads 0.
  const std::vector<std::string> want_log = {
      "Validation: new_st.ZrusUsage.ZrCpu -7 < 0",
      "0",
      "stats: map[1001:{ZrNow:0 ZrCpu:0 ZrMem:0 ZrSwap:0 ZrNproc:0 ZrEnters:0 ZrIo:0 ZrIops:0 "
      "ZrCpuF:0 ZrMemF:0 ZrSwapF:0 ZrNprocF:0 ZrEntersF:0}]",
  };
  EXPECT_EQ(WithoutTimes(err), want_log);
  // Stdout must hold exactly this typed dump of the record, every field with its type name,
  // including the closing newline.
  const std::string want_dump = R"((nbx.ZrUserStat) {
 ZrUid: (uint32) 1001,
 ZrRid: (uint32) 0,
 ZrusLimits: (nbx.LibZrSettings) {
  ZrCpu: (int32) 0,
  ZrCpuW: (int32) 0,
  ZrMemoryPhy: (int64) 0,
  ZrSwap: (int64) 0,
  ZrNproc: (int32) 0,
  ZrEnters: (int32) 0,
  ZrIo: (int64) 0,
  ZrIops: (int64) 0,
 },
 ZrusUsage: (nbx.LibZRUsage) {
  ZrNow: (uint64) 0,
  ZrCpu: (int64) 0,
  ZrMem: (int64) 0,
  ZrSwap: (int64) 0,
  ZrNproc: (int64) 0,
  ZrEnters: (int64) 0,
  ZrIo: (int64) 0,
  ZrIops: (int64) 0,
  ZrCpuF: (int64) 0,
  ZrMemF: (int64) 0,
  ZrSwapF: (int64) 0,
  ZrNprocF: (int64) 0,
  ZrEntersF: (int64) 0,
 }
}
)";
  EXPECT_EQ(out, want_dump);
}

TEST(GroupsTest, ParseGroups) {
  // 200000 member bytes push the "big" line far past 64 KiB, so a reader with a fixed line limit
  // would lose it.
  const std::string long_members(200000, 'u');
  struct Case {
    const char* name;
    std::string text;
    std::vector<Group> want;
  };
  // Field one is the name and field three the gid; lines with fewer than three colon-separated
  // fields are skipped. So in "a:x\n:\n::\n" only "::" has three fields and yields an empty name
  // and an empty gid.
  const Case cases[] = {
      {"lines of three fields or more",
       "wheel:x:10:alice\n\nbroken\nweb:x:1001:",
       {{"wheel", "10"}, {"web", "1001"}}},
      {"carriage returns and a gid that is no number",
       "a:x:5:\r\nodd:x:abc\r\nb::7",
       {{"a", "5"}, {"odd", "abc"}, {"b", "7"}}},
      {"two fields skipped", "a:x\n:\n::\n", {{"", ""}}},
      {"a line far longer than 64 KiB",
       "big:x:2000:" + long_members + "\nsmall:x:3:\n",
       {{"big", "2000"}, {"small", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseGroups(c.text), c.want);
  }
}

TEST(GroupsTest, SortGroupsPutsNumbersFirstInOrder) {
  // Numeric gids come first, sorted by value with an optional sign: -1, +5, 10, 1000, 1001. The
  // non-numeric "x" and "" follow, here in their input order.
  std::vector<Group> groups = {{"a", "1001"}, {"b", "x"}, {"c", "10"},  {"d", "-1"},
                               {"e", "+5"},   {"f", ""},  {"g", "1000"}};
  SortGroups(groups);
  const std::vector<Group> want = {{"d", "-1"},   {"e", "+5"}, {"c", "10"}, {"g", "1000"},
                                   {"a", "1001"}, {"b", "x"},  {"f", ""}};
  EXPECT_EQ(groups, want);
}

TEST(GroupsTest, SortGroupsTakesAGidWithOneSignAtMost) {
  // "+-5" and "--3" carry two signs, so they count as non-numbers and follow the numeric gids in
  // input order.
  std::vector<Group> groups = {{"a", "+-5"}, {"b", "7"}, {"c", "--3"}, {"d", "-2"}};
  SortGroups(groups);
  const std::vector<Group> want = {{"d", "-2"}, {"b", "7"}, {"a", "+-5"}, {"c", "--3"}};
  EXPECT_EQ(groups, want);
}

TEST(GroupsTest, GetAllGroupsReadsTheFileOrFails) {
  test::TempDir dir;
  const std::string file = dir.Write("group", "web:x:1001:\nwheel:x:10:alice\n");
  // The result is sorted, so wheel (10) comes before web (1001) even though the file lists web
  // first.
  GroupsResult got = GetAllGroups(file);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.groups, (std::vector<Group>{{"wheel", "10"}, {"web", "1001"}}));

  got = GetAllGroups(dir.Path("missing"));
  EXPECT_EQ(got.error, "open " + dir.Path("missing") + ": No such file or directory");
  // Opening a directory succeeds, so the failure shows up as a read error rather than an open
  // error.
  got = GetAllGroups(dir.path());
  EXPECT_EQ(got.error, "read " + dir.path() + ": Is a directory");
}

// A block device node for "/" in a fixture mount table; a "/dev/" source can
// reach the temp dir through "/dev/..".
class FsStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = dir_.Path("root-disk");
    if (::mknod(node_.c_str(), S_IFBLK | 0600, makedev(7, 201)) != 0) {
      GTEST_SKIP() << "mknod needs root: " << std::strerror(errno);
    }
    // The entry uses the real major:minor of "/", so it is the entry that describes root.
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    paths_.mountinfo = dir_.Write("mountinfo", "20 1 " + std::to_string(major(st.st_dev)) + ":" +
                                                   std::to_string(minor(st.st_dev)) +
                                                   " / / rw - ext4 /dev/.." + node_ + " rw\n");
  }

  test::TempDir dir_;
  std::string node_;
  toolbelt::Paths paths_;
};

TEST_F(FsStatsTest, OneQueryPerGroupFailuresLeftOut) {
  // Five lines: "odd" has a gid that is no number, and gid 1000 appears twice.
  paths_.group_file =
      dir_.Write("group", "a:x:1000:\nodd:x:abc:\nb:x:1001:\nc:x:1002:\nd:x:1000:\n");
  std::vector<std::pair<uint32_t, std::string>> calls;
  fsquota::dqblk record{};
  record.dqbBHardlimit = 1000;
  record.dqbBSoftlimit = 900;
  // Current space is in bytes; 5000 bytes come back as 4 whole blocks (5000 / 1024, rounded down).
  record.dqbCurSpace = 5000;
  record.dqbIHardlimit = 70;
  record.dqbISoftlimit = 60;
  record.dqbCurInodes = 6;
  // Only gids 1000 and 1002 have records; 1002's record is all zeros and must still count as a
  // result.
  auto fake = testing::FakeQuotaCall({{1000, record}, {1002, fsquota::dqblk{}}});
  fsquota::QuotaCall call = [&](uint32_t cmd, const char* dev, uint32_t id, void* addr) {
    // Every query must carry the same command value.
    EXPECT_EQ(cmd, 0x80000701u);
    calls.emplace_back(id, dev);
    return fake(cmd, dev, id, addr);
  };
  const FsStatsResult got = GetFsStats(paths_, call);
  ASSERT_FALSE(got.error);
  // Gid 1001 fails and is left out; the two queries for 1000 collapse into one map entry.
  ASSERT_EQ(got.stats.size(), 2u);
  EXPECT_EQ(got.stats.at("1000"), (FsQuota{.FsUsedBlocks = 4,
                                           .FsUsedFiles = 6,
                                           .FsSoftLimitBlocks = 900,
                                           .FsHardLimitBlocks = 1000,
                                           .FsSoftLimitFiles = 60,
                                           .FsHardLimitFiles = 70}));
  EXPECT_EQ(got.stats.at("1002"), FsQuota{});
  // The gid that is no number never reaches the kernel.
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {1000, node_}, {1000, node_}, {1001, node_}, {1002, node_}};
  EXPECT_EQ(calls, want);
}

TEST_F(FsStatsTest, AnswerForTheWholeDeviceEndsTheQueries) {
  paths_.group_file = dir_.Write("group", "a:x:1000:\nb:x:1001:\nc:x:1002:\n");
  struct Case {
    int error;
    size_t calls;
  };
  // Quotas off, no quota support, no block device: the same for every group.
  // A missing record of one group (ENOENT) or a refused group (EPERM) is not.
  const Case cases[] = {{ESRCH, 1},   {ENOSYS, 1}, {ENODEV, 1},
                        {ENOTBLK, 1}, {ENOENT, 3}, {EPERM, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    size_t calls = 0;
    const FsStatsResult got = GetFsStats(paths_, [&](uint32_t, const char*, uint32_t, void*) {
      ++calls;
      return c.error;
    });
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.stats.empty());
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(FsStatsTest, NoDeviceForRootLeavesEveryGroupOut) {
  paths_.group_file = dir_.Write("group", "a:x:1000:\n");
  // The root entry here is an overlay with no /dev/ source, so no block device is found and no
  // quota call is made.
  paths_.mountinfo = dir_.Write("mountinfo", "20 1 0:1 / / rw - overlay overlay rw\n");
  int calls = 0;
  const FsStatsResult got = GetFsStats(paths_, [&](uint32_t, const char*, uint32_t, void*) {
    ++calls;
    return 0;
  });
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.stats.empty());
  EXPECT_EQ(calls, 0);
}

TEST_F(FsStatsTest, UnreadableGroupFileFails) {
  paths_.group_file = dir_.Path("none");
  // An unreadable group file, unlike a failed quota query, is reported as an error.
  const FsStatsResult got = GetFsStats(paths_, testing::FakeQuotaCall({}));
  EXPECT_EQ(got.error, "open " + paths_.group_file + ": No such file or directory");
}

}  // namespace
}  // namespace zr::pm
