/*
 * Tests the stderr log helpers. LogLine writes the local-time "YYYY/MM/DD HH:MM:SS " stamp from
 * LogPrefix, then the message and a newline. LogOnce writes only while the caller's flag is false
 * and then sets it, so the caller clears the flag to allow another line.
 */
#include "toolbelt/log.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_env.h"

namespace zr::toolbelt {
namespace {

// Reads a prefix as if it were UTC, so two prefixes taken under different TZ values differ by the
// zone offset in seconds.
std::time_t parsePrefix(const std::string& prefix) {
  std::tm tm{};
  const char* end = strptime(prefix.c_str(), "%Y/%m/%d %H:%M:%S ", &tm);
  EXPECT_NE(end, nullptr) << prefix;
  return timegm(&tm);
}

TEST(LogTest, LineIsPrefixMessageNewline) {
  testing::internal::CaptureStderr();
  LogLine("running SaveZrUsagesPlugin ...");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err,
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} running SaveZrUsagesPlugin "
      "\\.\\.\\.\n"))
      << err;
}

TEST(LogTest, LogOnceWritesAgainOnlyAfterTheFlagIsCleared) {
  bool logged = false;
  testing::internal::CaptureStderr();
  LogOnce(logged, "disk full");
  LogOnce(logged, "disk full");
  logged = false;  // the step succeeded in between
  LogOnce(logged, "disk full");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged);
  size_t lines = 0;
  for (size_t at = err.find("disk full\n"); at != std::string::npos;
       at = err.find("disk full\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << err;
}

TEST(LogTest, PrefixIsLocalTime) {
  std::string utc, india;
  {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    utc = LogPrefix();
  }
  {
    test::ScopedEnv tz("TZ", "Asia/Kolkata");
    tzset();
    india = LogPrefix();
  }
  // Runs tzset again after ScopedEnv has restored TZ, so later code sees the original zone.
  tzset();
  // Asia/Kolkata is UTC+05:30 all year; the two calls may straddle a second.
  long diff = static_cast<long>(parsePrefix(india) - parsePrefix(utc));
  EXPECT_GE(diff, 19800);
  EXPECT_LE(diff, 19801);
  // Twenty characters: 10 for the date, a blank, 8 for the time and the trailing blank.
  EXPECT_EQ(utc.size(), 20u);
  EXPECT_EQ(utc.back(), ' ');
}

}  // namespace
}  // namespace zr::toolbelt
