/*
 * Tests the daemon's configuration handling: integer and switch parsing, how ApplyConfigMap and
 * ReadKeepStats turn a key/value map into disabled plugins, quota intervals, the unused-page limit
 * and stats retention, the debug lines written while applying, and InitVars reading a conf
 * directory and min-uid file and creating the database. apply builds a fresh Daemon for each case
 * so cases cannot leak into each other. Values that do not parse end the process, so those cases
 * run as death tests that check the exit status and message.
 */
#include "daemon/config.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "toolbelt/flags.h"
#include "toolbelt/number.h"
#include "unit/daemon/log_lines.h"

namespace zr::daemon {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using toolbelt::ConfigMap;

// 24 hours expressed in nanoseconds, the unit KeepStats is compared in.
constexpr nanoseconds kDay = hours(24);

// Only plain decimal digits parse; leading zeros are fine, and 18446744073709551615 is the largest
// uint64_t while one more yields nullopt. Signs, spaces, underscores, suffixes and a hex prefix
// all fail.
TEST(ConfigParse, UnsignedAcceptsDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"5s", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(toolbelt::ParseIntegerText<uint64_t>(c.text), c.want);
  }
}

// One leading + or - is allowed; a lone sign, a doubled sign or trailing letters fail, and the
// range ends exactly at the int64_t min and max.
TEST(ConfigParse, SignedTakesAnOptionalSign) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(toolbelt::ParseIntegerText<int64_t>(c.text), c.want);
  }
}

// Matching ignores case but is otherwise exact: only yes, true and 1 enable, so on, y, a trailing
// space or a longer word do not.
TEST(ConfigParse, SwitchEnablesOnlyYesTrueOrOne) {
  struct Case {
    std::string value;
    bool enables;
  };
  const std::vector<Case> cases = {
      {"yes", true}, {"Yes", true},   {"YES", true},    {"true", true},     {"TrUe", true},
      {"1", true},   {"on", false},   {"y", false},     {"", false},        {"0", false},
      {"2", false},  {"yes ", false}, {"truee", false}, {"enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    EXPECT_EQ(SwitchEnables(c.value), c.enables);
  }
}

struct Applied {
  std::vector<std::string> disabled;
  nanoseconds user_interval;
  nanoseconds group_interval;
  int64_t max_unused_db_pages;
  nanoseconds keep_stats;
};

// Entries 4 and 5 of Plugins() are read as the user and group quota plugins, matching the table
// order in which UserQuotaPlugin and GroupQuotaPlugin come fifth and sixth.
Applied apply(const ConfigMap& config) {
  Daemon daemon;
  ApplyConfigMap(daemon, config);
  ReadKeepStats(daemon);
  return {daemon.DisabledPlugins(), daemon.Plugins()[4].Interval, daemon.Plugins()[5].Interval,
          daemon.MaxUnusedDbPages(), daemon.KeepStats()};
}

// With no keys both quota plugins are disabled, intervals are 300 s, the page limit is 1000 and 7
// days are kept; a Save*Quota switch that enables a plugin removes it from the disabled list.
TEST(ApplyConfig, KeysTakeEffect) {
  const std::vector<std::string> both = {"UserQuotaPlugin", "GroupQuotaPlugin"};
  const std::vector<std::string> group_only = {"GroupQuotaPlugin"};
  const std::vector<std::string> user_only = {"UserQuotaPlugin"};
  struct Case {
    std::string name;
    ConfigMap config;
    Applied want;
  };
  // An interval is parsed only for an enabled plugin, so junk under a disabled one is ignored;
  // empty keeps 300 s and 0 is kept as 0. 9223372036 s is the largest whole-second count that fits
  // in int64 nanoseconds. max_unused_db_pages keeps 1000 for empty, zero or negative text but
  // takes +20. 106751 days is the largest count that fits: 106751 × 86400 = 9223286400 s, under
  // 9223372036 s.
  const std::vector<Case> cases = {
      {"no keys", {}, {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"user Yes",
       {{"SaveUserQuota", "Yes"}},
       {group_only, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"user on", {{"SaveUserQuota", "on"}}, {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"user y", {{"SaveUserQuota", "y"}}, {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"group TRUE",
       {{"SaveGroupQuota", "TRUE"}},
       {user_only, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"user interval 60",
       {{"SaveUserQuota", "1"}, {"UserQuotaIntervalSec", "60"}},
       {group_only, seconds(60), seconds(300), 1000, 7 * kDay}},
      {"bad interval of a disabled plugin is not parsed",
       {{"UserQuotaIntervalSec", "soon"}, {"GroupQuotaIntervalSec", "-5"}},
       {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"empty interval keeps the default",
       {{"SaveGroupQuota", "yes"}, {"GroupQuotaIntervalSec", ""}},
       {user_only, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"interval 0 runs every loop",
       {{"SaveGroupQuota", "yes"}, {"GroupQuotaIntervalSec", "0"}},
       {user_only, seconds(300), seconds(0), 1000, 7 * kDay}},
      {"largest interval",
       {{"SaveUserQuota", "true"}, {"UserQuotaIntervalSec", "9223372036"}},
       {group_only, seconds(9223372036), seconds(300), 1000, 7 * kDay}},
      {"max pages -5 ignored",
       {{"max_unused_db_pages", "-5"}},
       {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"max pages 0 ignored",
       {{"max_unused_db_pages", "0"}},
       {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"max pages empty",
       {{"max_unused_db_pages", ""}},
       {both, seconds(300), seconds(300), 1000, 7 * kDay}},
      {"max pages +20",
       {{"max_unused_db_pages", "+20"}},
       {both, seconds(300), seconds(300), 20, 7 * kDay}},
      {"keep 0 days",
       {{"keep_stats_days", "0"}},
       {both, seconds(300), seconds(300), 1000, nanoseconds(0)}},
      {"keep 30 days",
       {{"keep_stats_days", "30"}},
       {both, seconds(300), seconds(300), 1000, 30 * kDay}},
      {"keep most days",
       {{"keep_stats_days", "106751"}},
       {both, seconds(300), seconds(300), 1000, seconds(int64_t{106751} * 86400)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied got = apply(c.config);
    EXPECT_EQ(got.disabled, c.want.disabled);
    EXPECT_EQ(got.user_interval, c.want.user_interval);
    EXPECT_EQ(got.group_interval, c.want.group_interval);
    EXPECT_EQ(got.max_unused_db_pages, c.want.max_unused_db_pages);
    EXPECT_EQ(got.keep_stats, c.want.keep_stats);
  }
}

// A value that does not parse ends the process with status 2 and names the option. 9223372037 s
// and 106752 days (9223372800 s) are each just past what int64 nanoseconds hold; keep_stats_days
// is rejected even when empty, unlike an interval key, where empty keeps the default.
TEST(ApplyConfigDeathTest, BadValuesAbortWithStatusTwo) {
  struct Case {
    ConfigMap config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"SaveUserQuota", "1"}, {"UserQuotaIntervalSec", "-5"}},
       "Error parsing value of UserQuotaIntervalSec option"},
      {{{"SaveGroupQuota", "yes"}, {"GroupQuotaIntervalSec", "5m"}},
       "Error parsing value of GroupQuotaIntervalSec option"},
      // One second more than 64-bit nanoseconds can hold.
      {{{"SaveUserQuota", "1"}, {"UserQuotaIntervalSec", "9223372037"}},
       "Error parsing value of UserQuotaIntervalSec option"},
      {{{"max_unused_db_pages", "many"}}, "Error parsing value of max_unused_db_pages option"},
      {{{"keep_stats_days", ""}}, "Error parsing value of keep_stats_days option"},
      {{{"keep_stats_days", "-1"}}, "Error parsing value of keep_stats_days option"},
      {{{"keep_stats_days", "7d"}}, "Error parsing value of keep_stats_days option"},
      {{{"keep_stats_days", "106752"}}, "Error parsing value of keep_stats_days option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // EXPECT_EXIT runs apply in a child process, so its exit does not end the test binary.
    EXPECT_EXIT(apply(c.config), ::testing::ExitedWithCode(2), c.message);
  }
}

class VerboseTest : public ::testing::Test {
 protected:
  // SetDebugFlags({false, true}) enables the debug output captured by these tests; TearDown resets
  // the flags so later tests produce none.
  void SetUp() override { toolbelt::SetDebugFlags({false, true}); }
  void TearDown() override { toolbelt::SetDebugFlags({}); }
};

TEST_F(VerboseTest, ApplyConfigWritesItsDebugLines) {
  Daemon daemon;
  ::testing::internal::CaptureStderr();
  ApplyConfigMap(daemon,
                 {{"SaveGroupQuota", "yes"}, {"GroupQuotaIntervalSec", "3600"}, {"a", "b"}});
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  // The map is printed sorted by key, unknown keys such as a included, and intervals are printed
  // in hours, minutes and seconds: 3600 s as 1h0m0s, the 300 s default as 5m0s.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Configuration: map[GroupQuotaIntervalSec:3600 SaveGroupQuota:yes a:b]",
                       "disabled_plugins = [UserQuotaPlugin]",
                       "UserQuotaPlugin interval = 5m0s",
                       "GroupQuotaPlugin interval = 1h0m0s",
                   }));
}

TEST_F(VerboseTest, NoConfigurationDisablesBothQuotaPlugins) {
  Daemon daemon;
  ::testing::internal::CaptureStderr();
  // An empty map leaves both quota plugins in the disabled list, user before group.
  ApplyConfigMap(daemon, {});
  const auto lines = testing::WithoutPrefix(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Configuration: map[]",
                       "disabled_plugins = [UserQuotaPlugin GroupQuotaPlugin]",
                       "UserQuotaPlugin interval = 5m0s",
                       "GroupQuotaPlugin interval = 5m0s",
                   }));
}

class InitVarsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh mkdtemp directory containing conf.d; the database's parent srv/zr-stats
  // is not created here, so InitVars must create it.
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "initvars-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    paths_.conf_dir = root_ + "/conf.d";
    paths_.min_uid_file = root_ + "/zr.min.uid";
    paths_.db_path = root_ + "/srv/zr-stats/zr-stats.db";
    std::filesystem::create_directory(paths_.conf_dir);
  }
  // remove_all also deletes the database directory that InitVars created.
  void TearDown() override { std::filesystem::remove_all(root_); }

  void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string root_;
  toolbelt::Paths paths_;
};

// Only files ending in .conf are read, so the SaveGroupQuota in pm.ini is ignored and
// GroupQuotaPlugin stays disabled. InitVars must create the database directory with mode 0700 and
// three tables, compared by name in alphabetical order.
TEST_F(InitVarsTest, ReadsEverythingAndCreatesTheDatabase) {
  writeFile(paths_.conf_dir + "/10-zr.conf", "SaveUserQuota = yes\nkeep_stats_days = 3\n");
  writeFile(paths_.conf_dir + "/pm.ini", "SaveGroupQuota = yes\n");    // not a .conf file
  writeFile(paths_.min_uid_file, std::string("\xf4\x01\x00\x00", 4));  // 500
  const char* argv[] = {"zr-stats-daemon", nullptr};
  Daemon daemon(paths_);
  InitVars(daemon, 1, argv);

  EXPECT_EQ(daemon.MinUid(), 500u);
  EXPECT_EQ(daemon.DisabledPlugins(), std::vector<std::string>{"GroupQuotaPlugin"});
  EXPECT_EQ(daemon.KeepStats(), 3 * kDay);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/srv/zr-stats").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(daemon.Db()
                .sql()
                .execAndGet("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                            "WHERE type = 'table' ORDER BY name)")
                .getString(),
            "group_quota load_stats user_quota");
}

// A two-byte min-uid file, shorter than the four-byte one used above, ends the process with status
// 1 rather than the 2 used for configuration errors.
TEST_F(InitVarsTest, ShortMinUidFileIsFatal) {
  writeFile(paths_.min_uid_file, "\x01\x02");
  const char* argv[] = {"zr-stats-daemon", nullptr};
  Daemon daemon(paths_);
  EXPECT_EXIT(InitVars(daemon, 1, argv), ::testing::ExitedWithCode(1),
              "Error: failed to get min uid - ");
}

}  // namespace
}  // namespace zr::daemon
