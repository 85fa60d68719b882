#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pm/web_config.h"

namespace zr::pm {
namespace {

// Scrapes that arrive together check their credentials on several server
// threads at once; run under ThreadSanitizer too.
TEST(BasicAuthCheckerConcurrencyTest, ManyThreadsCheckAtOnce) {
  const std::string hash = "$2y$10$" + std::string(53, 'A');
  std::atomic<int> calls{0};
  BasicAuthChecker checker(
      {{"alice", hash}, {"bob", "$2y$10$" + std::string(53, 'B')}},
      [&calls, &hash](const std::string& password, const std::string& setting) {
        ++calls;
        return password == "right" && setting == hash ? setting : std::string("*0");
      });
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong_answers{0};
  std::atomic<int> hashed_on_purpose{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 4) {
          case 0:
          case 1:
            if (!checker.Check("alice", "right")) ++wrong_answers;
            break;
          case 2:
            if (checker.Check("alice", "wrong")) ++wrong_answers;
            ++hashed_on_purpose;
            break;
          default:
            if (checker.Check("mallory", "right")) ++wrong_answers;
            ++hashed_on_purpose;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_answers, 0);
  // Right passwords hash only until one of them has been remembered.
  EXPECT_GE(calls, hashed_on_purpose + 1);
  EXPECT_LE(calls, hashed_on_purpose + kThreads);
}

}  // namespace
}  // namespace zr::pm
