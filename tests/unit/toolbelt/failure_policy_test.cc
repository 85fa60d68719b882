/*
 * Checks RunUnderFailurePolicy. It returns true when the action finishes. On an exception it
 * passes the message to the handler and returns false, except in debug mode, where the exception
 * propagates and the handler is never called.
 */
#include "toolbelt/failure_policy.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zr::toolbelt {
namespace {

// Debug flags are process-wide, so they are cleared before and after each test to keep one test's
// setting out of the next.
class FailurePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDebugFlags({}); }
  void TearDown() override { SetDebugFlags({}); }
};

TEST_F(FailurePolicyTest, AFailureGoesToTheHandlerAndASuccessDoesNot) {
  std::vector<std::string> handled;
  const auto record = [&](std::string_view m) { handled.emplace_back(m); };

  EXPECT_TRUE(RunUnderFailurePolicy([] {}, record));
  EXPECT_TRUE(handled.empty());

  EXPECT_FALSE(RunUnderFailurePolicy([] { throw std::runtime_error("disk full"); }, record));
  EXPECT_EQ(handled, std::vector<std::string>{"disk full"});
}

TEST_F(FailurePolicyTest, DebugModeLetsTheFailureThroughWithoutTheHandler) {
  SetDebugFlags({.debug = true, .verbose = true});
  ASSERT_TRUE(IsDebug());
  bool handled = false;
  EXPECT_THROW(RunUnderFailurePolicy([] { throw std::runtime_error("disk full"); },
                                     [&](std::string_view) { handled = true; }),
               std::runtime_error);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace zr::toolbelt
