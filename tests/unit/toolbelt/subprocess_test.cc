/*
 * Tests Subprocess, which runs a program without a shell, with an argument list, optional input
 * and an optional time limit. It returns stdout and an Error string, or nullopt on success, and
 * does not capture stderr. The error reads "exit status N", "signal: …", "fork/exec PATH: reason"
 * when the start fails, or the TimeLimitText message. CheckSubprocess returns the output, or logs
 * one line and exits. The /proc helpers confirm that processes killed at the limit are really
 * gone.
 */
#include "toolbelt/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zr::toolbelt {
namespace {

TEST(SubprocessTest, Results) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::string want_output;
    Error want_error;
  };
  // With no input the child sees end of input at once, so cat returns. "$HOME *" reaching echo
  // unexpanded shows no shell takes part.
  const Case cases[] = {
      {"success", "/bin/echo", {"a", "b c"}, "", "a b c\n", std::nullopt},
      {"exit 1 keeps output, drops stderr",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; exit 1"},
       "",
       "out\n",
       "exit status 1"},
      {"input fed", "/bin/cat", {}, "line1\nline2", "line1\nline2", std::nullopt},
      {"no input reads /dev/null", "/bin/sh", {"-c", "cat; echo done"}, "", "done\n", std::nullopt},
      {"killed", "/bin/sh", {"-c", "echo x; kill -KILL $$"}, "", "x\n", "signal: killed"},
      {"terminated", "/bin/sh", {"-c", "kill -TERM $$"}, "", "", "signal: terminated"},
      {"no shell", "/bin/echo", {"$HOME", "*"}, "", "$HOME *\n", std::nullopt},
      {"missing program",
       "/nonexistent/zr-tool",
       {},
       "",
       "",
       "fork/exec /nonexistent/zr-tool: No such file or directory"},
      {"not executable", "/etc/passwd", {}, "", "", "fork/exec /etc/passwd: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubprocessResult got = Subprocess(c.program, c.args, c.input);
    EXPECT_EQ(got.output, c.want_output);
    EXPECT_EQ(got.error, c.want_error);
  }
}

// Over 3 MiB each way exceeds a pipe buffer, so writing all input before reading any output would
// block both sides; matching output shows both are handled together.
TEST(SubprocessTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  SubprocessResult got = Subprocess("/bin/cat", {}, input);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_TRUE(got.output == input) << "output of " << got.output.size() << " bytes differs";
}

// The shell exits without reading 4 MiB of input, so writes to it fail; no pending SIGPIPE
// afterwards shows the test process is not hit by that signal.
TEST(SubprocessTest, ProgramThatIgnoresLargeInputDoesNotKillUs) {
  SubprocessResult got = Subprocess("/bin/sh", {"-c", "echo early"}, std::string(4 << 20, 'x'));
  EXPECT_EQ(got.output, "early\n");
  EXPECT_EQ(got.error, std::nullopt);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// SIGTERM is blocked in the parent, yet the child dies from it before echo runs, so the child
// starts with an unblocked signal mask.
TEST(SubprocessTest, ChildDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  SubprocessResult got = Subprocess("/bin/sh", {"-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(got.output, "");
  EXPECT_EQ(got.error, "signal: terminated");
}

// Whether the process is gone or a zombie that only waits to be reaped.
bool isDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows the last ')' and a blank, because the command name in parentheses may
  // itself contain ')'. A stat file that cannot be read counts as the process being gone.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Polls every 10 ms until the process is gone or a zombie, returning false once the deadline
// passes.
bool becomesDead(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!isDead(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(SubprocessTest, TimeLimit) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<std::string> args;  // of /bin/sh
    milliseconds limit;
    std::string want_output_prefix;
    Error want_error;
  };
  // The program must be stopped at the limit even when it closes its output or ignores SIGTERM.
  // Only a prefix of the output is compared, since "yes" writes an unknown amount before the kill.
  const Case cases[] = {
      {"ends in time", {"-c", "echo done"}, milliseconds(10000), "done\n", std::nullopt},
      {"exit status within the limit", {"-c", "exit 4"}, milliseconds(10000), "", "exit status 4"},
      {"never ends; output so far kept",
       {"-c", "echo partial; exec sleep 600"},
       milliseconds(300),
       "partial\n",
       "killed after the time limit of 300ms"},
      {"closes its output, keeps running",
       {"-c", "exec >&-; sleep 600"},
       milliseconds(300),
       "",
       "killed after the time limit of 300ms"},
      {"writes without pause",
       {"-c", "yes"},
       milliseconds(300),
       "y\ny\n",
       "killed after the time limit of 300ms"},
      {"ignores SIGTERM",
       {"-c", "trap '' TERM; while :; do sleep 1; done"},
       milliseconds(300),
       "",
       "killed after the time limit of 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    SubprocessResult got = Subprocess("/bin/sh", c.args, {}, c.limit);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.output.substr(0, c.want_output_prefix.size()), c.want_output_prefix);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_LT(took, c.limit + std::chrono::seconds(5));
  }
}

TEST(SubprocessTest, TimeLimitKillsTheProgramsChildrenToo) {
  // The shell starts two children; one of them keeps the output open, so
  // without the group kill the run could never end.
  SubprocessResult got =
      Subprocess("/bin/sh", {"-c", "sleep 600 & echo $!; sh -c 'echo $$; exec sleep 600' & wait"},
                 {}, std::chrono::milliseconds(500));
  EXPECT_EQ(got.error, "killed after the time limit of 500ms");
  // Each output line holds one pid: the background sleep from $!, and the inner shell from $$,
  // which exec keeps for its sleep.
  std::vector<pid_t> children;
  size_t at = 0;
  while (at < got.output.size()) {
    const size_t end = got.output.find('\n', at);
    children.push_back(static_cast<pid_t>(std::stol(got.output.substr(at, end - at))));
    at = end == std::string::npos ? got.output.size() : end + 1;
  }
  ASSERT_EQ(children.size(), 2u) << got.output;
  for (pid_t child : children) EXPECT_TRUE(becomesDead(child, std::chrono::seconds(10))) << child;
}

TEST(SubprocessTest, TimeLimitText) {
  // A minute or more is written in minutes and seconds, 60 s as 1m0s.
  EXPECT_EQ(TimeLimitText(std::chrono::seconds(60)), "killed after the time limit of 1m0s");
}

TEST(SubprocessDeathTest, CheckSubprocessFailureIsFatal) {
  // On failure the log line carries the program, its arguments joined by spaces, the error and the
  // output, then the process exits with code 1. The output's own newline and the line's newline
  // give the two at the end.
  EXPECT_EQ(CheckSubprocess("/bin/echo", {"ok"}), "ok\n");
  EXPECT_EXIT(CheckSubprocess("/bin/sh", {"-c", "echo partial; exit 3"}),
              ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Error running /bin/sh -c echo partial; exit 3 : exit status 3 "
              "output: partial\n\n$");
  EXPECT_EXIT(CheckSubprocess("/bin/sh", {"-c", "echo partial; exec sleep 600"}, {},
                              std::chrono::milliseconds(200)),
              ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Error running /bin/sh -c echo partial; exec sleep 600 : "
              "killed after the time limit of 200ms output: partial\n\n$");
}

}  // namespace
}  // namespace zr::toolbelt
