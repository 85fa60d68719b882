/*
 * Unit tests for the test support helpers: TempDir cleanup and exact file modes, ScopedEnv
 * restoring the environment, RunProcess reporting exit status, output streams and environment, and
 * BackgroundProcess waiting for output, delivering signals and killing its process group on
 * destruction. Each test builds its own objects, and several run small sh scripts whose behaviour
 * the expectations rely on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// Both inner and locked end up 0000, so removal must make each readable before listing it; inner
// is locked first because once locked is 0000 its child can no longer be reached.
TEST(TempDirTest, RemovesTreeWithUnreadableDirectories) {
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    dir.Write("a/b/c.txt", "x");
    std::string locked = dir.MakeDir("a/locked", 0755);
    dir.Write("a/locked/inner/f", "y");
    ASSERT_EQ(::chmod((locked + "/inner").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
    EXPECT_EQ(ReadFileText(dir.Path("a/b/c.txt")), "x");
  }
  struct stat st {};
  // A failing lstat shows the whole tree, including its root, is gone once the TempDir leaves
  // scope.
  EXPECT_NE(::lstat(kept.c_str(), &st), 0);
}

TEST(TempDirTest, WriteSetsExactMode) {
  TempDir dir;
  // Under umask 0077 a mode passed only to open would lose its group and other bits; getting 0664
  // back shows the mode is set explicitly afterwards.
  mode_t old = ::umask(0077);
  std::string path = dir.Write("f", "", 0664);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST(ScopedEnvTest, RestoresPreviousState) {
  ::unsetenv("ZR_SUPPORT_TEST_VAR");
  {
    ScopedEnv set("ZR_SUPPORT_TEST_VAR", "1");
    EXPECT_STREQ(std::getenv("ZR_SUPPORT_TEST_VAR"), "1");
    {
      ScopedEnv unset("ZR_SUPPORT_TEST_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("ZR_SUPPORT_TEST_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("ZR_SUPPORT_TEST_VAR"), "1");
  }
  EXPECT_EQ(std::getenv("ZR_SUPPORT_TEST_VAR"), nullptr);
}

TEST(RunProcessTest, CapturesStatusOutputsAndEnvironment) {
  // The variable is placed in this process's environment so unset_env has an inherited value to
  // remove; ${VAR-unset} prints unset only when the variable is absent, not merely empty.
  ScopedEnv inherited("ZR_SUPPORT_DROP", "gone");
  ProcessOptions options;
  options.env = {{"ZR_SUPPORT_X", "42"}};
  options.unset_env = {"ZR_SUPPORT_DROP"};
  options.stdin_text = "in\n";
  ProcessResult r =
      RunProcess({"sh", "-c",
                  "read line; echo \"$line:$ZR_SUPPORT_X:${ZR_SUPPORT_DROP-unset}\"; echo e >&2; "
                  "exit 3"},
                 options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "in:42:unset\n");
  EXPECT_EQ(r.err, "e\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcessTest, SignalDeathIsNegative) {
  // A death by signal is reported as the negated signal number, here -SIGTERM.
  ProcessResult r = RunProcess({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.exit_code, -SIGTERM);
}

TEST(RunProcessTest, TimeoutKillsTheProgram) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  // sleep 30 outlasts the 200 ms timeout, so the result comes from the kill and reports -SIGKILL
  // with timed_out set.
  ProcessResult r = RunProcess({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
}

TEST(RunProcessTest, MissingProgramThrows) {
  EXPECT_THROW(RunProcess({"/nonexistent/zr-program"}), std::runtime_error);
}

TEST(BackgroundProcessTest, OutputIsReadableWhileRunningAndSignalsArrive) {
  auto process = BackgroundProcess::Start(
      {"sh", "-c", "trap 'echo bye; exit 7' USR1; echo ready >&2; while :; do sleep 0.05; done"});
  ASSERT_TRUE(process.WaitForOutput("ready", seconds(10)));
  process.Signal(SIGUSR1);
  ProcessResult r = process.Wait(seconds(10));
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "bye\n");
  EXPECT_EQ(r.err, "ready\n");
}

TEST(BackgroundProcessTest, WaitForOutputGivesUpWhenProgramEnds) {
  auto process = BackgroundProcess::Start({"sh", "-c", "echo other >&2"});
  // The program exits without ever printing the awaited text, and the expected false comes once it
  // has ended.
  EXPECT_FALSE(process.WaitForOutput("never", seconds(30)));
  EXPECT_EQ(process.Wait(seconds(10)).err, "other\n");
}

TEST(BackgroundProcessTest, DestructorKillsTheGroup) {
  TempDir dir;
  std::string pid_file = dir.Path("child.pid");
  pid_t child = 0;
  {
    auto process = BackgroundProcess::Start(
        {"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; echo started >&2; wait"});
    ASSERT_TRUE(process.WaitForOutput("started", seconds(10)));
    child = std::stoi(ReadFileText(pid_file));
  }
  // The grandchild was in the group: it is gone (or a zombie of init) now.
  bool gone = false;
  // Polls up to 200 times with 10 ms pauses, about two seconds; a missing /proc entry or state Z
  // after the command name in stat counts as gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat;
    try {
      stat = ReadFileText("/proc/" + std::to_string(child) + "/stat");
    } catch (const std::runtime_error&) {
      gone = true;
      break;
    }
    gone = stat.find(") Z") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zr::test
