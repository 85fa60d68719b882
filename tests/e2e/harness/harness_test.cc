/*
 * Checks the Sandbox harness that the end-to-end tests rely on. Programs started through Run or
 * Start see files staged with WriteFile, MakeDir, InstallTool, AddUser and AddGroup at their usual
 * system paths, laid over the host tree, while their writes land under root() and never on the
 * host. The tests also cover hiding host files with Remove, passing environment and stdin,
 * starting programs concurrently, pids and signals, running as another uid and gid, the HostPath
 * mapping, and exit codes, including the nsrun helper called directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// lstat rather than stat, so a dangling symlink still counts as present; this looks at the host
// tree, outside any sandbox.
bool hostHas(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The pid makes the names differ between test processes running at once and unlikely to exist on
// the host already.
std::string uniqueName() { return "zr-harness-" + std::to_string(::getpid()); }

TEST(HarnessTest, WritesLandInTheSandboxNotOnTheHost) {
  Sandbox sb;
  std::string name = uniqueName();
  std::vector<std::string> fixed = {"/etc/" + name + "/x", "/usr/sbin/" + name, "/usr/bin/" + name,
                                    "/srv/" + name, "/var/log/" + name};
  std::string script;
  for (const auto& path : fixed) {
    // Precondition: without this, the later check that the host still lacks the path would prove
    // nothing.
    ASSERT_FALSE(hostHas(path)) << path;
    // Each path gets its parent created and one line written; the steps are chained with && so any
    // failure makes the script exit nonzero, and the trailing "true" closes the last &&.
    script += "mkdir -p $(dirname " + path + ") && echo inside > " + path + " && ";
  }
  ProcessResult r = sb.Run({"sh", "-c", script + "true"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& path : fixed) {
    SCOPED_TRACE(path);
    // The sandbox sees the file (next check) while the host does not.
    EXPECT_FALSE(hostHas(path));
    EXPECT_EQ(sb.ReadFile(path), "inside\n");
  }
}

TEST(HarnessTest, SandboxFilesAppearAtFixedPathsOverTheHostOnes) {
  Sandbox sb;
  sb.WriteFile("/etc/zr-stats/conf.d/a.conf", "x=1\n");
  sb.WriteFile("/srv/zr-stats/data", "srv\n");
  // Mode 0600 is checked through the "600" that stat -c %a prints below.
  sb.WriteFile("/var/log/zrstats-service.log", "log\n", 0600);
  sb.WriteFile("/etc/hostname", "sandboxed\n");
  // ls /srv and ls /var/log print only the sandbox entries, while /etc/passwd from the host is
  // still found next to the staged /etc files.
  ProcessResult r =
      sb.Run({"sh", "-c",
              "cat /etc/zr-stats/conf.d/a.conf /srv/zr-stats/data /var/log/zrstats-service.log "
              "/etc/hostname; ls /srv; ls /var/log; stat -c %a /var/log/zrstats-service.log; "
              "test -e /etc/passwd && echo host-etc-visible"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "x=1\nsrv\nlog\nsandboxed\nzr-stats\nzrstats-service.log\n600\nhost-etc-visible\n");
}

TEST(HarnessTest, RemoveHidesAHostFile) {
  Sandbox sb;
  ASSERT_TRUE(hostHas("/etc/hostname"));
  // Only the sandbox view loses the file; the host copy is checked again at the end.
  sb.Remove("/etc/hostname");
  ProcessResult r = sb.Run({"sh", "-c", "test -e /etc/hostname && echo present || echo absent"});
  EXPECT_EQ(r.out, "absent\n");
  EXPECT_TRUE(hostHas("/etc/hostname"));
}

TEST(HarnessTest, InstalledToolsRunAtTheirFixedPaths) {
  Sandbox sb;
  struct Case {
    std::string path;
  };
  for (const Case& c : {Case{"/usr/sbin/zr-harness-tool"}, Case{"/usr/bin/zr-harness-tool"}}) {
    SCOPED_TRACE(c.path);
    // The script prints $0 and its arguments and exits 4, so both the invoked path and the status
    // can be checked.
    sb.InstallTool(c.path, "#!/bin/sh\necho \"tool $0 $*\"\nexit 4\n");
    ProcessResult r = sb.Run({c.path, "a", "b"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "tool " + c.path + " a b\n");
    EXPECT_FALSE(hostHas(c.path));
    sb.Remove(c.path);
  }
}

TEST(HarnessTest, EnvironmentAndInputReachTheProgram) {
  Sandbox sb;
  RunOptions options;
  options.env = {{"ZRSTATS_DEBUG", "1"}};
  options.stdin_text = "hello\n";
  // TZ is not in options.env; the expected line assumes it is inherited from the test's
  // environment, and empty when unset.
  ProcessResult r = sb.Run({"sh", "-c", "read l; echo \"$l $ZRSTATS_DEBUG $TZ\""}, options);
  const char* tz = std::getenv("TZ");
  EXPECT_EQ(r.out, "hello 1 " + std::string(tz ? tz : "") + "\n");
}

TEST(HarnessTest, ProgramsStartedSideBySideAllGetTheSandbox) {
  Sandbox sb;
  sb.WriteFile("/etc/zr-stats/side", "yes\n");
  // Started together, as a daemon and a report or a burner are: every one must
  // get its mounts (they once raced over a shared overlay work directory).
  for (int round = 0; round < 10; ++round) {
    std::vector<BackgroundProcess> all;
    // All four are started before any is waited on, so their setups overlap; ten rounds give the
    // race more chances to show.
    for (int i = 0; i < 4; ++i) all.push_back(sb.Start({"cat", "/etc/zr-stats/side"}));
    for (BackgroundProcess& p : all) {
      // Waited on in start order, each with its own 20 s bound.
      const ProcessResult r = p.Wait(std::chrono::seconds(20));
      SCOPED_TRACE(r.err);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "yes\n");
    }
  }
}

TEST(HarnessTest, StartedProgramKeepsThePidAndGetsSignals) {
  Sandbox sb;
  // $$ is the shell's own pid, so matching it against pid() shows that the pid seen from outside
  // belongs to the program itself.
  auto process = sb.Start(
      {"sh", "-c", "echo pid=$$ >&2; trap 'echo term; exit 9' TERM; while :; do sleep 0.05; done"});
  // The program has started once its first stderr line appears.
  ASSERT_TRUE(process.WaitForOutput("pid=", seconds(20)));
  EXPECT_EQ(process.Stderr(), "pid=" + std::to_string(process.pid()) + "\n");
  process.Signal(SIGTERM);
  ProcessResult r = process.Wait(seconds(20));
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.out, "term\n");
}

TEST(HarnessTest, DefaultSignalActionEndsTheProgram) {
  Sandbox sb;
  // exec makes sleep the process that gets the signal, with its default action.
  auto process = sb.Start({"sh", "-c", "echo up >&2; exec sleep 30"});
  ASSERT_TRUE(process.WaitForOutput("up", seconds(20)));
  process.Signal(SIGINT);
  // Death by a signal is reported as the negated signal number, here -SIGINT.
  EXPECT_EQ(process.Wait(seconds(20)).exit_code, -SIGINT);
}

TEST(HarnessTest, AsUserRunsWithThatIdentity) {
  Sandbox sb;
  // The home directory is /srv; the group is added separately with the same gid.
  sb.AddUser("zrtest", 12345, 12346, "/srv");
  sb.AddGroup("zrtestgrp", 12346);
  sb.MakeDir("/srv/shared", 0777);
  RunOptions options;
  options.as_user = RunAs{12345, 12346};
  ProcessResult r = sb.Run(
      {"sh", "-c", "id -u; id -g; id -G; id -un; touch /srv/shared/f; cat /etc/shadow"}, options);
  EXPECT_NE(r.exit_code, 0);  // /etc/shadow stays closed to an ordinary user
  // id -G shows no supplementary groups, and the output stops there because cat on /etc/shadow
  // fails.
  EXPECT_EQ(r.out, "12345\n12346\n12346\nzrtest\n");
  struct stat st {};
  // Looked at from the host through HostPath, the file carries the very uid and gid it was created
  // with.
  ASSERT_EQ(::stat(sb.HostPath("/srv/shared/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
}

TEST(HarnessTest, HostPathRejectsOtherPaths) {
  Sandbox sb;
  EXPECT_EQ(sb.HostPath("/srv/zr-stats/zr-stats.db"), sb.root() + "/srv/zr-stats/zr-stats.db");
  EXPECT_EQ(sb.HostPath("/etc"), sb.root() + "/etc");
  // Rejected: a root outside the mapped ones, a look-alike prefix, /usr/lib, a ".." escape and a
  // relative path.
  for (const char* bad : {"/tmp/x", "/etcx/y", "/usr/lib/x", "/srv/../etc/passwd", "srv/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sb.HostPath(bad), std::invalid_argument);
  }
}

TEST(HarnessTest, ExitStatusPassesThrough) {
  Sandbox sb;
  EXPECT_EQ(sb.Run({"sh", "-c", "exit 42"}).exit_code, 42);
  // nsrun takes the sandbox root, then "--" before the command; without the separator it exits
  // with 125.
  EXPECT_EQ(RunProcess({"/bin/sh", Sandbox::NsrunPath(), sb.root(), "--", "true"}).exit_code, 0);
  EXPECT_EQ(RunProcess({"/bin/sh", Sandbox::NsrunPath(), sb.root(), "true"}).exit_code, 125);
}

}  // namespace
}  // namespace zr::test
