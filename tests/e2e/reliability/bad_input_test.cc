// Bad input end to end: broken databases, configuration that cannot be read,
// and garbage from every outside tool. Each ends with its message and status
// (or, inside the daemon's loop, its log line), nothing crashes, and the
// database file is left as it was.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

// Program paths are built from ZR_BINARY_DIR at compile time; kDb is the sandbox path shared by
// the daemon and both reports.
const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
const std::string kReport = ZR_BINARY_DIR "/zr-stats";
const std::string kQuotaReport = ZR_BINARY_DIR "/zr-stats-quota";
const std::string kDb = "/srv/zr-stats/zr-stats.db";
// This header ends with a newline so garbage can be appended straight after it.
const std::string kUserHeader =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace\n";

// Clears ZRSTATS_DEBUG and ZRSTATS_VERBOSE so each program runs quietly unless a test sets them
// again, and sets NBX_FIXTURE to /dev/null for every run.
RunOptions quiet() {
  RunOptions o;
  o.unset_env = {"ZRSTATS_DEBUG", "ZRSTATS_VERBOSE"};
  o.env["NBX_FIXTURE"] = "/dev/null";
  return o;
}

// Bytes no tool would print: NULs, invalid UTF-8, control characters, a
// very long line.
std::string garbage() {
  // The explicit length of 13 keeps the leading NUL, which a constructor taking only a C string
  // would treat as the end.
  std::string g("\x00\xff\xfe\x01\x1b[31m\xc3\x28\x80\n\r\t", 13);
  // Then 4096 generated bytes follow, and one 200,000-character line.
  for (int i = 0; i < 4096; ++i) g += static_cast<char>((i * 131 + 7) % 256);
  g += std::string(200000, 'A') + "\n";
  return g;
}

// A shell script printing `bytes` exactly (kept in a file beside the script).
std::string printer(const Sandbox& sb, const std::string& name, const std::string& bytes) {
  // The bytes go to a file under the sandbox root and the script execs cat on it, so NULs and any
  // other bytes reach the program unchanged, with nothing to quote in the script.
  const std::string data = sb.root() + "/" + name + ".out";
  WriteFileText(data, bytes);
  return "#!/bin/sh\nexec cat '" + data + "'\n";
}

// Counts overlapping matches: each search restarts one byte past the last hit.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the program's standard error holds `needle` `n` times.
bool waitForCount(const BackgroundProcess& p, const std::string& needle, size_t n,
                  std::chrono::seconds timeout) {
  // Polls every 100 ms; the check after the deadline still counts output that arrived during the
  // last sleep.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (countOf(p.Stderr(), needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return countOf(p.Stderr(), needle) >= n;
}

// A timeout, a negative exit code (death by signal) or a sanitizer or runtime error report counts
// as a crash; the shown error text is cut to 3000 characters.
void expectNoCrash(const ProcessResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_GE(r.exit_code, 0) << "ended by a signal";
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 3000);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 3000);
}

// The daemon's schema with one load row and one quota row per table.
void writeGoodDb(const std::string& path) {
  // Creates both tables with no rows; tests insert the rows they need.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE load_stats (uid integer, time integer, cpu integer, cpu_limit integer, "
      "cpu_fault integer, swap integer, swap_limit integer, swap_fault integer, mem integer, "
      "mem_limit integer, mem_fault integer, nproc integer, nproc_limit integer, nproc_fault "
      "integer);"
      "CREATE TABLE user_quota (uid integer, time integer, block_status numeric, file_status "
      "numeric, block_used integer, block_soft_limit integer, block_hard_limit integer, "
      "block_grace integer, file_used integer, file_soft_limit integer, file_hard_limit integer, "
      "file_grace integer);");
}

// prepare builds the sandbox's files before `program` runs with `args`; in_stderr is a substring
// the error output must contain.
struct ReportCase {
  std::string name;
  std::function<void(const Sandbox&)> prepare;
  std::string program;
  std::vector<std::string> args;
  int exit_code;
  std::string in_stderr;
};

TEST(BadInput, ReportsOnBrokenDatabasesEndWithTheirMessage) {
  const std::string db_garbage = garbage();
  const std::vector<ReportCase> cases = {
      {"not an SQLite file",
       [&](const Sandbox& sb) { sb.WriteFile(kDb, db_garbage); },
       kReport,
       {},
       1,
       "file is not a database"},
      {"not an SQLite file, quota report",
       [&](const Sandbox& sb) { sb.WriteFile(kDb, db_garbage); },
       kQuotaReport,
       {},
       1,
       "file is not a database"},
      {"empty file: no tables",
       [](const Sandbox& sb) { sb.WriteFile(kDb, ""); },
       kReport,
       {},
       1,
       "Error querying DB: no such table: load_stats"},
      {"missing quota table",
       [](const Sandbox& sb) {
         // The directory is made first because OPEN_CREATE creates the file but not its parent.
         sb.MakeDir("/srv/zr-stats");
         SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("CREATE TABLE load_stats (uid integer, time integer)");
       },
       kQuotaReport,
       {},
       1,
       "Error querying DB: no such table: user_quota"},
      {"load table without its columns",
       [](const Sandbox& sb) {
         sb.MakeDir("/srv/zr-stats");
         SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         db.exec("CREATE TABLE load_stats (uid integer, time integer, note text)");
       },
       kReport,
       {},
       1,
       "Error querying DB: no such column"},
      {"truncated database",
       [](const Sandbox& sb) {
         sb.MakeDir("/srv/zr-stats");
         const std::string full = sb.root() + "/full.db";
         // Builds a full database beside the sandbox files, fills it with 5000 load rows stamped
         // with the current time in microseconds, then writes only its first third as the
         // database, so the one-hour report reaches pages past the cut.
         writeGoodDb(full);
         {
           SQLite::Database db(full, SQLite::OPEN_READWRITE);
           db.exec(
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
               "5000) INSERT INTO load_stats (uid, time, cpu) SELECT 1000 + i, "
               "strftime('%s','now') * 1000000, i FROM n");
         }
         const std::string bytes = ReadFileText(full);
         sb.WriteFile(kDb, bytes.substr(0, bytes.size() / 3));
       },
       kReport,
       {"--period", "1h"},
       1,
       "database disk image is malformed"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    c.prepare(sb);
    // Snapshot of the file's bytes, compared after the run to show the program left it unchanged.
    const std::string db_before = ReadFileText(sb.HostPath(kDb));
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = sb.Run(argv, quiet());
    expectNoCrash(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // no half-printed table
    EXPECT_EQ(ReadFileText(sb.HostPath(kDb)), db_before);
  }
}

TEST(BadInput, NumberColumnHoldingOtherValuesEndsTheReport) {
  // Tables declared elsewhere with text where numbers belong. Text that is a
  // number is read as one; anything else ends the report with its message
  // instead of showing as 0.
  struct Case {
    std::string name, program, table, column, value;  // value: SQL literal
    int exit_code;
    std::string in_out, in_stderr;
  };
  const std::vector<Case> cases = {
      {"words in the load table", kReport, "load_stats", "cpu", "'lots'", 1, "",
       "Error querying DB: column cpu holds a non-integer value \"lots\""},
      {"bytes in the load table", kReport, "load_stats", "cpu", "x'00ff'", 1, "",
       "Error querying DB: column cpu holds a non-integer value (a blob of 2 bytes)"},
      {"a number as text in the load table", kReport, "load_stats", "cpu", "'42'", 0,
       ",42,0,0,0,0,0,0,0,0,0,0,0\n", ""},
      {"words in the quota table", kQuotaReport, "user_quota", "block_used", "'lots'", 1, "",
       "Error querying DB: column block_used holds a non-integer value \"lots\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.MakeDir("/srv/zr-stats");
    writeGoodDb(sb.HostPath(kDb));
    {
      SQLite::Database db(sb.HostPath(kDb), SQLite::OPEN_READWRITE);
      // The copy keeps every column but declares `column` as text.
      const std::string columns =
          db.execAndGet("SELECT sql FROM sqlite_master WHERE name = '" + c.table + "'").getString();
      std::string declared = columns.substr(columns.find('('));
      const std::string plain = " " + c.column + " integer";
      // Declared as text, the column keeps '42' as text; an integer column would have SQLite
      // convert it to a number, so this edit is what lets text reach the report.
      declared.replace(declared.find(plain), plain.size(), " " + c.column + " text");
      // Recreates the table with the edited declaration and inserts one row for uid 1001 at the
      // current time, which the one-hour period below covers.
      db.exec("DROP TABLE " + c.table + "; CREATE TABLE " + c.table + " " + declared +
              "; INSERT INTO " + c.table + " (uid, time, " + c.column +
              ") VALUES (1001, strftime('%s','now') * 1000000, " + c.value + ")");
    }
    const std::string db_before = ReadFileText(sb.HostPath(kDb));
    const ProcessResult r = sb.Run({c.program, "--period", "1h", "--csv"}, quiet());
    expectNoCrash(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      // Header plus one row, in which '42' must be read as the number 42.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
      EXPECT_NE(r.out.find("\n1001,"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");  // the bad row comes first, so nothing is printed
      EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFileText(sb.HostPath(kDb)), db_before);
  }
}

struct DaemonCase {
  std::string name;
  std::function<void(const Sandbox&)> prepare;
  bool without_dac;  // root without the capability to bypass file modes
  int exit_code;
  std::string in_stderr;
};

TEST(BadInput, DaemonStartFailuresEndWithTheirMessage) {
  const std::string g = garbage();
  // Every case but the binary configuration ends with status 1; unreadable bytes in the
  // configuration give status 2 and a message naming the file.
  const std::vector<DaemonCase> cases = {
      {"unreadable configuration directory",
       [](const Sandbox& sb) { sb.MakeDir("/etc/zr-stats/conf.d", 0000); }, true, 1,
       "Error: /etc/zr-stats/conf.d read dir failed open /etc/zr-stats/conf.d: Permission denied"},
      {"unreadable configuration file",
       [](const Sandbox& sb) { sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", "a=1\n", 0000); }, true,
       1, "Error: /etc/zr-stats/conf.d/zr.conf read failed open "},
      {"configuration file that is a directory",
       [](const Sandbox& sb) { sb.MakeDir("/etc/zr-stats/conf.d/zz.conf"); }, false, 1,
       "Error: /etc/zr-stats/conf.d/zz.conf read failed read /etc/zr-stats/conf.d/zz.conf: Is a "
       "directory"},
      {"binary configuration",
       [&](const Sandbox& sb) { sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", g); }, false, 2,
       "Error parsing configuration file /etc/zr-stats/conf.d/zr.conf, error line: "},
      {"database directory that is a file",
       [](const Sandbox& sb) {
         sb.MakeDir("/etc/zr-stats/conf.d");
         // A plain file where the database directory belongs, so the daemon cannot create that
         // directory.
         sb.WriteFile("/srv/zr-stats", "x");
       },
       false, 1, "Error: failed to create directory: "},
  };
  for (const DaemonCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    c.prepare(sb);
    std::vector<std::string> argv = {kDaemon};
    if (c.without_dac) {
      // setpriv drops dac_override and dac_read_search from the inheritable and bounding sets, so
      // a root daemon is held to the 0000 modes instead of reading past them.
      argv = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
              "--bounding-set=-dac_override,-dac_read_search", kDaemon};
    }
    const ProcessResult r = sb.Run(argv, quiet());
    expectNoCrash(r);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err.substr(0, 3000);
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err.substr(0, 3000);
  }
}

TEST(BadInput, GarbageFromTheSqliteShellIsLoggedOnceAndTheDaemonGoesOn) {
  Sandbox sb;
  sb.MakeDir("/etc/zr-stats/conf.d");
  sb.InstallTool("/usr/bin/sqlite3", printer(sb, "sqlite3", garbage()));
  RunOptions o = quiet();
  o.env["ZRSTATS_VERBOSE"] = "1";
  BackgroundProcess daemon = sb.Start({kDaemon}, o);
  const std::string failure = "Error parsing freelist_count value for sqlite DB parsing ";
  ASSERT_TRUE(daemon.WaitForOutput(failure, seconds(30))) << daemon.Stderr().substr(0, 3000);
  // Two more loops after the failed compaction show that the daemon went on.
  const std::string loop_end = "----------------------------------------------";
  // Loops finished when the failure appeared; two more are required after it.
  const size_t loops_at_failure = countOf(daemon.Stderr(), loop_end);
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (countOf(daemon.Stderr(), loop_end) < loops_at_failure + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  daemon.Signal(SIGTERM);
  const ProcessResult r = daemon.Wait(seconds(30));
  expectNoCrash(r);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 3000);
  EXPECT_GE(countOf(r.err, loop_end), loops_at_failure + 2) << "no loop ran after the failure";
  // Logged once, although the script prints the same garbage on every call.
  EXPECT_EQ(countOf(r.err, failure), 1u) << r.err.substr(0, 3000);
}

TEST(BadInput, GarbageFromTheQuotaToolIsLoggedOnceAndTheDaemonGoesOn) {
  const std::string g = garbage();
  struct Case {
    std::string name;
    std::string output;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"garbage", g, "Error: cannot parse output of /usr/sbin/repquota"},
      {"garbage after the header", kUserHeader + g,
       "Error: cannot parse output of /usr/sbin/repquota parsing "},
      {"nothing at all", "", "Error: cannot parse output of /usr/sbin/repquota"},
  };
  // The daemons run side by side: one failure line in the first loop, and the
  // quota plugin stays off in the loop after it.
  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<BackgroundProcess> daemons;
  for (const Case& c : cases) {
    boxes.push_back(std::make_unique<Sandbox>());
    const Sandbox& sb = *boxes.back();
    sb.WriteFile("/etc/zr-stats/conf.d/zr.conf", "SaveUserQuota=yes\nUserQuotaIntervalSec=0\n");
    // Each case's script prints that case's output unchanged.
    sb.InstallTool("/usr/sbin/repquota", printer(sb, "repquota", c.output));
    RunOptions o = quiet();
    o.env["ZRSTATS_VERBOSE"] = "1";
    daemons.push_back(sb.Start({kDaemon}, o));
  }
  const std::string loop_end = "----------------------------------------------";
  constexpr size_t kLoops = 2;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Waits up to 60 seconds per daemon for two loop-ending lines before any daemon is stopped.
    EXPECT_TRUE(waitForCount(daemons[i], loop_end, kLoops, seconds(60))) << daemons[i].Stderr();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    daemons[i].Signal(SIGTERM);
    const ProcessResult r = daemons[i].Wait(seconds(30));
    expectNoCrash(r);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(cases[i].log_line), std::string::npos) << r.err.substr(0, 3000);
    EXPECT_GE(countOf(r.err, loop_end), kLoops) << r.err.substr(0, 3000);
    // Two loops ran, yet the user quota plugin started once, so after its failure it is not run
    // again.
    EXPECT_EQ(countOf(r.err, "running UserQuotaPlugin"), 1u) << "the failed plugin must stay off\n"
                                                             << r.err.substr(0, 3000);
  }
}

TEST(BadInput, GarbageFromTheLimitsToolEndsTheControlPanelReport) {
  struct Case {
    std::string name;
    std::string output;
    std::string in_stderr;
  };
  const std::string g = garbage();
  // "garbage numbers" has a well-formed header and a row whose second field holds invalid bytes;
  // empty output has a message of its own.
  const std::vector<Case> cases = {
      {"garbage", g, "Error: cannot parse output of /usr/sbin/zrctl"},
      {"garbage numbers", "uid cpu pmem smem nproc\n1001 \xff\xfe 1 2 3\n",
       "Error: failed to parse output of /usr/sbin/zrctl "},
      {"nothing at all", "", "Error: empty output of /usr/sbin/zrctl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.MakeDir("/srv/zr-stats");
    writeGoodDb(sb.HostPath(kDb));
    sb.InstallTool("/usr/sbin/zrctl", printer(sb, "zrctl", c.output));
    // The --isp report for uid 1001 runs the installed zrctl; every case must end with status 1
    // and its own message.
    const ProcessResult r = sb.Run({kReport, "--isp", "--uid", "1001"}, quiet());
    expectNoCrash(r);
    EXPECT_EQ(r.exit_code, 1) << r.err.substr(0, 3000);
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err.substr(0, 3000);
  }
}

}  // namespace
}  // namespace zr::test
