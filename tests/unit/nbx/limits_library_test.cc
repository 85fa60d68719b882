#include "nbx/limits_library.h"

#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nbx_standin.h"
#include "standin_fixture.h"

namespace zr::nbx {
namespace {

// What one reading gave: the library's result and the records in its order.
struct NbxLimits {
  int32_t result = 0;
  std::vector<ZrUserStat> stats;
};

// Appends every record NbxGetLimits delivers to the caller's vector and reserves space when told
// the count; the vector must outlive the sink.
class CollectingSink final : public RecordSink {
 public:
  explicit CollectingSink(std::vector<ZrUserStat>& out) : out_(out) {}
  void Expect(size_t count) override { out_.reserve(count); }
  void Take(ZrUserStat& record) override { out_.push_back(record); }

 private:
  std::vector<ZrUserStat>& out_;
};

NbxLimits getLimits(RealLimitsLibrary& lib, NbxHandle handle) {
  NbxLimits got;
  CollectingSink sink(got.stats);
  got.result = lib.NbxGetLimits(handle, -1, sink);
  return got;
}

class FixtureTest : public StandinFixtureTest {
 protected:
  // The guard is built even for a null handle. EXPECT_NE only records the failure, so the early
  // return gives an empty result instead of reading through null.
  NbxLimits Read() {
    const NbxInitResult init = lib_.NbxInit();
    EXPECT_NE(init.handle, nullptr);
    NbxHandleGuard guard(lib_, init.handle);
    if (init.handle == nullptr) return {};
    return getLimits(lib_, guard.get());
  }
};

TEST_F(FixtureTest, EmptyReadingGivesNoRecordsAndReleasesTheArray) {
  Write("# nobody limited\n");
  const NbxLimits got = Read();
  EXPECT_EQ(got.result, 0);
  EXPECT_TRUE(got.stats.empty());
}

// A zru_now of UINT64_MAX and a zru_memf of 2^63 check full-width copies. The second line sets
// only the uid, so every other field of that record must stay at its default.
TEST_F(FixtureTest, CopiesEveryFieldWhereItBelongs) {
  Write(
      "zrus_id=1001 zrus_rid=7 zr_cpu=100 zr_cpu_w=3 zr_memory_phy=1048576 zr_swap=2097152 "
      "zr_nproc=50 zr_enters=9 zr_io=11 zr_iops=-1 "
      "zru_now=18446744073709551615 zru_cpu=21 zru_mem=22 zru_swap=23 zru_nproc=24 "
      "zru_enters=25 zru_io=26 zru_iops=27 zru_memf=9223372036854775808 zru_swapf=31 "
      "zru_nprocf=32 zru_nsessf=33 zru_cpuf=34 zru_iof=35 zru_iopsf=36\n"
      "zrus_id=1002\n");
  const NbxLimits got = Read();
  ASSERT_EQ(got.result, 0);
  ASSERT_EQ(got.stats.size(), 2u);

  ZrUserStat want;
  want.ZrUid = 1001;
  want.ZrRid = 7;
  want.ZrusLimits = {100, 3, 1048576, 2097152, 50, 9, 11, -1};
  want.ZrusUsage.ZrNow = std::numeric_limits<uint64_t>::max();
  want.ZrusUsage.ZrCpu = 21;
  want.ZrusUsage.ZrMem = 22;
  want.ZrusUsage.ZrSwap = 23;
  want.ZrusUsage.ZrNproc = 24;
  want.ZrusUsage.ZrEnters = 25;
  want.ZrusUsage.ZrIo = 26;
  want.ZrusUsage.ZrIops = 27;
  want.ZrusUsage.ZrCpuF = 34;  // from the CPU fault counter, kept last
  want.ZrusUsage.ZrMemF = std::numeric_limits<int64_t>::min();  // 2^63 bit for bit
  want.ZrusUsage.ZrSwapF = 31;
  want.ZrusUsage.ZrNprocF = 32;
  want.ZrusUsage.ZrEntersF = 33;  // from the session fault counter
  // want leaves every unnamed field at zero, so equality also shows that zru_iof=35 and
  // zru_iopsf=36 land in no field of the record.
  EXPECT_EQ(got.stats[0], want);

  ZrUserStat second;
  second.ZrUid = 1002;
  EXPECT_EQ(got.stats[1], second);
}

// Init succeeds, and the directive makes NbxGetLimits return 5, so the record before it is never
// delivered; 5 maps to the standard errno text.
TEST_F(FixtureTest, FailingGetLimitsGivesItsCodeAndTheHandleIsStillReleased) {
  Write("zrus_id=1001\n@get_limits_fail result=5\n");
  const NbxLimits got = Read();
  EXPECT_EQ(got.result, 5);
  EXPECT_TRUE(got.stats.empty());
  EXPECT_EQ(lib_.NbxGetErrnoDescr(got.result), "Input/output error");
}

// flags=2 marks the failure as disabled, while flags=5 does not. Parse errors all fail init with
// errno 22: an unknown key, a trailing 'x', or 4294967296 (2^32), which is too wide for zr_cpu.
TEST_F(FixtureTest, InitFailures) {
  struct Case {
    std::string name;
    std::string fixture;
    bool disabled;
    int err;
  };
  const Case cases[] = {
      {"disabled flag", "@init_fail errno=1 flags=2\n", true, 1},
      {"other flags", "@init_fail errno=13 flags=5\n", false, 13},
      {"error number only", "@init_fail errno=12\n", false, 12},
      {"unknown field", "zrus_id=1 zru_bogus=2\n", false, 22},
      {"malformed value", "zrus_id=1x\n", false, 22},
      {"value too wide", "zr_cpu=4294967296\n", false, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.fixture);
    const NbxInitResult init = lib_.NbxInit();
    const int err = lib_.NbxGetErrno();
    EXPECT_EQ(init.handle, nullptr);
    EXPECT_EQ(init.disabled, c.disabled);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(lib_.NbxGetErrnoDescr(13), "Permission denied");
}

// The first snapshot gives now=100. The second init consumes the failing snapshot and reports
// disabled. From then on, every reading repeats the last snapshot.
TEST_F(FixtureTest, EachReadingTakesTheNextSnapshotAndTheLastRepeats) {
  Write(
      "zrus_id=1 zru_now=100\n"
      "---\n"
      "# second\n"
      "@init_fail errno=1 flags=2\n"
      "---\n"
      "zrus_id=1 zru_now=300\n"
      "zrus_id=2 zru_now=300\n");
  EXPECT_EQ(Read().stats.at(0).ZrusUsage.ZrNow, 100u);
  const NbxInitResult failed = lib_.NbxInit();
  EXPECT_EQ(failed.handle, nullptr);
  EXPECT_TRUE(failed.disabled);
  for (int i = 0; i < 3; ++i) {
    const NbxLimits got = Read();
    ASSERT_EQ(got.stats.size(), 2u);
    EXPECT_EQ(got.stats[1].ZrusUsage.ZrNow, 300u);
  }
}

// There are 100 snapshots numbered 1 to 100, and 4 threads make 25 readings each. The set can hold
// 100 values from 1 to 100 only if no two readings share a snapshot and none is skipped.
TEST_F(FixtureTest, ConcurrentReadingsEachTakeTheirOwnSnapshot) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::string text;
  for (int k = 1; k <= kThreads * kPerThread; ++k) {
    text += (k > 1 ? "---\n" : "") + std::string("zrus_id=1 zru_now=") + std::to_string(k) + "\n";
  }
  Write(text);
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only seen[t], so the vectors need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const NbxInitResult init = lib_.NbxInit();
        NbxHandleGuard guard(lib_, init.handle);
        if (init.handle == nullptr) continue;
        const NbxLimits got = getLimits(lib_, guard.get());
        if (got.stats.size() == 1) seen[t].push_back(got.stats[0].ZrusUsage.ZrNow);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kPerThread));
}

// Callback for dl_iterate_phdr that records the file name after the last slash of each loaded
// object; returning 0 keeps the walk going.
int onObject(dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<std::set<std::string>*>(data);
  const std::string name = info->dlpi_name;
  const auto slash = name.rfind('/');
  found->insert(slash == std::string::npos ? name : name.substr(slash + 1));
  return 0;
}

// Both libraries must already be mapped in the test process when it runs, under their soname file
// names.
TEST(LoadTimeLinking, BothLimitsLibrariesAreLoadedBySoname) {
  std::set<std::string> found;
  dl_iterate_phdr(onObject, &found);
  EXPECT_TRUE(found.contains("libnbx.so.1"));
  EXPECT_TRUE(found.contains("libzr.so.0"));
}

}  // namespace
}  // namespace zr::nbx
