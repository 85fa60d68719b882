#include "toolbelt/verbose_log.h"

#include <gtest/gtest.h>

namespace zr::toolbelt {
namespace {

using namespace std::chrono_literals;

TEST(VerboseLogTest, OperandFormats) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<std::string> plugins = {"UserQuotaPlugin", "GroupQuotaPlugin"};
  const std::map<std::string, std::string> config = {{"b", "2"}, {"a", "1"}};
  const std::map<uint32_t, std::vector<int>> nested = {{1001, {1, 2}}, {7, {}}};
  const std::vector<std::map<std::string, int>> list_of_maps = {{{"k", 1}}, {}};
  const Case cases[] = {
      {JoinOperands("running", "CollectZrUsagesPlugin", "..."),
       "running CollectZrUsagesPlugin ..."},
      {JoinOperands("Reading: ", std::string("/etc/x.conf")), "Reading:  /etc/x.conf"},
      {JoinOperands(5s), "5s"},
      {JoinOperands(60s), "1m0s"},
      {JoinOperands(300s), "5m0s"},
      {JoinOperands(3600s), "1h0m0s"},
      {JoinOperands(1500ms, 6s), "1.5s 6s"},
      {JoinOperands(12, -3, uint64_t{18446744073709551615u}), "12 -3 18446744073709551615"},
      {JoinOperands(true, 'c'), "true c"},
      {JoinOperands(0.25, 100.0, 1e6, 1.5e-5), "0.25 100 1e+06 1.5e-05"},
      {JoinOperands(plugins), "[UserQuotaPlugin GroupQuotaPlugin]"},
      {JoinOperands(std::vector<int>{}), "[]"},
      {JoinOperands(config), "map[a:1 b:2]"},
      {JoinOperands(nested), "map[7:[] 1001:[1 2]]"},
      {JoinOperands(list_of_maps), "[map[k:1] map[]]"},
      {JoinOperands(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(VerboseLogTest, WritesOnlyInVerboseMode) {
  SetDebugFlags({.debug = false, .verbose = false});
  testing::internal::CaptureStderr();
  VerboseLog("hidden", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  SetDebugFlags({.debug = false, .verbose = true});
  testing::internal::CaptureStderr();
  VerboseLog("MainLoop", "exit", "requested", 5s);
  std::string err = testing::internal::GetCapturedStderr();
  SetDebugFlags({});
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err, "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} MainLoop exit requested 5s\n"))
      << err;
}

}  // namespace
}  // namespace zr::toolbelt
