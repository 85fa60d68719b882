// Each stop signal ends the daemon cleanly after its current loop, with the
// signal's name in the verbose log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// Built binary, run inside each sandbox.
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";

TEST(StopSignalsE2E, InterruptAndQuitStopTheDaemonCleanly) {
  struct Case {
    int sig;
    std::string line;
  };
  // The text each signal's name adds to the verbose log.
  const std::vector<Case> cases = {{SIGINT, "Interrupt\n"}, {SIGQUIT, "Quit\n"}};
  // Side by side: one daemon per signal.
  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<BackgroundProcess> daemons;
  // All daemons start before any is signalled, so they run side by side.
  for (size_t i = 0; i < cases.size(); ++i) {
    boxes.push_back(std::make_unique<Sandbox>());
    boxes.back()->MakeDir("/etc/zr-stats/conf.d");
    RunOptions o;
    o.unset_env = {"ZRSTATS_DEBUG"};
    o.env["ZRSTATS_VERBOSE"] = "1";
    daemons.push_back(boxes.back()->Start({kDaemon}, o));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    // The collector's first run has started, so the signal arrives during a loop that must still
    // finish.
    ASSERT_TRUE(daemons[i].WaitForOutput("running CollectZrUsagesPlugin ...", seconds(20)))
        << daemons[i].Stderr();
    daemons[i].Signal(cases[i].sig);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    const ProcessResult r = daemons[i].Wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Nothing goes to stdout; every log line is on stderr.
    EXPECT_EQ(r.out, "");
    for (const std::string& line :
         {cases[i].line, std::string("MainLoop exit requested"), std::string("MainLoop end")}) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace zr::test
