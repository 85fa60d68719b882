/*
 * End-to-end tests that run the zr-stats-daemon binary inside a Sandbox and check its effects on
 * the sandboxed root. They cover refusal for a non-root user and creation of the data directory,
 * log file and SQLite schema on a fresh root. They also cover rows kept across a restart, how long
 * stopping takes after SIGTERM or SIGHUP, and the exit status and messages of failures at start-up
 * or inside a plugin. quiet and verbose build the RunOptions for each run, and runUntilSignal
 * drives and times one start, signal and stop cycle. schemaOf reduces the database to the sorted
 * names of its tables and indexes so it can be compared with kSchemaNames.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// ZR_BINARY_DIR must expand to a string literal so that it joins the path at compile time.
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
// Paths as seen inside the sandbox, and HostPath maps them to the host when the test opens them
// directly.
const std::string kDb = "/srv/zr-stats/zr-stats.db";
const std::string kLog = "/var/log/zrstats-service.log";

// The process's own switches must not leak in from the environment running the tests.
RunOptions quiet() {
  RunOptions o;
  // Both variables are removed, so each run starts with neither switch set unless a test adds one
  // back.
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  return o;
}
// runUntilSignal waits for the scheduler's "running ..." lines on standard error, so it starts the
// daemon with this.
RunOptions verbose() {
  RunOptions o = quiet();
  o.env["ZRSTATS_VERBOSE"] = "1";
  return o;
}

std::string schemaOf(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  std::string out;
  // Ordered by type, then name, so "index ..." rows come before "table ..." rows in a fixed order.
  // Each row becomes a line such as "table load_stats\n".
  SQLite::Statement q(db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY type, name");
  while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
  return out;
}

// Three tables, each with two indexes, listed in the order schemaOf produces: indexes first, then
// tables, each group alphabetical.
const char* const kSchemaNames =
    "index idx_group_quota_gid\nindex idx_group_quota_time\nindex idx_load_stats_time\n"
    "index idx_load_stats_uid\nindex idx_user_quota_time\nindex idx_user_quota_uid\n"
    "table group_quota\ntable load_stats\ntable user_quota\n";

// A fresh root as the package leaves it: the configuration directory exists
// (empty), nothing else of the daemon does.
void installPackage(const Sandbox& sb) { sb.MakeDir("/etc/zr-stats/conf.d"); }

// seconds_after_signal runs from just before the signal is sent until Wait returns.
struct StopResult {
  ProcessResult result;
  double seconds_after_signal;
};

// Starts the daemon, waits until its scheduler runs, sends `sig` and waits for the end.
StopResult runUntilSignal(const Sandbox& sb, int sig) {
  auto daemon = sb.Start({kDaemon}, verbose());
  // EXPECT rather than ASSERT, so even when the line never appears within 20 seconds the daemon is
  // still signalled and reaped.
  EXPECT_TRUE(daemon.WaitForOutput("running CollectZrUsagesPlugin ...", seconds(20)))
      << daemon.Stderr();
  // The clock starts only after start-up, so the measured time covers just the shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  daemon.Signal(sig);
  ProcessResult r = daemon.Wait(seconds(30));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
  return {r, took.count()};
}

TEST(DaemonE2E, NonRootIsRefusedAndNothingIsCreated) {
  Sandbox sb;
  RunOptions o = quiet();
  // A non-zero uid and gid, so the daemon runs without root.
  o.as_user = RunAs{65534, 65534};
  ProcessResult r = sb.Run({kDaemon}, o);
  // The refusal still exits with 0; its message goes to standard output, and standard error stays
  // empty.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Error: Permission denied\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(sb.Exists(kLog));
  EXPECT_FALSE(sb.Exists("/srv/zr-stats"));
}

TEST(DaemonE2E, FreshRootGetsDirectoryLogAndSchemaAndSigtermStopsIt) {
  Sandbox sb;
  installPackage(sb);
  const StopResult stop = runUntilSignal(sb, SIGTERM);
  const ProcessResult& r = stop.result;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The daemon must take at least 3 and at most 12 seconds from the signal to its exit.
  EXPECT_GE(stop.seconds_after_signal, 3.0);
  EXPECT_LE(stop.seconds_after_signal, 12.0);
  for (const char* line :
       {"disabled_plugins = [UserQuotaPlugin GroupQuotaPlugin]", "UserQuotaPlugin interval = 5m0s",
        "GroupQuotaPlugin interval = 5m0s",
        "agregation interval: 1m0s collect interval: 5s iterations: 12", "MainLoop start",
        "running VacuumDbPlugin ...", "Terminated\n", "MainLoop exit requested", "MainLoop end"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  // UserQuotaPlugin is listed as disabled, so its run line must never appear.
  EXPECT_EQ(r.err.find("running UserQuotaPlugin"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(sb.HostPath("/srv/zr-stats").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so they must all be clear as
  // well as the mode being 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sb.HostPath(kLog).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The log file is made empty and owned by root, even though verbose output goes to standard
  // error during the run.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(schemaOf(sb.HostPath(kDb)), kSchemaNames);
}

TEST(DaemonE2E, RestartKeepsRowsAndSighupStopsIt) {
  Sandbox sb;
  installPackage(sb);
  // A log file with content and mode 0644 before the first start; the end of the test checks that
  // the content stays and the mode becomes 0600.
  sb.WriteFile(kLog, "earlier lines\n", 0644);
  StopResult first = runUntilSignal(sb, SIGHUP);
  ASSERT_EQ(first.result.exit_code, 0) << first.result.err;
  EXPECT_NE(first.result.err.find("Hangup\n"), std::string::npos) << first.result.err;
  {
    // Rows of the last hour: well inside the retention that the truncations
    // apply in the first loop.
    const std::string recent = std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
            .count());
    SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READWRITE);
    // One row per table, so each count below should be exactly 1.
    db.exec("INSERT INTO load_stats (uid, time, cpu) VALUES (1001, " + recent + ", 7);" +
            "INSERT INTO user_quota (uid, time, block_status) VALUES (1001, " + recent + ", 1);" +
            "INSERT INTO group_quota (gid, time, file_status) VALUES (1001, " + recent + ", 0);");
  }
  StopResult second = runUntilSignal(sb, SIGHUP);
  EXPECT_EQ(second.result.exit_code, 0) << second.result.err;
  EXPECT_GE(second.seconds_after_signal, 3.0);
  EXPECT_LE(second.seconds_after_signal, 12.0);

  EXPECT_EQ(schemaOf(sb.HostPath(kDb)), kSchemaNames);
  SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READONLY);
  // The three counts are joined as strings. Since each count has at least one digit, "111" can
  // only mean 1, 1 and 1.
  EXPECT_EQ(db.execAndGet("SELECT (SELECT count(*) FROM load_stats) || (SELECT count(*) FROM "
                          "user_quota) || (SELECT count(*) FROM group_quota)")
                .getString(),
            "111");
  // An existing log file keeps its content and gets owner and mode again.
  EXPECT_EQ(sb.ReadFile(kLog), "earlier lines\n");
  struct stat st {};
  ASSERT_EQ(::stat(sb.HostPath(kLog).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DaemonE2E, FailureLeavingAPluginAbortsWithStatusTwo) {
  // In debug mode a failing SQLite shell is let through the compaction's
  // handler and ends the daemon through the abort, not through
  // std::terminate's SIGABRT.
  Sandbox sb;
  installPackage(sb);
  // Replaces the SQLite shell in the sandbox with a script that always exits with status 3.
  sb.InstallTool("/usr/bin/sqlite3", "#!/bin/sh\nexit 3\n");
  RunOptions options = quiet();
  options.env["ZRSTATS_DEBUG"] = "1";
  ProcessResult r = sb.Run({kDaemon}, options);
  // With ZRSTATS_DEBUG set, a failure leaving the plugin ends the daemon with status 2 and a stack
  // trace on standard error.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("Error: cannot parse output of /usr/bin/sqlite3 exit status 3"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("stack trace"), std::string::npos) << r.err;
}

TEST(DaemonE2E, StartFailuresEndWithTheirMessages) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool verbose;
    int exit_code;
    std::string in_stderr;
    std::string stdout_head;  // standard output starts with it; "" means none at all
    bool conf_dir = true;
  };
  // Each case starts from a fresh sandbox with only its own files. Setting verbose turns the "not
  // a database" exit status from 1 into 2, and conf_dir false leaves /etc/zr-stats/conf.d
  // uncreated.
  const std::vector<Case> cases = {
      {"two-byte min uid file",
       {{"/etc/nestbox/zr.min.uid", "\x01\x02"}},
       false,
       1,
       "Error: failed to get min uid - ",
       "Unable to read file:"},
      {"bad retention",
       {{"/etc/zr-stats/conf.d/zr.conf", "keep_stats_days = soon\n"}},
       false,
       2,
       "Error parsing value of keep_stats_days option",
       ""},
      {"negative interval of an enabled plugin",
       {{"/etc/zr-stats/conf.d/zr.conf", "SaveUserQuota=yes\nUserQuotaIntervalSec=-5\n"}},
       false,
       2,
       "Error parsing value of UserQuotaIntervalSec option",
       ""},
      {"line without =",
       {{"/etc/zr-stats/conf.d/zr.conf", "[main]\n"}},
       false,
       2,
       "Error parsing configuration file /etc/zr-stats/conf.d/zr.conf, error line: [main]",
       ""},
      {"missing configuration directory",
       {},
       false,
       1,
       "Error: /etc/zr-stats/conf.d read dir failed ",
       "",
       false},
      {"not a database", {{kDb, std::string(8192, 'z')}}, false, 1, "file is not a database", ""},
      {"not a database, verbose aborts",
       {{kDb, std::string(8192, 'z')}},
       true,
       2,
       "file is not a database",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.conf_dir) installPackage(sb);
    for (const auto& [path, content] : c.files) sb.WriteFile(path, content);
    // Verbose cases get the verbose options; all the others run with both switches unset.
    ProcessResult r = sb.Run({kDaemon}, c.verbose ? verbose() : quiet());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
    if (c.stdout_head.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // Only the start of standard output is compared, since the rest of the message is not fixed
      // here.
      EXPECT_TRUE(r.out.starts_with(c.stdout_head)) << r.out;
    }
    EXPECT_FALSE(sb.Exists(kLog));  // the failures all come before the log file
  }
}

}  // namespace
}  // namespace zr::test
