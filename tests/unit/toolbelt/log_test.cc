#include "toolbelt/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "support/scoped_env.h"

namespace zr::toolbelt {
namespace {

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
  tzset();
  // Asia/Kolkata is UTC+05:30 all year; the two calls may straddle a second.
  long diff = static_cast<long>(parsePrefix(india) - parsePrefix(utc));
  EXPECT_GE(diff, 19800);
  EXPECT_LE(diff, 19801);
  EXPECT_EQ(utc.size(), 20u);
  EXPECT_EQ(utc.back(), ' ');
}

TEST(LogTest, ConcurrentLinesStayWhole) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  const std::string long_text(3000, 'x');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&long_text, t] {
      for (int i = 0; i < 50; ++i) LogLine(std::to_string(t) + long_text);
    });
  }
  for (auto& thread : threads) thread.join();
  std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = err.substr(start, end - start);
    ASSERT_EQ(line.size(), 20u + 1 + long_text.size()) << "line " << lines;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace zr::toolbelt
