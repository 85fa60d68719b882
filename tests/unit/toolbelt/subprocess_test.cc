#include "toolbelt/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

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

TEST(SubprocessTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  SubprocessResult got = Subprocess("/bin/cat", {}, input);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_TRUE(got.output == input) << "output of " << got.output.size() << " bytes differs";
}

TEST(SubprocessTest, ProgramThatIgnoresLargeInputDoesNotKillUs) {
  SubprocessResult got = Subprocess("/bin/sh", {"-c", "echo early"}, std::string(4 << 20, 'x'));
  EXPECT_EQ(got.output, "early\n");
  EXPECT_EQ(got.error, std::nullopt);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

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

TEST(SubprocessDeathTest, CheckSubprocessFailureIsFatal) {
  EXPECT_EQ(CheckSubprocess("/bin/echo", {"ok"}), "ok\n");
  EXPECT_EXIT(CheckSubprocess("/bin/sh", {"-c", "echo partial; exit 3"}),
              ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Error running /bin/sh -c echo partial; exit 3 : exit status 3 "
              "output: partial\n\n$");
}

}  // namespace
}  // namespace zr::toolbelt
