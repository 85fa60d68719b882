/*
 * End-to-end tests that run the built daemon and quota report programs inside a Sandbox and judge
 * them only by exit status, standard output and error, and the SQLite database left behind. Daemon
 * tests turn quota saving on through a conf.d file and swap the quota tool or SQLite shell for
 * small shell scripts. They start the daemon in verbose mode, wait for a marker line in its log,
 * then send SIGTERM and read the log and tables. Report tests share a fixture that writes known
 * rows and compare whole outputs. Table-driven tests start every daemon before waiting on any,
 * matching daemons to sandboxes by index.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// Both program paths are string literals joined at compile time with the ZR_BINARY_DIR macro, so
// they point at the built binaries.
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kQuota = ZR_BINARY_DIR "/zr-stats-quota";
// kDb is a path inside the sandbox; tests reach the same file from the host through HostPath.
const std::string kDb = "/srv/zr-stats/zr-stats.db";
// kCannot starts the daemon's log message for unusable repquota output; tests append the specific
// cause, such as " exit status 1".
const std::string kCannot = "Error: cannot parse output of /usr/sbin/repquota";

// The exact first line the user CSV must carry; kGroupHeader differs only in its first field,
// which lets the failure test feed the group header to the user call as a wrong header.
const std::string kUserHeader =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";
const std::string kGroupHeader =
    "Group,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";

// Clears ZRSTATS_DEBUG and ZRSTATS_VERBOSE from the inherited environment before applying env, so
// a program runs in debug or verbose mode only when a test asks for it; withEnv({}) gives the
// quiet mode.
RunOptions withEnv(std::map<std::string, std::string> env) {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  o.env = std::move(env);
  return o;
}

// A stand-in quota report tool: prints `user_output` for the user arguments
// and `group_output` for the group ones, then exits with `exit_code`.
void installRepquota(const Sandbox& sb, const std::string& user_output,
                     const std::string& group_output, int exit_code = 0) {
  // The outputs live in files that the script cats, so any text, including quotes and carriage
  // returns, reaches the daemon without shell quoting.
  sb.WriteFile("/etc/zr-stats/quota-user.csv", user_output);
  sb.WriteFile("/etc/zr-stats/quota-group.csv", group_output);
  // The script compares its whole argument string, so only these two exact invocations print
  // anything, while every invocation, matched or not, exits with exit_code.
  sb.InstallTool("/usr/sbin/repquota",
                 "#!/bin/sh\n"
                 "if [ \"$*\" = '-puvn -O csv /' ]; then cat /etc/zr-stats/quota-user.csv; fi\n"
                 "if [ \"$*\" = '-pgvn -O csv /' ]; then cat /etc/zr-stats/quota-group.csv; fi\n"
                 "exit " +
                     std::to_string(exit_code) + "\n");
}

void enableQuota(const Sandbox& sb) {
  // Uses both "1" and "yes" as true values, so every test that calls this also depends on both
  // spellings being accepted.
  sb.WriteFile("/etc/zr-stats/conf.d/quota.conf", "SaveUserQuota=1\nSaveGroupQuota=yes\n");
}

// Counts overlapping matches because each search restarts one byte after the last hit; for example
// "aaa" holds "aa" twice.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Opens its own read-only connection per call and returns the first column of the first result row
// as a 64-bit integer.
int64_t queryInt(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  return db.execAndGet(sql).getInt64();
}

// Runs the daemon in verbose mode until its first walk of the plugin table
// reaches the vacuum (the quota plugins are behind it), then stops it with
// SIGTERM: a daemon that is still running ends with status 0.
ProcessResult pastQuotaPlugins(const Sandbox& sb) {
  // Verbose mode makes the daemon print the "running ..." lines that this helper and the tests
  // wait for and count.
  auto daemon = sb.Start({kDaemon}, withEnv({{"ZRSTATS_VERBOSE", "1"}}));
  // EXPECT rather than ASSERT, so even after a 30-second timeout the daemon is still signalled and
  // reaped and the caller gets its result.
  EXPECT_TRUE(daemon.WaitForOutput("running VacuumDbPlugin ...", seconds(30))) << daemon.Stderr();
  daemon.Signal(SIGTERM);
  return daemon.Wait(seconds(30));
}

// Starts the daemon in verbose mode; `walkDone` waits for the first walk's end.
BackgroundProcess startVerbose(const Sandbox& sb) {
  // Same launch as pastQuotaPlugins, but the running process is returned so the caller decides
  // when and how it stops.
  return sb.Start({kDaemon}, withEnv({{"ZRSTATS_VERBOSE", "1"}}));
}
void walkDone(const BackgroundProcess& daemon) {
  // "elapsed:" marks the end of a walk; the wait is bounded at 30 seconds.
  EXPECT_TRUE(daemon.WaitForOutput("elapsed:", seconds(30))) << daemon.Stderr();
}

// Feeds user ids 0, 500, 1000 and 1001 and group ids 999 and 1000; only 1000 and 1001 appear in
// the expected rows, so the lower ids are not stored, and the blank last line of the user output
// must cause no error.
TEST(QuotaDaemonE2E, FirstLoopStoresUserAndGroupRows) {
  Sandbox sb;
  enableQuota(sb);
  installRepquota(sb,
                  kUserHeader +
                      "\n#0,ok,ok,1,0,0,0,1,0,0,0\n#500,ok,ok,1,0,0,0,1,0,0,0\n"
                      "#1000,ok,ok,100,200,300,0,10,20,30,0\n"
                      "#1001,OK,ok,5000,200,300,-1,7,20,30,604800\n\n",
                  kGroupHeader + "\n#999,ok,ok,1,1,1,0,1,1,1,0\n#1000,hard,ok,9,8,7,-1,6,5,4,3\n");
  // Taken before the daemon starts, as the lower bound for the stored row time.
  const auto before = std::chrono::system_clock::now();
  const ProcessResult r = pastQuotaPlugins(sb);
  // SIGTERM reached a running daemon, which ends with status 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "Error"), 0u) << r.err;

  const std::string db = sb.HostPath(kDb);
  SQLite::Database conn(db, SQLite::OPEN_READONLY);
  SQLite::Statement users(conn,
                          "SELECT uid, block_status, file_status, block_used, block_grace, "
                          "file_grace FROM user_quota ORDER BY uid");
  // Collects user rows, ordered by uid, then the single group row into one comma-separated text so
  // that one comparison checks everything.
  std::string got;
  while (users.executeStep()) {
    // getString renders integer columns as decimal text; the separator is a comma except after the
    // last column, which gets a newline.
    for (int i = 0; i < 6; ++i) got += users.getColumn(i).getString() + (i < 5 ? "," : "\n");
  }
  SQLite::Statement groups(conn,
                           "SELECT gid, block_status, file_status, block_used, block_grace, "
                           "file_hard_limit, file_grace FROM group_quota");
  while (groups.executeStep()) {
    for (int i = 0; i < 7; ++i) got += groups.getColumn(i).getString() + (i < 6 ? "," : "\n");
  }
  // Traced: "#1001,OK,ok,5000,200,300,-1,7,20,30,604800" becomes 1001,0,1,5000,-1,604800, so only
  // lowercase "ok" is stored as status 1 while "OK" and "hard" give 0, and a grace of -1 is kept;
  // the group row yields file_hard_limit 4 and file_grace 3.
  EXPECT_EQ(got, "1000,1,1,100,0,0\n1001,0,1,5000,-1,604800\n1000,0,1,9,-1,4,3\n");
  // Every row of the run carries the loop's start time.
  const int64_t since =
      std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
  // Counting distinct times over both tables together proves that user and group rows share one
  // timestamp.
  EXPECT_EQ(queryInt(db,
                     "SELECT count(DISTINCT time) FROM (SELECT time FROM user_quota UNION ALL "
                     "SELECT time FROM group_quota)"),
            1);
  // Times are microseconds since the epoch; the bound lets the stored time sit up to 1,000,000 µs,
  // one second, before `before`.
  EXPECT_GE(queryInt(db, "SELECT min(time) FROM user_quota"), since - 1'000'000);
}

// Each case breaks only the user call, by content or by exit status, and checks for a single log
// line, the skipped plugins and empty tables.
TEST(QuotaDaemonE2E, ToolFailuresAreLoggedOnceAndDisableTheQuotaPlugins) {
  struct Case {
    std::string name;
    std::string user_output;
    int exit_code;
    std::string want_message;
  };
  // Valid user output, used only with exit status 1, so that case's failure comes from the status
  // alone.
  const std::string good_user = kUserHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n";
  const std::vector<Case> cases = {
      {"wrong header", kGroupHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n", 0, kCannot},
      {"header with carriage return", kUserHeader + "\r\n#1000,ok,ok,1,1,1,0,1,1,1,0\r\n", 0,
       kCannot},
      {"tool exits 1", good_user, 1, kCannot + " exit status 1"},
      {"negative used", kUserHeader + "\n#1000,ok,ok,-4,1,1,0,1,1,1,0\n", 0,
       kCannot + " parsing \"-4\": invalid syntax"},
  };
  // One sandboxed daemon per case, all running at once.
  std::vector<std::unique_ptr<Sandbox>> boxes;
  // Sandboxes are held through unique_ptr so each keeps one address while the vector grows.
  std::vector<BackgroundProcess> daemons;
  for (const Case& c : cases) {
    boxes.push_back(std::make_unique<Sandbox>());
    enableQuota(*boxes.back());
    // The group output is valid in every case, so a group plugin run would have left rows and no
    // failure line.
    installRepquota(*boxes.back(), c.user_output, kGroupHeader + "\n#1000,ok,ok,1,1,1,0,1,1,1,0\n",
                    c.exit_code);
    daemons.push_back(boxes.back()->Start({kDaemon}, withEnv({{"ZRSTATS_VERBOSE", "1"}})));
  }
  // All daemons are signalled before any is waited on, so they wind down in parallel.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(daemons[i].WaitForOutput("running VacuumDbPlugin ...", seconds(30)))
        << daemons[i].Stderr();
    daemons[i].Signal(SIGTERM);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ProcessResult r = daemons[i].Wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The leading space and trailing newline pin the message to the end of one log line; for
    // "negative used" that line ends with kCannot plus ` parsing "-4": invalid syntax`.
    EXPECT_EQ(occurrences(r.err, " " + cases[i].want_message + "\n"), 1u) << r.err;
    // kCannot appears once in total, so no other plugin and no later walk logs the same failure.
    EXPECT_EQ(occurrences(r.err, kCannot), 1u) << r.err;
    // The group plugin and the quota truncation are skipped in the same walk;
    // the vacuum after them still runs.
    EXPECT_EQ(occurrences(r.err, "running UserQuotaPlugin ..."), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "running GroupQuotaPlugin ..."), 0u) << r.err;
    EXPECT_EQ(occurrences(r.err, "running TruncateQuotaStatsPlugin ..."), 0u) << r.err;
    EXPECT_EQ(occurrences(r.err, "running VacuumDbPlugin ..."), 1u) << r.err;
    const std::string db = boxes[i]->HostPath(kDb);
    // Zero rows even for "tool exits 1", whose output held a valid row for uid 1000.
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM user_quota"), 0);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM group_quota"), 0);
  }
}

// Without verbose mode the failure line is the only thing the daemon writes to standard error.
TEST(QuotaDaemonE2E, QuietFailureIsTheOnlyLine) {
  Sandbox sb;
  enableQuota(sb);
  installRepquota(sb, "", "", 1);
  auto daemon = sb.Start({kDaemon}, withEnv({}));
  // Stops the test if the line never appears within 30 seconds, before any signal is sent.
  ASSERT_TRUE(daemon.WaitForOutput(kCannot, seconds(30))) << daemon.Stderr();
  daemon.Signal(SIGTERM);
  const ProcessResult r = daemon.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Exactly one newline means exactly one line.
  ASSERT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
  // Only the end of the line is checked; whatever comes before the space is left open.
  EXPECT_TRUE(r.err.ends_with(" " + kCannot + " exit status 1\n")) << r.err;
}

TEST(QuotaDaemonE2E, DebugModeEndsTheDaemon) {
  Sandbox sb;
  enableQuota(sb);
  installRepquota(sb, "", "", 1);
  // Run waits for the program to end by itself; with ZRSTATS_DEBUG set the quota failure ends the
  // daemon with status 2 instead of leaving it running.
  const ProcessResult r = sb.Run({kDaemon}, withEnv({{"ZRSTATS_DEBUG", "1"}}));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(kCannot + " exit status 1"), std::string::npos) << r.err;
  // The database exists after the run and its user table is empty.
  EXPECT_EQ(queryInt(sb.HostPath(kDb), "SELECT count(*) FROM user_quota"), 0);
}

// This kernel has no disk quotas, so the system's own tool fails.
TEST(QuotaDaemonE2E, RealToolFailsOnThisKernel) {
  // No tool is installed here, so the daemon runs whatever /usr/sbin/repquota the sandbox already
  // provides.
  Sandbox sb;
  enableQuota(sb);
  const ProcessResult r = pastQuotaPlugins(sb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The exit status number is left open because it comes from the system tool.
  EXPECT_EQ(occurrences(r.err, " " + kCannot + " exit status "), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "running GroupQuotaPlugin ..."), 0u) << r.err;
  EXPECT_EQ(queryInt(sb.HostPath(kDb), "SELECT count(*) FROM user_quota"), 0);
}

// A database holding `pages` free pages (of the default 4096 bytes).
void makeFreePages(const std::string& path, int pages) {
  // Each row holds a 4000-byte zero blob, about one 4096-byte page, and the recursive CTE counts 1
  // to pages to make that many rows; deleting them leaves their pages on the freelist, which is
  // why 3000 rows below can be required to leave more than 2000 free pages.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE filler (v BLOB)");
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(pages) + ") INSERT INTO filler SELECT zeroblob(4000) FROM n");
  db.exec("DELETE FROM filler");
}

TEST(VacuumDaemonE2E, DatabaseWithManyFreePagesShrinksAtFirstLoop) {
  Sandbox sb;
  // An empty conf.d, so the daemon starts with its default settings against the file made below.
  sb.MakeDir("/etc/zr-stats/conf.d");
  // The directory is made before makeFreePages because OPEN_CREATE creates the file but not its
  // parent directory.
  sb.MakeDir("/srv/zr-stats", 0700);
  const std::string db = sb.HostPath(kDb);
  makeFreePages(db, 3000);
  // Precondition: well above the 1000 free pages that ScriptedShellCounts shows does not trigger
  // compaction by default.
  ASSERT_GT(queryInt(db, "PRAGMA freelist_count"), 2000);
  struct stat before {};
  ASSERT_EQ(stat(db.c_str(), &before), 0);

  {
    // The daemon object goes out of scope at the end of this block, before the database is read
    // again.
    auto daemon = startVerbose(sb);
    walkDone(daemon);
  }
  // Zero free pages and a file under a tenth of its former size show the first walk compacted it;
  // with about 3000 pages of 4096 bytes before, the file must end under roughly 1.2 MB.
  EXPECT_EQ(queryInt(db, "PRAGMA freelist_count"), 0);
  struct stat after {};
  ASSERT_EQ(stat(db.c_str(), &after), 0);
  EXPECT_LT(after.st_size, before.st_size / 10);
}

// The script logs its fourth argument to /srv/calls only when called with the timeout and this
// database path, and answers every command except vacuum with c.printed, so /srv/calls records
// which SQL the daemon sent.
TEST(VacuumDaemonE2E, ScriptedShellCounts) {
  struct Case {
    std::string name;
    std::string printed;
    std::string conf;
    std::string want_calls;
  };
  // printed holds "\\n", which the shell's printf turns into a newline; a count equal to the
  // default 1000 sends no vacuum, while " 51 " with a limit of 50 is parsed despite its spaces and
  // does.
  const std::vector<Case> cases = {
      {"count equal to the default threshold", "1000\\n", "", "PRAGMA freelist_count;\n"},
      {"count above a configured threshold", " 51 \\n", "max_unused_db_pages=50\n",
       "PRAGMA freelist_count;\nvacuum;\n"},
  };
  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<BackgroundProcess> daemons;
  for (const Case& c : cases) {
    boxes.push_back(std::make_unique<Sandbox>());
    // The first case writes an empty file, leaving the threshold at its default.
    boxes.back()->WriteFile("/etc/zr-stats/conf.d/db.conf", c.conf);
    boxes.back()->InstallTool(
        "/usr/bin/sqlite3",
        "#!/bin/sh\n"
        "[ \"$1 $2 $3\" = '-cmd .timeout 5000 /srv/zr-stats/zr-stats.db' ] && "
        "printf '%s\\n' \"$4\" >> /srv/calls\n"
        "[ \"$4\" = 'vacuum;' ] || printf '" +
            c.printed + "'\n");
    // All daemons start before any walk is awaited.
    daemons.push_back(startVerbose(*boxes.back()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    walkDone(daemons[i]);
    // The daemon is not stopped first; the calls file is read once the first walk has ended.
    EXPECT_EQ(boxes[i]->ReadFile("/srv/calls"), cases[i].want_calls);
  }
}

TEST(VacuumDaemonE2E, ShellPrintingNoNumberIsOneLogLineAndTheDaemonGoesOn) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  // Prints the same text for every call, whatever its arguments.
  sb.InstallTool("/usr/bin/sqlite3", "#!/bin/sh\necho 'not a number'\n");
  auto daemon = sb.Start({kDaemon}, withEnv({{"ZRSTATS_VERBOSE", "1"}}));
  // The next loop after the failed compaction runs.
  ASSERT_TRUE(
      daemon.WaitForOutput("Error parsing freelist_count value for sqlite DB ", seconds(30)))
      << daemon.Stderr();
  // Polls every 100 ms for up to 30 seconds until a second collection line shows that another loop
  // began after the failure.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (occurrences(daemon.Stderr(), "running CollectZrUsagesPlugin ...") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(occurrences(daemon.Stderr(), "running CollectZrUsagesPlugin ..."), 2u);
  daemon.Signal(SIGTERM);
  const ProcessResult r = daemon.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The parse error is logged once even though at least two loops ran.
  EXPECT_EQ(occurrences(r.err, "Error parsing freelist_count value for sqlite DB "), 1u) << r.err;
}

// 2024-01-15 10:00:00 in Europe/Berlin (the tests' time zone).
constexpr int64_t kT0 = 1705309200LL * 1'000'000;
// One minute in microseconds, the unit of the time column.
constexpr int64_t kMinute = 60'000'000;
// kFrom matches kT0 and kTo is ten minutes later; the window includes the row at kT0 + 10 minutes
// but not the one at kT0 + 11.
const std::string kFrom = "2024-01-15 10:00:00";
const std::string kTo = "2024-01-15 10:10:00";

// Only the per-row columns; the others are fixed in writeReportDb.
struct QuotaRow {
  uint32_t id;
  int64_t time;
  int block_ok;
  int64_t block_used;
  int64_t block_grace;
};

// A report database as the daemon lays it out, holding the given rows.
void writeReportDb(const Sandbox& sb, const std::vector<QuotaRow>& users,
                   const std::vector<QuotaRow>& groups) {
  // 0755 on the directory and 0644 on the file let the non-root report test read the database.
  sb.MakeDir("/srv/zr-stats", 0755);
  const std::string path = sb.HostPath(kDb);
  {
    // Scoped so the connection closes before the file mode is changed.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const std::string tail =
        "`time` integer, `block_status` numeric, `file_status` numeric, `block_used` integer, "
        "`block_soft_limit` integer, `block_hard_limit` integer, `block_grace` integer, "
        "`file_used` integer, `file_soft_limit` integer, `file_hard_limit` integer, "
        "`file_grace` integer)";
    db.exec("CREATE TABLE `user_quota` (`uid` integer, " + tail);
    db.exec("CREATE TABLE `group_quota` (`gid` integer, " + tail);
    // One prepared statement is reused for every row, with reset between executions; the fixed
    // columns are file_status 1, block soft and hard limits 500 and 600, file_used 7, file soft
    // and hard limits 8 and 9 and file_grace 0.
    auto insert = [&db](const std::string& table, const std::vector<QuotaRow>& rows) {
      SQLite::Statement st(
          db, "INSERT INTO " + table + " VALUES (?, ?, ?, 1, ?, 500, 600, ?, 7, 8, 9, 0)");
      for (const QuotaRow& r : rows) {
        // Widens the unsigned id to int64 to pick the 64-bit bind.
        st.bind(1, static_cast<int64_t>(r.id));
        st.bind(2, r.time);
        st.bind(3, r.block_ok);
        st.bind(4, r.block_used);
        st.bind(5, r.block_grace);
        st.exec();
        st.reset();
      }
    };
    insert("user_quota", users);
    insert("group_quota", groups);
  }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

class QuotaReportE2E : public ::testing::Test {
 protected:
  // The account and group let the report show names for id 1001 and resolve -u and -g; rows: users
  // 1001 at kT0, +10 and +11 minutes and 0 at +1 minute, groups 1001 at kT0 and 65534 at +5
  // minutes.
  void SetUp() override {
    sb_.AddUser("quotausr", 1001, 1001);
    sb_.AddGroup("quotagrp", 1001);
    writeReportDb(sb_,
                  {{1001, kT0, 1, 100, 0},
                   {0, kT0 + kMinute, 0, 123456789, -1},
                   {1001, kT0 + 10 * kMinute, 1, 101, 0},
                   {1001, kT0 + 11 * kMinute, 1, 102, 0}},
                  {{1001, kT0, 1, 5, 0}, {65534, kT0 + 5 * kMinute, 1, 6, 3}});
  }

  // Prepends the report program to args; by default it runs in quiet mode.
  ProcessResult report(std::vector<std::string> args, RunOptions options = withEnv({})) {
    args.insert(args.begin(), kQuota);
    return sb_.Run(args, options);
  }

  Sandbox sb_;
};

TEST_F(QuotaReportE2E, RootSeesBothTablesEachWithItsOwnWidths) {
  // Each table pads every column to its widest entry: "Uid" is four wide because of "1001", "Gid"
  // five because of "65534", BlockUsed nine because of "123456789". Rows come in time order, block
  // status 1 prints as true and 0 as false, and the row at +11 minutes falls outside the window.
  const ProcessResult r = report({"--from", kFrom, "--to", kTo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Uid |Time               |BlockStatus|FileStatus|BlockUsed|BlockSoftLimit|"
            "BlockHardLimit|BlockGrace|FileUsed|FileSoftLimit|FileHardLimit|FileGrace\n"
            "1001|2024-01-15 10:00:00|true       |true      |100      |500           |"
            "600           |0         |7       |8            |9            |0\n"
            "0   |2024-01-15 10:01:00|false      |true      |123456789|500           |"
            "600           |-1        |7       |8            |9            |0\n"
            "1001|2024-01-15 10:10:00|true       |true      |101      |500           |"
            "600           |0         |7       |8            |9            |0\n"
            "Gid  |Time               |BlockStatus|FileStatus|BlockUsed|BlockSoftLimit|"
            "BlockHardLimit|BlockGrace|FileUsed|FileSoftLimit|FileHardLimit|FileGrace\n"
            "1001 |2024-01-15 10:00:00|true       |true      |5        |500           |"
            "600           |0         |7       |8            |9            |0\n"
            "65534|2024-01-15 10:05:00|true       |true      |6        |500           |"
            "600           |3         |7       |8            |9            |0\n");
}

TEST_F(QuotaReportE2E, SelectionAndFormats) {
  const std::string user_csv_header =
      "Uid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
      "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n";
  const std::string group_csv_header =
      "Gid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
      "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n";
  const std::string filtered_header =
      "Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
      "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n";
  const std::string u1 = "2024-01-15 10:00:00,true,true,100,500,600,0,7,8,9,0\n";
  const std::string u0 = "2024-01-15 10:01:00,false,true,123456789,500,600,-1,7,8,9,0\n";
  const std::string u2 = "2024-01-15 10:10:00,true,true,101,500,600,0,7,8,9,0\n";
  const std::string g1 = "2024-01-15 10:00:00,true,true,5,500,600,0,7,8,9,0\n";
  const std::string g2 = "2024-01-15 10:05:00,true,true,6,500,600,3,7,8,9,0\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // "user filter beats groupquota" shows only user rows without the id column; gid 0 selects every
  // group; -l 1 keeps the first row of each table; -d prints names, root for uid 0 and nogroup for
  // 65534; a window without rows prints nothing, not even headers.
  const std::vector<Case> cases = {
      {"userquota", {"--userquota"}, user_csv_header + "1001," + u1 + "0," + u0 + "1001," + u2},
      {"groupquota", {"--groupquota"}, group_csv_header + "1001," + g1 + "65534," + g2},
      {"user filter beats groupquota",
       {"--uid", "1001", "--groupquota"},
       filtered_header + u1 + u2},
      {"user name filter", {"-u", "quotausr"}, filtered_header + u1 + u2},
      {"group filter alone", {"--gid", "65534"}, filtered_header + g2},
      {"group name and user filter",
       {"-g", "quotagrp", "--uid", "1001"},
       filtered_header + u1 + u2 + filtered_header + g1},
      {"gid 0 is every group",
       {"--gid", "0", "--groupquota"},
       group_csv_header + "1001," + g1 + "65534," + g2},
      {"limit per table",
       {"-l", "1"},
       user_csv_header + "1001," + u1 + group_csv_header + "1001," + g1},
      {"display names",
       {"-d", "--limit", "2"},
       user_csv_header + "quotausr," + u1 + "root," + u0 + group_csv_header + "quotagrp," + g1 +
           "nogroup," + g2},
      {"window without rows", {"--from", "2024-01-15 09:00:00", "--to", "2024-01-15 09:59:59"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--csv"};
    // The common window is added unless a case brings its own --from.
    if (std::find(c.args.begin(), c.args.end(), "--from") == c.args.end()) {
      args.insert(args.end(), {"--from", kFrom, "--to", kTo});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = report(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(QuotaReportE2E, ElementStreamIgnoresTheLimitForOneUser) {
  // --limit 1 with one user still yields both rows in the window, each as one elem line.
  const ProcessResult r =
      report({"--isp", "--uid", "1001", "--limit", "1", "--from", kFrom, "--to", kTo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string tail =
      "<BlockSoftLimit>500</BlockSoftLimit><BlockHardLimit>600</BlockHardLimit><BlockGrace>0"
      "</BlockGrace><FileUsed>7</FileUsed><FileSoftLimit>8</FileSoftLimit><FileHardLimit>9"
      "</FileHardLimit><FileGrace>0</FileGrace></elem>\n";
  EXPECT_EQ(r.out,
            "<elem><TIME>2024-01-15 10:00:00</TIME><BlockStatus>true</BlockStatus><FileStatus>"
            "true</FileStatus><BlockUsed>100</BlockUsed>" +
                tail +
                "<elem><TIME>2024-01-15 10:10:00</TIME><BlockStatus>true</BlockStatus>"
                "<FileStatus>true</FileStatus><BlockUsed>101</BlockUsed>" +
                tail);
}

TEST_F(QuotaReportE2E, NonRootSeesOnlyOwnUserAndGroup) {
  RunOptions as_user = withEnv({});
  // Runs the report as uid and gid 1001.
  as_user.as_user = RunAs{1001, 1001};
  // Asks for root and gid 65534, yet the output is uid 1001's rows then gid 1001's row, so a
  // non-root caller's own ids replace the requested ones.
  const ProcessResult r = report(
      {"--csv", "--uid", "0", "--user", "root", "--gid", "65534", "--from", kFrom, "--to", kTo},
      as_user);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string header =
      "Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
      "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n";
  EXPECT_EQ(r.out, header + "2024-01-15 10:00:00,true,true,100,500,600,0,7,8,9,0\n" +
                       "2024-01-15 10:10:00,true,true,101,500,600,0,7,8,9,0\n" + header +
                       "2024-01-15 10:00:00,true,true,5,500,600,0,7,8,9,0\n");
}

TEST_F(QuotaReportE2E, DefaultWindowIsTheLastTenMinutes) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The fixture's database is removed first because writeReportDb creates its tables without IF
  // NOT EXISTS.
  sb_.Remove(kDb);
  // Relative to now: user 1001 two minutes ago is inside a ten-minute window, while user 1002
  // twenty minutes ago and the group row eleven minutes ago are outside it.
  writeReportDb(sb_, {{1001, now - 2 * kMinute, 1, 1, 0}, {1002, now - 20 * kMinute, 1, 2, 0}},
                {{1001, now - 11 * kMinute, 1, 3, 0}});
  const ProcessResult r = report({"--csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two lines, header and one row; the group table, having no rows, prints no header either.
  ASSERT_EQ(occurrences(r.out, "\n"), 2u) << r.out;
  EXPECT_TRUE(r.out.starts_with("Uid,Time,")) << r.out;
  EXPECT_NE(r.out.find("\n1001,"), std::string::npos) << r.out;
}

TEST_F(QuotaReportE2E, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want_exit;
    std::string want_err_tail;  // the end of standard error
    bool usage_on_stdout;
  };
  // Status 1 cases print one error line and no output; an unknown option and a non-numeric gid
  // print usage on standard output with status 0; a missing database path ends with status 0 and
  // no output at all.
  const std::vector<Case> cases = {
      {"negative gid", {"--gid", "-1"}, 1, " Error: incorrect GID specified\n", false},
      {"negative uid", {"--uid", "-5"}, 1, " Error: incorrect ZR ID specified\n", false},
      {"unknown user",
       {"-u", "no-such-user-x"},
       1,
       " Error: user not found: no-such-user-x\n",
       false},
      {"unknown group",
       {"-g", "no-such-group-x"},
       1,
       " group: unknown group no-such-group-x\n",
       false},
      {"from after to",
       {"--from", kTo, "--to", kFrom},
       1,
       " Error: incorrect period of time\n",
       false},
      {"unknown option", {"--verbose"}, 0, "", true},
      {"non-numeric gid", {"--gid", "x"}, 0, "", true},
      {"missing database", {"--db-path", "/srv/none.db"}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = report(c.args);
    EXPECT_EQ(r.exit_code, c.want_exit) << r.err;
    if (c.want_exit == 1) {
      ASSERT_FALSE(c.want_err_tail.empty());  // a failure always says why
      EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.want_err_tail)) << r.err;
      EXPECT_EQ(r.out, "");
    } else if (c.usage_on_stdout) {
      EXPECT_NE(r.out.find("Usage: zr-stats-quota"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace zr::test
