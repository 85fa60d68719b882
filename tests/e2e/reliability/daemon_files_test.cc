// The files the daemon creates, whatever mask it inherits and whatever was
// put at their paths: the database and its journal are never open to other
// users, and a symbolic link at the log path is refused without touching its
// target.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "reliability_support.h"
#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string kLog = "/var/log/zrstats-service.log";
constexpr gid_t kReportsGid = 4242;

struct Owned {
  mode_t mode = 0;
  gid_t gid = 0;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owned& o) {
  return out << std::oct << "0" << o.mode << std::dec << " group " << o.gid;
}

std::optional<Owned> ownedOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owned{st.st_mode & 07777, st.st_gid};
}

// Polls every millisecond until the file shows up, and returns what it was.
std::optional<Owned> catchFile(const std::string& path, seconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (auto owned = ownedOf(path)) return owned;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return std::nullopt;
}

TEST(DaemonFiles, DatabaseAndJournalAreClosedToOtherUsersUnderAnyMask) {
  struct Case {
    std::string name;
    std::optional<Owned> dir;  // the directory before the start; nullopt: missing
    Owned want_dir;
    Owned want_files;
  };
  const Case cases[] = {
      {"existing 0755 root:root", Owned{0755, 0}, {0755, 0}, {0600, 0}},
      {"missing", std::nullopt, {0700, 0}, {0600, 0}},
      {"group-shared 2750 root:reports",
       Owned{02750, kReportsGid},
       {02750, kReportsGid},
       {0640, kReportsGid}},
  };
  // The user quota snapshot of many rows is written every loop, so that a
  // journal can be caught while it exists.
  std::string csv =
      "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
      "FileSoftLimit,FileHardLimit,FileGrace\n";
  for (int i = 0; i < 20000; ++i) {
    csv += "#" + std::to_string(1000 + i) + ",ok,ok," + std::to_string(i) + ",0,0,0,1,0,0,0\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", "SaveUserQuota=yes\nUserQuotaIntervalSec=0\n");
    WriteFileText(sb.root() + "/user.csv", csv);
    sb.InstallTool("/usr/sbin/repquota", "#!/bin/sh\nexec cat " + sb.root() + "/user.csv\n");
    const std::string dir = sb.HostPath("/srv/zr-stats");
    if (c.dir) {
      sb.MakeDir("/srv/zr-stats", 0755);
      ASSERT_EQ(::chown(dir.c_str(), 0, c.dir->gid), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.dir->mode), 0);
    }
    RunOptions options;
    options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
    options.env["NBX_FIXTURE"] = sb.root() + "/none.nbx";
    WriteFileText(sb.root() + "/none.nbx", "zrus_id=1001 zru_now=1\n");
    auto daemon = sb.Start({"/bin/sh", "-c", "umask 022; exec " + kDaemon}, options);
    const std::string db = sb.HostPath(kDb);
    const std::optional<Owned> journal = catchFile(db + "-journal", seconds(60));
    EXPECT_EQ(journal, c.want_files) << daemon.Stderr();
    EXPECT_EQ(ownedOf(db), c.want_files);
    EXPECT_EQ(ownedOf(dir), c.want_dir);
    // The log file comes after the database, just before the stop signals
    // are taken over.
    ASSERT_TRUE(WaitForPath(sb.HostPath(kLog), seconds(30))) << daemon.Stderr();
    EXPECT_EQ(ownedOf(sb.HostPath(kLog)), (Owned{0600, 0}));
    std::this_thread::sleep_for(seconds(1));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
  }
}

TEST(DaemonFiles, ExistingLooseDatabaseIsClosedAtStart) {
  // A file left by an earlier start under a looser mask.
  Sandbox sb;
  sb.MakeDir("/srv/zr-stats", 0755);
  const std::string db = sb.HostPath(kDb);
  CreateLoadStatsTable(db);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  RunOptions options;
  options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  options.env["NBX_FIXTURE"] = sb.root() + "/none.nbx";
  WriteFileText(sb.root() + "/none.nbx", "zrus_id=1001 zru_now=1\n");
  sb.MakeDir("/etc/zr-stats/conf.d");
  auto daemon = sb.Start({kDaemon}, options);
  ASSERT_TRUE(WaitForPath(sb.HostPath(kLog), seconds(30))) << daemon.Stderr();
  EXPECT_EQ(ownedOf(db), (Owned{0600, 0}));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(seconds(30)).exit_code, 0);
}

TEST(DaemonFiles, SymbolicLinkAtTheLogPathIsRefusedAndItsTargetUnchanged) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  const std::string target = sb.HostPath("/var/log/precious");
  sb.WriteFile("/var/log/precious", "precious\n", 0644);
  ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
  // The link names the path as the daemon sees it inside the sandbox.
  const std::string link = sb.HostPath(kLog);
  ASSERT_EQ(::symlink("/var/log/precious", link.c_str()), 0);
  RunOptions options;
  options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  options.timeout = seconds(30);
  const ProcessResult r = sb.Run({kDaemon}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("Error: " + kLog + " is a symbolic link; refusing to use it as the log file\n"),
      std::string::npos)
      << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1234u);
  EXPECT_EQ(ReadFileText(target), "precious\n");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace zr::test
