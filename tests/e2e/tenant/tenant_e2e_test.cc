/*
 * Tests the packaged stats tool end to end inside one sandbox. The maintainer script and a cmake
 * install set up a group, a data directory and a set-group-id reports program. The daemon, fed
 * sixty readings in which both tenants are busy, then fills the database. Each test runs the
 * reports programs as root or as tenant 1001 and compares their output, errors, file modes and
 * directory snapshots. SetUpTestSuite builds the shared state once, and SetUp asserts it succeeded
 * before every test. The last test of the fixture deliberately leaves the database with an
 * interrupted write, and a separate test builds its own sandboxes for configure on upgrade.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hot_journal.h"
#include "support/sandbox.h"
#include "support/snapshot.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// Paths inside the sandbox. Tests turn them into host paths with HostPath when they touch the
// files directly rather than through a sandboxed process.
constexpr const char* kData = "/srv/zr-stats";
constexpr const char* kDb = "/srv/zr-stats/zr-stats.db";
constexpr const char* kReports = "/usr/bin/zr-stats";
constexpr const char* kQuotaReport = "/usr/bin/zr-stats-quota";
constexpr const char* kDaemon = "/usr/sbin/zr-stats-daemon";
// Taken from the source tree via the build's ZR_SOURCE_DIR definition and run by /bin/sh in the
// sandbox.
const std::string kPostinst = ZR_SOURCE_DIR "/packaging/debian/zr-stats.postinst";
// The tenant is the caller of every tenant run. The neighbour's rows exist only to prove that they
// never reach the tenant.
constexpr uid_t kTenant = 1001;
constexpr uid_t kNeighbour = 1002;

// First lines of the quota CSV files that the fake repquota below prints.
const std::string kUserHeader =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";
const std::string kGroupHeader =
    "Group,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";

// Both tenants busy in every reading, so every minute stores a row for each.
std::string busyFixture(int readings) {
  // Readings are joined by "---" lines. For example, reading 2 gives zru_now=10000000 for both
  // tenants, zru_cpu=5000000 for 1001 and zru_cpu=8000000 for 1002.
  std::string text;
  for (int k = 1; k <= readings; ++k) {
    if (k > 1) text += "---\n";
    // The int64_t{k} keeps each product in 64 bits.
    const std::string now = " zru_now=" + std::to_string(int64_t{k} * 5'000'000);
    text += "zrus_id=1001 zr_cpu=100 zr_nproc=20" + now +
            " zru_cpu=" + std::to_string(int64_t{k} * 2'500'000) + " zru_nproc=2 zru_mem=2048\n";
    text += "zrus_id=1002 zr_cpu=100 zr_nproc=20" + now +
            " zru_cpu=" + std::to_string(int64_t{k} * 4'000'000) + " zru_nproc=5 zru_mem=8192\n";
  }
  return text;
}

// Opens the database read-only on every call and returns the first column of the first row. It
// throws if the file or table is missing, which the daemon-wait loop relies on.
int64_t count(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  return db.execAndGet(sql).getInt64();
}

// Splits text on newlines. A trailing newline adds no empty element, and empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Permission bits, including the set-id and sticky bits, plus owner and group. All zeros means
// lstat failed.
struct FileMode {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Uses lstat, so a symlink is reported itself and not its target. The 07777 mask drops the
// file-type bits so that modes compare directly with values such as 02750.
FileMode modeOf(const std::string& host_path) {
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// One sandbox for the whole suite: installing and a daemon run that stores a
// minute of rows are too slow to repeat per test.
class TenantE2E : public ::testing::Test {
 protected:
  // The order matters. Users and fake tools come first, then the package script, the install and a
  // second script run (for the idempotence check), then a daemon run that must store rows before
  // any test starts.
  static void SetUpTestSuite() {
    sb_ = new Sandbox();
    admin_dir_ = new TempDir("zr-dpkg");
    // An empty override database. runPostinst points the script at this directory through
    // DPKG_ADMINDIR, so its registered overrides land here.
    WriteFileText(admin_dir_->Path("statoverride"), "");
    sb_->AddUser("tenant1", kTenant, kTenant);
    sb_->AddUser("tenant2", kNeighbour, kNeighbour);
    sb_->AddGroup("tenant1", kTenant);
    sb_->AddGroup("tenant2", kNeighbour);
    // Turns on both quota kinds, so the daemon stores group_quota rows, which the wait below looks
    // for.
    sb_->WriteFile("/etc/zr-stats/conf.d/quota.conf", "SaveUserQuota=1\nSaveGroupQuota=1\n");
    // Each tenant has distinct used values (111/11 for user 1001, 222/22 for user 1002, 333 and
    // 444 for the groups). Finding one of them in a report shows whose quota leaked.
    sb_->WriteFile(
        "/etc/zr-stats/quota-user.csv",
        kUserHeader + "\n#1001,ok,ok,111,0,0,0,11,0,0,0\n#1002,ok,ok,222,0,0,0,22,0,0,0\n");
    sb_->WriteFile(
        "/etc/zr-stats/quota-group.csv",
        kGroupHeader + "\n#1001,ok,ok,333,0,0,0,33,0,0,0\n#1002,ok,ok,444,0,0,0,44,0,0,0\n");
    // Answers only the exact user and group argument lists with the matching CSV. Any other call
    // prints nothing.
    sb_->InstallTool(
        "/usr/sbin/repquota",
        "#!/bin/sh\n"
        "if [ \"$*\" = '-puvn -O csv /' ]; then cat /etc/zr-stats/quota-user.csv; fi\n"
        "if [ \"$*\" = '-pgvn -O csv /' ]; then cat /etc/zr-stats/quota-group.csv; fi\n");
    // Shows what a report's child could reach: its groups and open files.
    sb_->InstallTool("/usr/sbin/zrctl",
                     "#!/bin/sh\n"
                     "{ grep '^Gid:' /proc/self/status; ls -l /proc/$$/fd; } >/srv/probe/zrctl\n"
                     "echo 'ID CPU PMEM SMEM NPROC'\necho '1001 100 1073741824 0 20'\n");

    // World-writable so that zrctl, running as the tenant, can write its probe, and so the name
    // test can place a link there.
    sb_->MakeDir("/srv/probe", 0777);
    // The package's way first (group, directory, override), then the build
    // installed into the sandbox, then the maintainer script once more.
    postinst_runs_.push_back(runPostinst());
    // DESTDIR is the sandbox root and the prefix is /usr, so the programs land at the kReports and
    // kDaemon paths inside the sandbox.
    RunOptions install;
    install.env = {{"DESTDIR", sb_->root()}};
    install_ = new ProcessResult(
        sb_->Run({"cmake", "--install", ZR_BINARY_DIR, "--prefix", "/usr"}, install));
    // Snapshots after the install and after the second script run. The first test requires them to
    // be equal.
    after_first_ = new std::string(installedState());
    postinst_runs_.push_back(runPostinst());
    after_second_ = new std::string(installedState());

    const std::string fixture = sb_->root() + "/busy.fixture";
    WriteFileText(fixture, busyFixture(60));
    RunOptions daemon_options;
    // NBX_FIXTURE names the readings file for the daemon, and the build tree is put on the library
    // search path.
    daemon_options.env = {{"NBX_FIXTURE", fixture}, {"LD_LIBRARY_PATH", ZR_BINARY_DIR}};
    daemon_options.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
    auto daemon = sb_->Start({kDaemon}, daemon_options);
    const std::string db = sb_->HostPath(kDb);
    // Polls every 500 ms for up to 150 s until both tenants have load rows and group_quota has a
    // row. A timeout does not fail here; SetUp's row check reports it instead.
    const auto until = std::chrono::steady_clock::now() + seconds(150);
    auto stored = [&] {
      try {
        return count(db, "SELECT count(DISTINCT uid) FROM load_stats WHERE uid IN (1001, 1002)") ==
                   2 &&
               count(db, "SELECT count(*) FROM group_quota") > 0;
      } catch (const std::exception&) {
        return false;  // not created yet
      }
    };
    while (!stored() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The daemon is stopped whether or not the wait succeeded. Its exit status after SIGTERM must
    // be 0, as SetUp checks.
    daemon.Signal(SIGTERM);
    daemon_ = new ProcessResult(daemon.Wait(seconds(30)));
  }

  // The sandbox is freed last, after everything built on it. postinst_runs_ is a plain vector and
  // needs no delete.
  static void TearDownTestSuite() {
    delete daemon_;
    delete after_first_;
    delete after_second_;
    delete install_;
    delete admin_dir_;
    delete sb_;
  }

  // Repeated per test, so a failed suite setup fails every test with the install output or the
  // daemon's stderr instead of misleading comparisons. Rows for 1002 must exist, or the isolation
  // tests would pass vacuously.
  void SetUp() override {
    ASSERT_EQ(install_->exit_code, 0) << install_->out << install_->err;
    ASSERT_EQ(daemon_->exit_code, 0) << daemon_->err;
    ASSERT_GT(count(sb_->HostPath(kDb), "SELECT count(*) FROM load_stats WHERE uid = 1002"), 0)
        << daemon_->err;
  }

  // What the maintainer script sets up, as text: the group file, the
  // registered overrides, the reports program's mode and the data directory.
  static std::string installedState() {
    // Concatenates everything into one string, with the reports mode in decimal, so any change in
    // any part shows as a string difference.
    const FileMode reports = modeOf(sb_->HostPath(kReports));
    return sb_->ReadFile("/etc/group") + ReadFileText(admin_dir_->Path("statoverride")) +
           "reports " + std::to_string(reports.mode) + " " + std::to_string(reports.uid) + ":" +
           std::to_string(reports.gid) + "\n" + SnapshotDir(sb_->HostPath(kData));
  }

  // "configure" with no previous version, as on a fresh install.
  static ProcessResult runPostinst() {
    RunOptions options;
    options.env = {{"DPKG_ADMINDIR", admin_dir_->path()}};
    return sb_->Run({"/bin/sh", kPostinst, "configure"}, options);
  }

  // Every report run goes through here. TZ is fixed unless the caller sets it, and the debug and
  // verbose variables are removed unless the caller passes them explicitly.
  static ProcessResult run(std::vector<std::string> argv, bool as_tenant,
                           std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.env = std::move(env);
    options.env.emplace("TZ", "Europe/Berlin");
    for (const char* name : {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"}) {
      if (!options.env.contains(name)) options.unset_env.push_back(name);
    }
    // Runs with uid and gid 1001. Without this the run is root's.
    if (as_tenant) options.as_user = RunAs{kTenant, kTenant};
    return sb_->Run(argv, options);
  }

  // Reads the gid from the "zr-stats:x:<gid>:..." line. substr(11) skips the 11-character prefix,
  // and stoul stops at the next colon. It returns 0, root's gid, when no such group exists, and
  // callers assert against that.
  static gid_t reportGroup() {
    for (const auto& line : lines(sb_->ReadFile("/etc/group"))) {
      if (line.starts_with("zr-stats:x:")) return static_cast<gid_t>(std::stoul(line.substr(11)));
    }
    return 0;
  }

  // Raw pointers because they are built in SetUpTestSuite and freed in TearDownTestSuite, outside
  // any one test's lifetime.
  static Sandbox* sb_;
  static TempDir* admin_dir_;
  static std::vector<ProcessResult> postinst_runs_;
  static ProcessResult* install_;
  static std::string* after_first_;
  static std::string* after_second_;
  static ProcessResult* daemon_;
};

Sandbox* TenantE2E::sb_ = nullptr;
TempDir* TenantE2E::admin_dir_ = nullptr;
std::vector<ProcessResult> TenantE2E::postinst_runs_;
ProcessResult* TenantE2E::install_ = nullptr;
std::string* TenantE2E::after_first_ = nullptr;
std::string* TenantE2E::after_second_ = nullptr;
ProcessResult* TenantE2E::daemon_ = nullptr;

TEST_F(TenantE2E, PackageSetsUpGroupDirectoryAndSetGroupIdReportsIdempotently) {
  // Both script runs, the one before the install and the one after, must succeed.
  for (const auto& r : postinst_runs_) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const gid_t group = reportGroup();
  ASSERT_NE(group, 0u) << sb_->ReadFile("/etc/group");
  const FileMode data = modeOf(sb_->HostPath(kData));
  // Owned by root with the group and mode 02750: the group can read and enter, others get nothing,
  // and the set-group-id bit makes new files inherit the group.
  EXPECT_EQ(data.mode, 02750u);
  EXPECT_EQ(data.uid, 0u);
  EXPECT_EQ(data.gid, group);
  const FileMode reports = modeOf(sb_->HostPath(kReports));
  EXPECT_EQ(reports.mode, 02755u);
  EXPECT_EQ(reports.uid, 0u);
  EXPECT_EQ(reports.gid, group);
  // The install output must report the set-group-id override.
  EXPECT_NE(install_->out.find("zr-stats set-group-id zr-stats (2755)"), std::string::npos)
      << install_->out;
  // The daemon is a program of its own without the group.
  const FileMode daemon = modeOf(sb_->HostPath(kDaemon));
  EXPECT_EQ(daemon.mode, 0755u);
  EXPECT_EQ(daemon.gid, 0u);
  char target[64] = {};
  // readlink does not terminate the string; the zeroed buffer and the size minus one leave a
  // terminator. The quota report must be a relative link to "zr-stats".
  ASSERT_GT(::readlink(sb_->HostPath(kQuotaReport).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "zr-stats");
  // Exactly one override line, so the second script run registered no duplicate.
  EXPECT_EQ(ReadFileText(admin_dir_->Path("statoverride")),
            "root zr-stats 2755 /usr/bin/zr-stats\n");
  // The second run found everything in place and changed nothing.
  EXPECT_EQ(*after_second_, *after_first_);
}

TEST_F(TenantE2E, UpgradeKeepsDataAndModes) {
  // Runs after the daemon has written data, so the snapshot covers the live database too.
  const std::string before = installedState();
  const ProcessResult r = runPostinst();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(installedState(), before);
}

TEST_F(TenantE2E, TenantSeesOnlyOwnLoadRowsWhateverItAsks) {
  // Root's view of the tenant's rows is the oracle.
  const ProcessResult root = run({kReports, "--period", "1d", "--csv", "--uid", "1001"}, false);
  ASSERT_EQ(root.exit_code, 0) << root.err;
  const auto root_lines = lines(root.out);
  ASSERT_GE(root_lines.size(), 2u) << root.out;
  EXPECT_EQ(root_lines[0], "Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF");
  EXPECT_EQ(static_cast<int64_t>(root_lines.size()) - 1,
            count(sb_->HostPath(kDb), "SELECT count(*) FROM load_stats WHERE uid = 1001"));
  // Root's output for the neighbour must differ; otherwise equality with root.out below would
  // prove nothing about filtering.
  const ProcessResult neighbour =
      run({kReports, "--period", "1d", "--csv", "--uid", "1002"}, false);
  ASSERT_NE(neighbour.out, root.out);

  // Tenant requests for everything, for the neighbour by uid and by name, and for an explicit
  // database path must each give exactly root's output for 1001 and no stderr.
  const std::vector<std::vector<std::string>> asks = {
      {"--period", "1d", "--csv"},
      {"--period", "1d", "--csv", "--uid", "1002"},
      {"--period", "1d", "--csv", "--user", "tenant2"},
      {"--period", "1d", "--csv", "--db-path", kDb},
  };
  for (const auto& ask : asks) {
    std::vector<std::string> argv = {kReports};
    argv.insert(argv.end(), ask.begin(), ask.end());
    // The last argument labels the case: "--csv", "1002", "tenant2" or the path.
    SCOPED_TRACE(argv.back());
    const ProcessResult r = run(argv, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, root.out);
  }
}

TEST_F(TenantE2E, TenantSeesOwnUserAndGroupQuotaOnly) {
  const ProcessResult root =
      run({kQuotaReport, "--period", "1d", "--csv", "--uid", "1001", "--gid", "1001"}, false);
  ASSERT_EQ(root.exit_code, 0) << root.err;
  // 111 and 333 are tenant 1001's used-block values from the user and group CSVs.
  EXPECT_NE(root.out.find(",111,"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find(",333,"), std::string::npos) << root.out;
  for (const std::vector<std::string>& ask :
       {std::vector<std::string>{kQuotaReport, "--period", "1d", "--csv"},
        std::vector<std::string>{kQuotaReport, "--period", "1d", "--csv", "--gid", "1002", "--uid",
                                 "1002"}}) {
    // The argument counts, 4 and 8, tell the two cases apart.
    SCOPED_TRACE(ask.size());
    const ProcessResult r = run(ask, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, root.out);
    EXPECT_EQ(r.out.find(",222,"), std::string::npos);
    EXPECT_EQ(r.out.find(",444,"), std::string::npos);
  }
}

TEST_F(TenantE2E, TenantCannotGetPastTheGroup) {
  // The file itself: the directory lets no one but the group in.
  const ProcessResult shell = run({"sqlite3", kDb, "SELECT count(*) FROM load_stats"}, true);
  EXPECT_NE(shell.exit_code, 0) << shell.out;
  EXPECT_EQ(shell.out, "");
  EXPECT_NE(shell.err.find("unable to open database"), std::string::npos) << shell.err;
  const ProcessResult cat = run({"cat", kDb}, true);
  EXPECT_NE(cat.exit_code, 0);
  EXPECT_NE(cat.err.find("Permission denied"), std::string::npos) << cat.err;

  // Another file of the group, readable by the group, holding a row of the
  // tenant's own: the report must not open it with the group's rights.
  const std::string copy = std::string(kData) + "/copy.db";
  {
    // Written from the host with the same load_stats columns. The time is now in microseconds, and
    // the cpu value 4242 marks this file's row.
    SQLite::Database db(sb_->HostPath(copy), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE load_stats (uid integer, time integer, cpu integer, cpu_limit integer,"
        " cpu_fault integer, swap integer, swap_limit integer, swap_fault integer, mem integer,"
        " mem_limit integer, mem_fault integer, nproc integer, nproc_limit integer,"
        " nproc_fault integer);"
        "INSERT INTO load_stats VALUES (1001, strftime('%s','now') * 1000000, 4242, 0, 0, 0, 0,"
        " 0, 0, 0, 0, 0, 0, 0)");
  }
  // Owned by root with the report group and mode 0640: a process holding that group could read it.
  ASSERT_EQ(::chown(sb_->HostPath(copy).c_str(), 0, reportGroup()), 0);
  ASSERT_EQ(::chmod(sb_->HostPath(copy).c_str(), 0640), 0);
  // Root reading it proves the file is valid, so the tenant's failure below can only come from
  // rights.
  const ProcessResult root = run({kReports, "--db-path", copy, "--csv"}, false);
  ASSERT_NE(root.out.find(",4242,"), std::string::npos) << root.out << root.err;
  const ProcessResult tenant = run({kReports, "--db-path", copy, "--csv"}, true);
  EXPECT_EQ(tenant.exit_code, 1);
  EXPECT_EQ(tenant.out, "");
  EXPECT_NE(tenant.err.find("Error: cannot open database " + copy + ": Permission denied"),
            std::string::npos)
      << tenant.err;
  const ProcessResult quota = run({kQuotaReport, "--db-path", copy, "--csv"}, true);
  EXPECT_EQ(quota.exit_code, 1);
  EXPECT_EQ(quota.out, "");
  ::unlink(sb_->HostPath(copy).c_str());
}

TEST_F(TenantE2E, DatabaseThatCannotBeOpenedIsAnErrorAndAMissingOneIsSilent) {
  // A 0700 directory the tenant cannot enter.
  sb_->MakeDir("/srv/cases/closed", 0700);
  sb_->WriteFile("/srv/cases/closed/zr-stats.db", "");
  sb_->WriteFile("/srv/cases/unreadable.db", "", 0600);
  sb_->WriteFile("/srv/cases/text.db", "these are not the pages of a database\n", 0644);
  struct Case {
    std::string name, path;
    int exit_code;
    std::string message;
  };
  // Only a missing file is silent with status 0. The other cases fail with status 1 and name the
  // path and the system's reason.
  const Case cases[] = {
      {"missing file", "/srv/cases/missing.db", 0, ""},
      {"directory without access", "/srv/cases/closed/zr-stats.db", 1,
       "Error: cannot open database /srv/cases/closed/zr-stats.db: Permission denied"},
      {"unreadable file", "/srv/cases/unreadable.db", 1,
       "Error: cannot open database /srv/cases/unreadable.db: Permission denied"},
      {"file that is not a database", "/srv/cases/text.db", 1,
       "Error: cannot open database /srv/cases/text.db: file is not a database"},
  };
  for (const auto& c : cases) {
    // Both programs, always as the tenant.
    for (const char* program : {kReports, kQuotaReport}) {
      SCOPED_TRACE(c.name + " " + program);
      const ProcessResult r = run({program, "--db-path", c.path}, true);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_EQ(r.out, "");
      if (c.message.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
    }
  }
}

TEST_F(TenantE2E, ReportsLeaveTheDatabaseAndItsDirectoryUnchanged) {
  // Any file added, removed or changed below the data directory by a report would show as a
  // snapshot difference.
  const std::string before = SnapshotDir(sb_->HostPath(kData));
  for (const bool as_tenant : {true, false}) {
    for (const char* program : {kReports, kQuotaReport}) {
      SCOPED_TRACE(std::string(program) + (as_tenant ? " as tenant" : " as root"));
      // Covers both identities: the tenant runs the program set-group-id, and root runs it with
      // root's own rights.
      const ProcessResult r = run({program, "--period", "1d"}, as_tenant);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out, "");
    }
  }
  EXPECT_EQ(SnapshotDir(sb_->HostPath(kData)), before);
}

TEST_F(TenantE2E, CallerEnvironmentAndChildrenGetNoGroup) {
  // Verbose and debug switches from the caller's environment are ignored: a
  // bad period ends with status 1, not the verbose abort (2), and a missing
  // file stays silent.
  const std::map<std::string, std::string> loud = {{"ZRSTATS_DEBUG", "1"},
                                                   {"ZRSTATS_VERBOSE", "1"}};
  // The loud variables are passed explicitly, so run does not strip them; the program itself must
  // ignore them.
  const ProcessResult bad = run({kReports, "--period", "bogus"}, true, loud);
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_EQ(bad.err.find("stack trace"), std::string::npos) << bad.err;
  const ProcessResult missing =
      run({kReports, "--db-path", "/srv/cases-none/zr-stats.db"}, true, loud);
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.err, "");

  // zrctl, run for the element stream, holds neither the group nor the file.
  const ProcessResult isp = run({kReports, "--isp", "--period", "10m"}, true);
  EXPECT_EQ(isp.exit_code, 0) << isp.err;
  EXPECT_NE(isp.out.find("<elem><TIME>"), std::string::npos) << isp.out;
  const std::string probe = sb_->ReadFile("/srv/probe/zrctl");
  // Real, effective, saved and filesystem gids are all 1001, so the group gained from set-group-id
  // is fully gone in the child. at() throws and fails the test if the probe is empty.
  EXPECT_EQ(lines(probe).at(0), "Gid:\t1001\t1001\t1001\t1001") << probe;
  EXPECT_EQ(probe.find("zr-stats.db"), std::string::npos) << probe;
  // Confirms the listing exists, so the missing database name is not simply due to a failed ls.
  EXPECT_NE(probe.find(" 0 -> "), std::string::npos) << probe;  // the listing is there
}

TEST_F(TenantE2E, ReportsProgramRefusesTheDaemonsName) {
  const std::string link = sb_->HostPath("/srv/probe") + "/zr-stats-daemon";
  // A link named like the daemon that points at the reports program.
  ASSERT_EQ(::symlink(sb_->HostPath(kReports).c_str(), link.c_str()), 0);
  for (const bool as_tenant : {true, false}) {
    SCOPED_TRACE(as_tenant);
    const ProcessResult r = run({"/srv/probe/zr-stats-daemon"}, as_tenant);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the daemon is a program of its own"), std::string::npos) << r.err;
  }
  ::unlink(link.c_str());
}

// Last of the suite: it leaves the write interrupted until its end.
TEST_F(TenantE2E, WriteInterruptedByACrashIsAClearErrorNotAWrongAnswer) {
  const std::string db = sb_->HostPath(kDb);
  // Leaves the database with an interrupted write's journal beside it, the state the expected
  // error message describes.
  LeaveHotJournal(db);
  const std::string before = SnapshotDir(sb_->HostPath(kData), false);
  for (const bool as_tenant : {true, false}) {
    for (const char* program : {kReports, kQuotaReport}) {
      SCOPED_TRACE(std::string(program) + (as_tenant ? " as tenant" : " as root"));
      const ProcessResult r = run({program, "--period", "1d", "--csv"}, as_tenant);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // The message names both the database and its journal.
      EXPECT_NE(r.err.find("Error: cannot read database /srv/zr-stats/zr-stats.db: a write was "
                           "interrupted and its journal (/srv/zr-stats/zr-stats.db-journal) is "
                           "not rolled back yet; start zr-stats-daemon"),
                std::string::npos)
          << r.err;
    }
  }
  // Nothing was rolled back or written by the reports (as root the engine
  // stamps the journal's change time when it gives it the file's owner).
  EXPECT_EQ(SnapshotDir(sb_->HostPath(kData), false), before);
  // A read-write open, as the daemon's, rolls the write back.
  SQLite::Database rollback(db, SQLite::OPEN_READWRITE);
  // Opening read-write rolls back the journal. The fixture tenants 1001 and 1002 lie below this
  // bound, so any row at uid 5000 or above fails the test.
  EXPECT_EQ(rollback.execAndGet("SELECT count(*) FROM load_stats WHERE uid >= 5000").getInt(), 0);
}

// A directory an earlier release's daemon made (root:root 0700, database
// 0600) is opened to the group on configure, with its rows as they were; any
// other owner or mode is the admin's choice and stays.
TEST(TenantPackageE2E, ConfigureOpensAnEarlierReleasesDirectoryToTheGroupOnly) {
  struct Case {
    std::string name;
    mode_t dir_mode;
    gid_t dir_group;
    mode_t want_dir_mode, want_db_mode;
    bool want_group;
  };
  // Only the root-owned 0700 layout is changed: the directory to 02750 and the database to 0640,
  // both with the group. A 0750 directory and its 0600 database keep gid 0.
  const Case cases[] = {
      {"made by an earlier daemon", 0700, 0, 02750, 0640, true},
      {"the admin's own mode", 0750, 0, 0750, 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    TempDir admin("zr-dpkg");
    WriteFileText(admin.Path("statoverride"), "");
    sb.MakeDir(kData, c.dir_mode);
    {
      SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(
          "CREATE TABLE load_stats (uid integer, time integer); "
          "INSERT INTO load_stats VALUES (1001, 1)");
    }
    // 0600 like the earlier daemon's database. Its bytes are kept to prove that configure changes
    // only ownership and modes.
    ASSERT_EQ(::chmod(sb.HostPath(kDb).c_str(), 0600), 0);
    const std::string bytes = ReadFileText(sb.HostPath(kDb));
    RunOptions options;
    options.env = {{"DPKG_ADMINDIR", admin.path()}};
    // Runs twice, so the second configure must leave the first one's result as it is.
    for (int run = 0; run < 2; ++run) {
      const ProcessResult r = sb.Run({"/bin/sh", kPostinst, "configure", "0.1.5"}, options);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    gid_t group = 0;
    // Same parsing as reportGroup, which belongs only to the fixture class.
    for (const auto& line : lines(sb.ReadFile("/etc/group"))) {
      if (line.starts_with("zr-stats:x:")) group = static_cast<gid_t>(std::stoul(line.substr(11)));
    }
    ASSERT_NE(group, 0u);
    const FileMode dir = modeOf(sb.HostPath(kData));
    const FileMode db = modeOf(sb.HostPath(kDb));
    EXPECT_EQ(dir.mode, c.want_dir_mode);
    EXPECT_EQ(db.mode, c.want_db_mode);
    EXPECT_EQ(dir.gid, c.want_group ? group : 0u);
    EXPECT_EQ(db.gid, c.want_group ? group : 0u);
    EXPECT_EQ(ReadFileText(sb.HostPath(kDb)), bytes);
  }
}

}  // namespace
}  // namespace zr::test
