/*
 * Checks how the debug and verbose switches are derived and published. ComputeDebugFlags is a pure
 * function over given environment entries and arguments. CheckDebug reads the real process
 * environment, which ScopedEnv sets and restores per block, and sets the global IsDebug, IsVerbose
 * and ToolbeltVerbose state.
 */
#include "toolbelt/flags.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "toolbelt/fatal.h"

namespace zr::toolbelt {
namespace {

TEST(FlagsTest, ComputeDebugFlags) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool debug, verbose;
  };
  // Only exact matches count: the value must be "1", names are case sensitive, and a trailing
  // blank or "--debug=1" is ignored. Debug implies verbose, and argument zero is scanned like any
  // other.
  const Case cases[] = {
      {"nothing", {"PATH=/bin"}, {"zr-stats"}, false, false},
      {"env debug", {"ZRSTATS_DEBUG=1"}, {"zr-stats"}, true, true},
      {"env verbose", {"ZRSTATS_VERBOSE=1"}, {"zr-stats"}, false, true},
      {"arg debug", {}, {"zr-stats", "--debug"}, true, true},
      {"arg verbose", {}, {"zr-stats", "--verbose"}, false, true},
      {"program name counts", {}, {"--debug"}, true, true},
      {"debug=yes", {"ZRSTATS_DEBUG=yes"}, {}, false, false},
      {"trailing blank", {"ZRSTATS_DEBUG=1 ", "ZRSTATS_VERBOSE=1 "}, {}, false, false},
      {"--debug=1", {}, {"x", "--debug=1", "--verbose=1"}, false, false},
      {"lower case", {"zrstats_debug=1"}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugFlags got = ComputeDebugFlags(c.env, c.args);
    EXPECT_EQ(got.debug, c.debug);
    EXPECT_EQ(got.verbose, c.verbose);
  }
}

TEST(FlagsTest, CheckDebugSetsAllThreeSwitches) {
  {
    test::ScopedEnv debug("ZRSTATS_DEBUG", std::nullopt);
    test::ScopedEnv verbose("ZRSTATS_VERBOSE", "1");
    const char* argv[] = {"zr-stats"};
    CheckDebug(1, argv);
    EXPECT_FALSE(IsDebug());
    EXPECT_TRUE(IsVerbose());
    EXPECT_TRUE(ToolbeltVerbose());
  }
  {
    test::ScopedEnv debug("ZRSTATS_DEBUG", std::nullopt);
    test::ScopedEnv verbose("ZRSTATS_VERBOSE", std::nullopt);
    const char* argv[] = {"zr-stats", "--debug"};
    CheckDebug(2, argv);
    EXPECT_TRUE(IsDebug());
    EXPECT_TRUE(IsVerbose());
    EXPECT_TRUE(ToolbeltVerbose());
    // A second call without the switch turns all three flags off again, so each call replaces the
    // earlier state rather than adding to it.
    const char* plain[] = {"zr-stats"};
    CheckDebug(1, plain);
    EXPECT_FALSE(IsDebug());
    EXPECT_FALSE(IsVerbose());
    EXPECT_FALSE(ToolbeltVerbose());
  }
}

}  // namespace
}  // namespace zr::toolbelt
