/*
 * Tests ReadLimits, which opens a handle, reads the records and passes them through optional
 * expect, keep, take and debug callbacks, returning a LimitsError on failure. The cases check the
 * error kind, number and text for each failure. They also check that only kept records are
 * validated and taken, in library order, and that a throwing callback still lets the handle and
 * record array be released.
 */
#include "nbx/limits_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nbx_standin.h"
#include "standin_fixture.h"

namespace zr::nbx {
namespace {

using ReadLimitsTest = StandinFixtureTest;

// A disabled library reports code 0 and empty text, even though its fixture carries errno 1.
TEST_F(ReadLimitsTest, FailuresAreTypedWithTheLibrarysNumberAndText) {
  struct Case {
    std::string name;
    std::string fixture;
    LimitsError::Kind kind;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"disabled", "@init_fail errno=1 flags=2\n", LimitsError::Kind::kDisabled, 0, ""},
      {"init", "@init_fail errno=13\n", LimitsError::Kind::kInit, 13, "Permission denied"},
      {"get limits", "zrus_id=1001\n@get_limits_fail result=5\n", LimitsError::Kind::kGetLimits, 5,
       "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.fixture);
    // Restarts the reading count so that each case reads its own fixture from the first snapshot.
    nbx_standin_reset_readings();
    int taken = 0;
    const std::optional<LimitsError> got = ReadLimits(
        lib_,
        {.expect = {}, .keep = {}, .take = [&taken](const ZrUserStat&) { ++taken; }, .debug = {}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(taken, 0);
    // Handles are checked for each case here, not only at TearDown, so a leak is tied to its case.
    EXPECT_EQ(nbx_standin_live_handles(), 0);
  }
}

// keep sees all three records in order and drops uid 5. Uid 1001's CPU usage of -2 and CPU limit
// of -3 are zeroed and logged, usage line first, while its I/O of -4 stays.
TEST_F(ReadLimitsTest, KeptRecordsAreValidatedAndTakenInLibraryOrder) {
  Write(
      "zrus_id=5 zru_cpu=-1\n"
      "zrus_id=1001 zru_cpu=-2 zr_cpu=-3 zru_io=-4\n"
      "zrus_id=1000 zru_cpu=7\n");
  std::vector<size_t> expected;
  std::vector<uint32_t> kept_asked;
  std::vector<ZrUserStat> taken;
  std::vector<std::string> lines;
  const std::optional<LimitsError> got =
      ReadLimits(lib_, {.expect = [&](size_t count) { expected.push_back(count); },
                        .keep =
                            [&](const ZrUserStat& record) {
                              kept_asked.push_back(record.ZrUid);
                              return record.ZrUid >= 1000;
                            },
                        .take = [&](const ZrUserStat& record) { taken.push_back(record); },
                        .debug = [&](std::string_view line) { lines.emplace_back(line); }});
  ASSERT_FALSE(got);
  // expect receives the library's count of 3 before filtering, not the 2 records kept.
  EXPECT_EQ(expected, std::vector<size_t>{3});
  EXPECT_EQ(kept_asked, (std::vector<uint32_t>{5, 1001, 1000}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].ZrUid, 1001u);
  EXPECT_EQ(taken[0].ZrusUsage.ZrCpu, 0);
  EXPECT_EQ(taken[0].ZrusLimits.ZrCpu, 0);
  EXPECT_EQ(taken[0].ZrusUsage.ZrIo, -4);  // not a checked field
  EXPECT_EQ(taken[1].ZrUid, 1000u);
  EXPECT_EQ(taken[1].ZrusUsage.ZrCpu, 7);
  // The left-out record is not validated: no line for uid 5.
  const std::vector<std::string> want = {"Validation: new_st.ZrusUsage.ZrCpu -2 < 0",
                                         "Validation: new_st.ZrusLimits.ZrCpu -3 < 0"};
  EXPECT_EQ(lines, want);
}

TEST_F(ReadLimitsTest, ACallbackThatThrowsStillReleasesHandleAndArray) {
  Write("zrus_id=1001\nzrus_id=1002\n");
  int taken = 0;
  EXPECT_THROW(ReadLimits(lib_, {.expect = {},
                                 .keep = {},
                                 .take =
                                     [&taken](const ZrUserStat&) {
                                       ++taken;
                                       throw std::runtime_error("full");
                                     },
                                 .debug = {}}),
               std::runtime_error);
  // take throws on the first record, so the second is never delivered and the exception leaves
  // ReadLimits.
  EXPECT_EQ(taken, 1);
  // TearDown checks the stand-in's counters.
}

}  // namespace
}  // namespace zr::nbx
