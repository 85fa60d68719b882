/*
 * Tests the cgroup reader, which turns per-user systemd slices under cgroup v1 or v2 into
 * zr_user_stat records. Whole-tree tests write fixture files and a mount table under a temporary
 * root, open a CgroupTree on it and compare each record's non-zero fields in text form. Further
 * tests cover single-uid reads, the clock, and the disabled result when no per-user groups exist.
 * They also test the mountinfo, slice-name, value and slot parsers on their own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cgroup_layout.h"
#include "cgroup_reader.h"
#include "cgroup_record.h"
#include "support/cgroup_fixture.h"
#include "support/temp_dir.h"

namespace zr::platform::cgroup {
namespace {

using test::CgroupFiles;
using test::CgroupLayout;

// Every non-zero field but the clock, in record order: "1001: zr_cpu=50 ...".
std::string describe(const zr_user_stat& r) {
  std::string out = std::to_string(r.zrus_id) + ":";
  // Only non-zero fields are printed, so each expected string names exactly what the reader
  // filled; zru_now is left out because it changes with each reading.
  const auto field = [&](const char* name, int64_t v) {
    if (v != 0) out += std::string(" ") + name + "=" + std::to_string(v);
  };
  const libzr_settings& l = r.zrus_limits;
  const libzr_usage& u = r.zrus_usage;
  field("rid", r.zrus_rid);
  field("zr_cpu", l.zr_cpu);
  field("zr_cpu_w", l.zr_cpu_w);
  field("zr_memory_phy", l.zr_memory_phy);
  field("zr_swap", l.zr_swap);
  field("zr_nproc", l.zr_nproc);
  field("zr_enters", l.zr_enters);
  field("zr_io", l.zr_io);
  field("zr_iops", l.zr_iops);
  field("zru_cpu", u.zru_cpu);
  field("zru_mem", u.zru_mem);
  field("zru_swap", u.zru_swap);
  field("zru_nproc", u.zru_nproc);
  field("zru_enters", u.zru_enters);
  field("zru_io", u.zru_io);
  field("zru_iops", u.zru_iops);
  // The fault counters are unsigned and are cast to match the helper's int64_t parameter.
  field("zru_memf", static_cast<int64_t>(u.zru_memf));
  field("zru_swapf", static_cast<int64_t>(u.zru_swapf));
  field("zru_nprocf", static_cast<int64_t>(u.zru_nprocf));
  field("zru_nsessf", static_cast<int64_t>(u.zru_nsessf));
  field("zru_cpuf", static_cast<int64_t>(u.zru_cpuf));
  field("zru_iof", static_cast<int64_t>(u.zru_iof));
  field("zru_iopsf", static_cast<int64_t>(u.zru_iopsf));
  return out;
}

// Writes one line per record in Read's order, so the expected strings also fix that order,
// ascending uid in these cases.
std::string describeAll(const std::vector<zr_user_stat>& records) {
  std::string out;
  for (const zr_user_stat& r : records) out += describe(r) + "\n";
  return out;
}

// Expected description of a full v2 slice: zr_cpu_w, zr_enters, zru_enters, zru_nsessf, zru_iof
// and zru_iopsf get no value from these files.
const std::string kV2Full =
    "zr_cpu=50 zr_memory_phy=536870912 zr_swap=268435456 zr_nproc=64 zr_io=1048576 "
    "zr_iops=100 zru_cpu=123456 zru_mem=1048576 zru_swap=4096 zru_nproc=5 zru_io=3003 "
    "zru_iops=37 zru_memf=7 zru_swapf=2 zru_nprocf=4 zru_cpuf=3";
const std::string kV1Full =
    "zr_cpu=150 zr_memory_phy=268435456 zr_swap=134217728 zr_nproc=32 zr_io=524288 "
    "zr_iops=50 zru_cpu=2500000 zru_mem=1048576 zru_swap=524288 zru_nproc=3 zru_io=12288 "
    "zru_iops=5 zru_memf=11 zru_swapf=5 zru_nprocf=9 zru_cpuf=6";

CgroupFiles full(CgroupLayout layout, std::string_view slice) {
  return test::FullSliceFiles(layout, slice);
}

// Entries of b replace those of a on the same path.
CgroupFiles merge(CgroupFiles a, const CgroupFiles& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// Path of one file in a slice; v2 cases pass an empty controller.
std::string at(CgroupLayout layout, std::string_view controller, std::string_view slice,
               std::string_view file) {
  return test::SliceDir(layout, controller, slice) + "/" + std::string(file);
}

constexpr auto kV1 = CgroupLayout::kV1;
constexpr auto kV2 = CgroupLayout::kV2;

// Each case builds a tree in a fresh root and checks the records read from it; an empty want means
// no records at all.
TEST(CgroupTree, FixtureTreesOfBothLayouts) {
  struct Case {
    std::string name;
    CgroupLayout layout;
    CgroupFiles files;
    std::string want;
    std::string mountinfo = "";  // replaces the layout's mount table when set
  };
  // "max", the v1 unlimited values and empty io.max or blkio files give no limit. An unlimited
  // memsw drops only the swap limit. A malformed file ("eleven" in memory.failcnt, a negative
  // usage_usec, or "64 max" in pids.max) leaves out only its user. Uids 0, 4294967295 and
  // 4294967296 give no record. Non-slice names are ignored. A slice in a single hierarchy still
  // yields a record.
  const Case cases[] = {
      {"v2: every field", kV2, full(kV2, "user-1001.slice"), "1001: " + kV2Full + "\n"},
      {"v1: every field", kV1, full(kV1, "user-1002.slice"), "1002: " + kV1Full + "\n"},
      {"v2: max everywhere is no limit", kV2,
       merge(full(kV2, "user-1001.slice"),
             {{at(kV2, "", "user-1001.slice", "cpu.max"), "max 100000\n"},
              {at(kV2, "", "user-1001.slice", "memory.max"), "max\n"},
              {at(kV2, "", "user-1001.slice", "memory.swap.max"), "max\n"},
              {at(kV2, "", "user-1001.slice", "pids.max"), "max\n"},
              {at(kV2, "", "user-1001.slice", "io.max"), ""}}),
       "1001: zru_cpu=123456 zru_mem=1048576 zru_swap=4096 zru_nproc=5 zru_io=3003 zru_iops=37 "
       "zru_memf=7 zru_swapf=2 zru_nprocf=4 zru_cpuf=3\n"},
      {"v1: unlimited values are no limit", kV1,
       merge(full(kV1, "user-1002.slice"),
             {{at(kV1, "cpu", "user-1002.slice", "cpu.cfs_quota_us"), "-1\n"},
              {at(kV1, "memory", "user-1002.slice", "memory.limit_in_bytes"),
               "9223372036854771712\n"},
              {at(kV1, "memory", "user-1002.slice", "memory.memsw.limit_in_bytes"),
               "9223372036854771712\n"},
              {at(kV1, "pids", "user-1002.slice", "pids.max"), "max\n"},
              {at(kV1, "blkio", "user-1002.slice", "blkio.throttle.read_bps_device"), ""},
              {at(kV1, "blkio", "user-1002.slice", "blkio.throttle.write_bps_device"), ""},
              {at(kV1, "blkio", "user-1002.slice", "blkio.throttle.write_iops_device"), ""}}),
       "1002: zru_cpu=2500000 zru_mem=1048576 zru_swap=524288 zru_nproc=3 zru_io=12288 "
       "zru_iops=5 zru_memf=11 zru_swapf=5 zru_nprocf=9 zru_cpuf=6\n"},
      {"v1: memory limited, memsw unlimited: no swap limit", kV1,
       merge(full(kV1, "user-1002.slice"),
             {{at(kV1, "memory", "user-1002.slice", "memory.memsw.limit_in_bytes"),
               "9223372036854771712\n"}}),
       "1002: zr_cpu=150 zr_memory_phy=268435456 zr_nproc=32 zr_io=524288 zr_iops=50 "
       "zru_cpu=2500000 zru_mem=1048576 zru_swap=524288 zru_nproc=3 zru_io=12288 zru_iops=5 "
       "zru_memf=11 zru_swapf=5 zru_nprocf=9 zru_cpuf=6\n"},
      {"v1: pids not mounted, blkio without user.slice entry, no swap accounting", kV1,
       [] {
         // Blkio and memsw files get no text, and the pids mount is removed below, so the swap,
         // I/O, process and swap-fault fields all drop out.
         CgroupFiles f = full(kV1, "user-1002.slice");
         for (auto& [path, text] : f) {
           if (path.find("/blkio/") != std::string::npos ||
               path.find("memsw") != std::string::npos) {
             text.reset();
           }
         }
         return f;
       }(),
       "1002: zr_cpu=150 zr_memory_phy=268435456 zru_cpu=2500000 zru_mem=1048576 zru_memf=11 "
       "zru_cpuf=6\n",
       [] {
         std::string m = test::CgroupMountinfo(kV1);
         // Removes the mount-table line that starts at the first "39 31", newline included; the
         // case name and the missing process fields mark it as the pids mount.
         const size_t pids = m.find("39 31");
         return m.erase(pids, m.find('\n', pids) + 1 - pids);
       }()},
      {"v2: memory, pids and io controllers off for the slice", kV2,
       [] {
         // Only cpu.* files keep their text, and what remains is the CPU limit, CPU usage and CPU
         // fault count.
         CgroupFiles f = full(kV2, "user-1001.slice");
         for (auto& [path, text] : f) {
           if (path.find("/cpu.") == std::string::npos) text.reset();
         }
         return f;
       }(),
       "1001: zr_cpu=50 zru_cpu=123456 zru_cpuf=3\n"},
      {"v2: a slice without processes",
       kV2,
       {{at(kV2, "", "user-1003.slice", "cpu.stat"), "usage_usec 0\nuser_usec 0\nsystem_usec 0\n"},
        {at(kV2, "", "user-1003.slice", "memory.current"), "0\n"},
        {at(kV2, "", "user-1003.slice", "memory.max"), "max\n"},
        {at(kV2, "", "user-1003.slice", "pids.current"), "0\n"},
        {at(kV2, "", "user-1003.slice", "pids.max"), "64\n"},
        {at(kV2, "", "user-1003.slice", "pids.events"), "max 0\n"}},
       "1003: zr_nproc=64\n"},
      {"v1: a malformed file leaves out only its user", kV1,
       merge(merge(full(kV1, "user-1001.slice"), full(kV1, "user-1002.slice")),
             merge(full(kV1, "user-1003.slice"),
                   {{at(kV1, "memory", "user-1002.slice", "memory.failcnt"), "eleven\n"}})),
       "1001: " + kV1Full + "\n1003: " + kV1Full + "\n"},
      {"v2: malformed keyed and limit files", kV2,
       merge(merge(full(kV2, "user-1001.slice"), full(kV2, "user-1002.slice")),
             merge(full(kV2, "user-1003.slice"),
                   {{at(kV2, "", "user-1001.slice", "cpu.stat"), "usage_usec -4\n"},
                    {at(kV2, "", "user-1003.slice", "pids.max"), "64 max\n"}})),
       "1002: " + kV2Full + "\n"},
      {"uids around the 32-bit bounds; root's slice is no limited user", kV2,
       merge(merge(merge(full(kV2, "user-0.slice"), full(kV2, "user-1.slice")),
                   full(kV2, "user-4294967294.slice")),
             merge(full(kV2, "user-4294967295.slice"), full(kV2, "user-4294967296.slice"))),
       "1: " + kV2Full + "\n4294967294: " + kV2Full + "\n"},
      {"directories that are not user slices are ignored", kV1,
       merge(merge(full(kV1, "user-1001.slice"), full(kV1, "user@1001.service")),
             merge(merge(full(kV1, "user-01001.slice"), full(kV1, "user-abc.slice")),
                   merge(full(kV1, "session-3.scope"), full(kV1, "user-1001.slice.d")))),
       "1001: " + kV1Full + "\n"},
      {"a user slice in one hierarchy only",
       kV1,
       {{at(kV1, "pids", "user-1004.slice", "pids.current"), "2\n"}},
       "1004: zru_nproc=2\n"},
      {"user.slice holds no user yet", kV2, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    test::WriteCgroupTree(root.path(), c.layout, c.files);
    // Written after the tree, so it replaces the layout's own mount table.
    if (!c.mountinfo.empty()) test::WriteFileText(root.Path("proc/self/mountinfo"), c.mountinfo);
    OpenFailure failure;
    auto tree = CgroupTree::Open(root.path(), failure);
    // An ASSERT inside the loop ends the whole test, not just this case, when Open fails.
    ASSERT_TRUE(tree) << failure.err;
    const auto records = tree->Read();
    EXPECT_EQ(describeAll(records), c.want);
    // The clock is only required to be set, since its value differs between runs.
    for (const zr_user_stat& r : records) EXPECT_GT(r.zrus_usage.zru_now, 0u);
  }
}

// Read with a uid returns only that user's record, and nothing for a uid without a slice.
TEST(CgroupTree, ReadsOneUserWhenAsked) {
  test::TempDir root;
  test::WriteCgroupTree(root.path(), kV2,
                        merge(full(kV2, "user-1001.slice"), full(kV2, "user-1002.slice")));
  OpenFailure failure;
  auto tree = CgroupTree::Open(root.path(), failure);
  ASSERT_TRUE(tree);
  EXPECT_EQ(describeAll(tree->Read(1002)), "1002: " + kV2Full + "\n");
  EXPECT_EQ(describeAll(tree->Read(1005)), "");
}

// Two readings in a row must carry strictly increasing clocks.
TEST(CgroupTree, ClockAdvancesBetweenReadings) {
  test::TempDir root;
  test::WriteCgroupTree(root.path(), kV1, full(kV1, "user-1001.slice"));
  OpenFailure failure;
  auto tree = CgroupTree::Open(root.path(), failure);
  ASSERT_TRUE(tree);
  const auto first = tree->Read();
  const auto second = tree->Read();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(first[0].zrus_usage.zru_now, second[0].zrus_usage.zru_now);
}

// With a mount table but no usable user.slice, Open fails with ENOENT and reports disabled; with
// no mount table at all, it fails with ENOENT but is not marked disabled.
TEST(CgroupTree, NoPerUserGroupsMeansLimitingIsOff) {
  struct Case {
    std::string name;
    std::string mountinfo;  // empty: no mount table at all
    bool make_user_slice;
    OpenFailure want;
  };
  const Case cases[] = {
      {"v1 hierarchies without user.slice", test::CgroupMountinfo(kV1), false, {ENOENT, true}},
      {"v2 without user.slice", test::CgroupMountinfo(kV2), false, {ENOENT, true}},
      {"no control groups mounted", "22 1 0:21 / / rw - ext4 /dev/vda rw\n", true, {ENOENT, true}},
      {"user.slice only in the systemd hierarchy",
       "40 31 0:37 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n",
       true,
       {ENOENT, true}},
      {"no mount table", "", false, {ENOENT, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    if (!c.mountinfo.empty()) test::WriteFileText(root.Path("proc/self/mountinfo"), c.mountinfo);
    // The user.slice here exists only in the named systemd hierarchy, which mounts no controllers
    // and does not count.
    if (c.make_user_slice) test::MakeDirAll(root.Path("sys/fs/cgroup/systemd/user.slice"));
    OpenFailure failure;
    EXPECT_FALSE(CgroupTree::Open(root.path(), failure));
    EXPECT_EQ(failure.err, c.want.err);
    EXPECT_EQ(failure.disabled, c.want.disabled);
  }
}

// Each Layout holds one Mount per slot, ordered cpu, cpuacct, memory, pids and I/O, as the
// expected lists show.
TEST(ParseMountinfo, ChoosesAHierarchyPerController) {
  struct Case {
    std::string name;
    std::string text;
    Layout want;
  };
  const Mount none;
  const auto v1 = [](std::string p) { return Mount{std::move(p), Version::kV1}; };
  const auto v2 = [](std::string p) { return Mount{std::move(p), Version::kV2}; };
  // On a v2-only host, the cpuacct slot stays empty because CPU usage comes from the cpu group. A
  // combined cpu,cpuacct mount fills both slots, and a repeated mount is ignored. cgroup2 fills
  // memory and I/O when no v1 mount claims them.
  const Case cases[] = {
      {"this machine: v1 controllers beside an empty cgroup2",
       test::CgroupMountinfo(kV1),
       {v1("/sys/fs/cgroup/cpu"), v1("/sys/fs/cgroup/cpuacct"), v1("/sys/fs/cgroup/memory"),
        v1("/sys/fs/cgroup/pids"), v1("/sys/fs/cgroup/blkio")}},
      {"unified only: CPU usage comes with the cpu group",
       test::CgroupMountinfo(kV2),
       {v2("/sys/fs/cgroup"), none, v2("/sys/fs/cgroup"), v2("/sys/fs/cgroup"),
        v2("/sys/fs/cgroup")}},
      {"cpu and cpuacct mounted together, memory on v2, first mount wins",
       "1 0 0:1 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "2 0 0:1 / /mnt/again rw - cgroup cgroup rw,cpu,cpuacct\n"
       "3 0 0:2 / /sys/fs/cgroup/unified rw shared:9 master:3 - cgroup2 cgroup2 rw\n"
       "4 0 0:3 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n",
       {v1("/sys/fs/cgroup/cpu,cpuacct"), v1("/sys/fs/cgroup/cpu,cpuacct"),
        v2("/sys/fs/cgroup/unified"), v1("/sys/fs/cgroup/pids"), v2("/sys/fs/cgroup/unified")}},
      {"escaped blanks in a mount point; options are matched whole",
       "1 0 0:1 / /cg\\040root/mem rw - cgroup cgroup rw,memory\n"
       "2 0 0:2 / /x rw - cgroup cgroup rw,cpuset,name=pidsx\n",
       {none, none, v1("/cg root/mem"), none, none}},
      {"lines that do not parse are skipped",
       "garbage\n1 0 0:1 / /a rw - cgroup\n\n1 0 0:1 / /b rw cgroup cgroup rw,memory\n",
       {}},
  };
  // Mount points decode \040 to a blank. Options count only as whole names, so name=pidsx is not
  // pids. Lines missing fields or the "-" separator give no mounts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout got = ParseMountinfo(c.text);
    // Compares slot by slot so that a failure names the slot index.
    for (size_t s = 0; s < kSlotCount; ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(got[s], c.want[s]);
    }
  }
}

// Only user-<decimal>.slice is accepted, with a uid from 1 to 4294967294 and no leading zero or
// sign; everything else, including extra suffixes, gives nullopt.
TEST(ParseSliceName, OnlySystemdUserSlices) {
  struct Case {
    std::string name;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"user-1001.slice", 1001u},
      {"user-1.slice", 1u},
      {"user-0.slice", std::nullopt},  // root is not limited
      {"user-4294967294.slice", 4294967294u},
      {"user-4294967295.slice", std::nullopt},  // (uid_t)-1 is no user
      {"user-4294967296.slice", std::nullopt},
      {"user-18446744073709551616.slice", std::nullopt},
      {"user-01001.slice", std::nullopt},
      {"user-.slice", std::nullopt},
      {"user--1.slice", std::nullopt},
      {"user-+1.slice", std::nullopt},
      {"user-1001.slice.d", std::nullopt},
      {"user@1001.service", std::nullopt},
      {"session-3.scope", std::nullopt},
      {"user.slice", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSliceName(c.name), c.want);
  }
}

// ParseLimit maps "max", 2^64-1 and values just under INT64_MAX to 0, meaning no limit.
// 9223372036854771712 is INT64_MAX minus 4095, while a value about 1 MiB lower is kept. Empty,
// negative or two-token text fails; a trailing blank does not.
TEST(CgroupParsers, ValuesLimitsAndKeyedFiles) {
  EXPECT_EQ(ParseLimit("max\n"), 0);
  EXPECT_EQ(ParseLimit("536870912\n"), 536870912);
  EXPECT_EQ(ParseLimit("9223372036854771712\n"), 0);                    // 4 KiB pages
  EXPECT_EQ(ParseLimit("9223372036854710272\n"), 0);                    // 64 KiB pages
  EXPECT_EQ(ParseLimit("9223372036853723136\n"), 9223372036853723136);  // 1 MiB + 4 KiB below
  EXPECT_EQ(ParseLimit("18446744073709551615\n"), 0);
  EXPECT_EQ(ParseLimit(""), std::nullopt);
  EXPECT_EQ(ParseLimit("-1\n"), std::nullopt);
  EXPECT_EQ(ParseLimit("12 \n"), 12);
  EXPECT_EQ(ParseLimit("1 2\n"), std::nullopt);

  // ParseCount accepts the full unsigned 64-bit range, in decimal only: 2^64 overflows and hex is
  // refused.
  EXPECT_EQ(ParseCount("18446744073709551615\n"), UINT64_MAX);
  EXPECT_EQ(ParseCount("18446744073709551616\n"), std::nullopt);
  EXPECT_EQ(ParseCount("0x10\n"), std::nullopt);

  // ParseKeyed reads the value on the line whose first word is exactly the key, and gives 0 when
  // no such line exists. A bad or doubled value fails, but the "maximum" line does not match the
  // key.
  EXPECT_EQ(ParseKeyed("low 0\nmax 7\noom 1\n", "max"), 7u);
  EXPECT_EQ(ParseKeyed("low 0\n", "max"), 0u);
  EXPECT_EQ(ParseKeyed("", "max"), 0u);
  EXPECT_EQ(ParseKeyed("max seven\n", "max"), std::nullopt);
  EXPECT_EQ(ParseKeyed("max 1 2\n", "max"), std::nullopt);
  EXPECT_EQ(ParseKeyed("maximum x\nmax 3\n", "max"), 3u);

  // CpuPercent gives quota as a percent of period: 50000 of 100000 is 50. 500 of 100000, half a
  // percent, still gives 1. A negative quota or a zero period gives 0. 184467440737095434 times
  // 100 is about 1.8e19, past INT64_MAX, yet the result holds at INT32_MAX.
  EXPECT_EQ(CpuPercent(50000, 100000), 50);
  EXPECT_EQ(CpuPercent(200000, 100000), 200);
  EXPECT_EQ(CpuPercent(-1, 100000), 0);
  EXPECT_EQ(CpuPercent(500, 100000), 1);
  EXPECT_EQ(CpuPercent(INT64_MAX, 1000), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(CpuPercent(INT64_MAX, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(CpuPercent(184467440737095434, 1), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(CpuPercent(100000, 0), 0);

  // ParseIoMax takes the smallest finite rate across devices and directions: bytes 300 and 200
  // give 200, and iops 7 and 9 give 7. All max gives 0. A non-number, or a device not in
  // major:minor form, fails.
  EXPECT_EQ(ParseIoMax("8:0 rbps=max wbps=max riops=max wiops=max\n"), (IoLimits{0, 0}));
  EXPECT_EQ(ParseIoMax("8:0 rbps=300 wbps=max riops=7 wiops=max\n8:16 wbps=200 wiops=9\n"),
            (IoLimits{200, 7}));
  EXPECT_EQ(ParseIoMax("8:0 rbps=fast\n"), std::nullopt);
  EXPECT_EQ(ParseIoMax("sda rbps=1\n"), std::nullopt);
  // ParseIoStat sums reads and writes and ignores discards: bytes 1+2 give 3 and ios 3+4 give 7; a
  // sum past INT64_MAX is held at INT64_MAX.
  EXPECT_EQ(ParseIoStat("8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=100 dios=100\n"),
            (IoTotals{3, 7}));
  EXPECT_EQ(ParseIoStat("8:0 rbytes=18446744073709551615 wbytes=1 rios=0 wios=0\n"),
            (IoTotals{INT64_MAX, 0}));
  // ParseBlkioLimit takes the smallest per-device value, 50 of 100 and 50; a line without a value
  // fails.
  EXPECT_EQ(ParseBlkioLimit("8:0 100\n8:16 50\n"), 50);
  EXPECT_EQ(ParseBlkioLimit("8:0\n"), std::nullopt);
  // ParseBlkioReadWrite adds only Read and Write lines and skips Discard and Total: 1+2+10 gives
  // 13.
  EXPECT_EQ(ParseBlkioReadWrite("Total 0\n"), 0);
  EXPECT_EQ(ParseBlkioReadWrite("8:0 Read 1\n8:0 Write 2\n8:0 Discard 4\n8:0 Total 7\n"
                                "8:16 Read 10\nTotal 17\n"),
            13);
  EXPECT_EQ(ParseBlkioReadWrite("8:0 Read x\n"), std::nullopt);
}

// Covers every slot under both versions. With all texts missing, ApplySlot must succeed and set no
// field; with one text too many, it must fail whenever the slot names any file.
TEST(ApplySlot, EveryFileOfEverySlotIsNamed) {
  // A text for every file: the slot table and the appliers agree on the count.
  for (const Version v : {Version::kV1, Version::kV2}) {
    for (size_t s = 0; s < kSlotCount; ++s) {
      SCOPED_TRACE(std::to_string(static_cast<int>(v)) + "/" + std::to_string(s));
      const auto files = SlotFiles(static_cast<Slot>(s), v);
      std::vector<FileText> missing(files.size());
      zr_user_stat r{};
      EXPECT_TRUE(ApplySlot(static_cast<Slot>(s), v, missing, r));
      EXPECT_EQ(describe(r), "0:");
      std::vector<FileText> one_short(files.size() + 1);
      EXPECT_EQ(ApplySlot(static_cast<Slot>(s), v, one_short, r), files.empty());
    }
  }
  // Under v2 the cpuacct slot reads one file, and without a version the memory slot reads none.
  EXPECT_TRUE(SlotFiles(kCpuAcct, Version::kV2).size() == 1);
  EXPECT_TRUE(SlotFiles(kMemory, Version::kNone).empty());
}

}  // namespace
}  // namespace zr::platform::cgroup
