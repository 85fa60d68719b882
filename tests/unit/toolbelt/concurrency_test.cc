// Toolbelt operations that threads call at the same time; also run under
// ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "toolbelt/log.h"
#include "toolbelt/subprocess.h"

namespace zr::toolbelt {
namespace {

// Four threads each run /bin/cat five times with their own input. Each writes only its own slot of
// the pre-sized results vector, so no slot is shared. A thread stops at its first wrong result, so
// that result is the one checked.
TEST(ConcurrencyTest, SubprocessFromThreads) {
  constexpr int kThreads = 4;
  std::vector<SubprocessResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, i] {
      for (int round = 0; round < 5; ++round) {
        results[i] = Subprocess("/bin/cat", {}, "thread " + std::to_string(i));
        if (results[i].error || results[i].output != "thread " + std::to_string(i)) return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].output, "thread " + std::to_string(i));
    EXPECT_EQ(results[i].error, std::nullopt);
  }
}

// Four threads write 50 lines each, 200 in all. Every line must be 3021 bytes: 20 bytes of prefix,
// the one-digit thread number and 3000 x. Any interleaving of two lines would therefore break a
// length.
TEST(ConcurrencyTest, LogLinesStayWhole) {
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
