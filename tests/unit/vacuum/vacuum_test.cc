#include "vacuum/vacuum.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "toolbelt/failure_policy.h"
#include "toolbelt/flags.h"

namespace zr::vacuum {
namespace {

// A stand-in shell that records each call's arguments and prints `output`
// for the count; it exits with `count_exit` / `vacuum_exit`.
std::string scriptedShell(const test::TempDir& dir, const std::string& printf_format,
                          int count_exit, int vacuum_exit) {
  // Each call appends its first four arguments, joined by '|', to the calls file. The fourth is
  // the SQL: "vacuum;" exits with vacuum_exit, and anything else prints printf_format and exits
  // with count_exit. printf_format sits inside single quotes, so it must hold none.
  const std::string calls = dir.Path("calls");
  return dir.Write("sqlite3",
                   "#!/bin/sh\n"
                   "printf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" >> '" +
                       calls +
                       "'\n"
                       "if [ \"$4\" = 'vacuum;' ]; then exit " +
                       std::to_string(vacuum_exit) +
                       "; fi\n"
                       "printf '" +
                       printf_format +
                       "'\n"
                       "exit " +
                       std::to_string(count_exit) + "\n",
                   0755);
}

// Returns empty when the calls file was never created, that is, when the shell never ran.
std::string readCalls(const test::TempDir& dir) {
  struct stat st {};
  if (stat(dir.Path("calls").c_str(), &st) != 0) return "";
  return test::ReadFileText(dir.Path("calls"));
}

// VacuumDB as the daemon runs it, under its failure handler.
void runVacuumPlugin(const std::string& sqlite3_path, const std::string& db_path,
                     int64_t max_unused_db_pages,
                     toolbelt::TimeLimit time_limit = kVacuumTimeLimit) {
  toolbelt::RunUnderFailurePolicy(
      [&] { VacuumDB(sqlite3_path, db_path, max_unused_db_pages, time_limit); },
      VacuumErrorHandler);
}

TEST(VacuumDB, ScriptedShell) {
  struct Case {
    std::string name;
    std::string printf_format;  // what the shell prints for the count
    int count_exit;
    int vacuum_exit;
    int64_t threshold;
    bool want_vacuum;
    std::optional<std::string> want_error;  // "%db" stands for the database path
  };
  // The count is trimmed of blanks, tabs and CR/LF, then parsed as int64 with an optional sign.
  // Compaction needs strictly more free pages than the threshold, so 1000 against 1000 does not
  // compact. A count that cannot be parsed or a failed count run stops before vacuum.
  const std::vector<Case> cases = {
      {"count above threshold compacts", " 1500 \\n", 0, 0, 1000, true, std::nullopt},
      {"count equal to threshold does not", "1000\\n", 0, 0, 1000, false, std::nullopt},
      {"count below threshold does not", "\\t3\\r\\n", 0, 0, 1000, false, std::nullopt},
      {"signed count", "+1001", 0, 0, 1000, true, std::nullopt},
      {"not a number", "abc\\n", 0, 0, 1000, false,
       "Error parsing freelist_count value for sqlite DB parsing \"abc\": invalid syntax"},
      {"empty output", "", 0, 0, 1000, false,
       "Error parsing freelist_count value for sqlite DB parsing \"\": invalid syntax"},
      {"extra text", "12 pages\\n", 0, 0, 1000, false,
       "Error parsing freelist_count value for sqlite DB parsing \"12 pages\": invalid syntax"},
      {"too large", "9223372036854775808", 0, 0, 1000, false,
       "Error parsing freelist_count value for sqlite DB parsing \"9223372036854775808\": value "
       "out of range"},
      {"count run fails", "5000\\n", 1, 0, 1000, false,
       "Error: cannot parse output of /usr/bin/sqlite3 exit status 1"},
      {"vacuum run fails", "5000\\n", 0, 3, 1000, true,
       "Error: cannot vacuum DB %db exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string shell = scriptedShell(dir, c.printf_format, c.count_exit, c.vacuum_exit);
    const std::string db = dir.Path("stats.db");
    std::optional<std::string> error;
    try {
      VacuumDB(shell, db, c.threshold);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::optional<std::string> want_error = c.want_error;
    // "%db" becomes this case's temporary database path, known only at run time.
    if (want_error) {
      if (const size_t at = want_error->find("%db"); at != std::string::npos) {
        want_error->replace(at, 3, db);
      }
    }
    EXPECT_EQ(error, want_error);
    // The count call is always expected, and the vacuum call only when the count exceeded the
    // threshold; a failed vacuum still shows both calls.
    std::string want_calls = "-cmd|.timeout 5000|" + db + "|PRAGMA freelist_count;\n";
    if (c.want_vacuum) want_calls += "-cmd|.timeout 5000|" + db + "|vacuum;\n";
    EXPECT_EQ(readCalls(dir), want_calls);
  }
}

// A program that cannot start is reported through the count stage's message. Only the prefix is
// compared, because the start error's text follows it.
TEST(VacuumDB, MissingShellNamesTheStartError) {
  test::TempDir dir;
  try {
    VacuumDB(dir.Path("no-such-sqlite3"), dir.Path("stats.db"), 1000);
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    const std::string prefix = "Error: cannot parse output of /usr/bin/sqlite3 ";
    const std::string what = e.what();
    ASSERT_GT(what.size(), prefix.size());
    EXPECT_EQ(what.substr(0, prefix.size()), prefix);
  }
}

// The limit given to VacuumDB bounds the shell run: here the count run hangs and is killed at 300
// ms, well inside the ten-second check.
TEST(VacuumDB, HangingShellIsKilledAtTheTimeLimit) {
  test::TempDir dir;
  const std::string shell = dir.Write("sqlite3", "#!/bin/sh\nexec sleep 600\n", 0755);
  const auto started = std::chrono::steady_clock::now();
  try {
    VacuumDB(shell, dir.Path("stats.db"), 1000, std::chrono::milliseconds(300));
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Error: cannot parse output of /usr/bin/sqlite3 killed after the time limit of "
                 "300ms");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The plugin's failures: one log line each, and the caller goes on.
TEST(VacuumPlugin, FailureIsOneLogLineAndReturns) {
  test::TempDir dir;
  const std::string hanging = dir.Write("hanging", "#!/bin/sh\nexec sleep 600\n", 0755);
  const std::string garbage = dir.Write("garbage", "#!/bin/sh\necho garbage\n", 0755);
  struct Case {
    std::string name;
    std::string shell;
    std::string want_line_start;
  };
  const Case cases[] = {
      {"missing shell", dir.Path("no-such-sqlite3"),
       "Error: cannot parse output of /usr/bin/sqlite3 fork/exec "},
      {"hanging shell", hanging,
       "Error: cannot parse output of /usr/bin/sqlite3 killed after the time limit of 200ms"},
      {"unreadable count", garbage, "Error parsing freelist_count value for sqlite DB "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The 200 ms limit keeps the hanging case short and fixes the time text in its message.
    runVacuumPlugin(c.shell, dir.Path("stats.db"), 1000, std::chrono::milliseconds(200));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // "YYYY/MM/DD HH:MM:SS " and the message, one line.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(20, c.want_line_start.size()), c.want_line_start) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  }
}

// With debug on, the failure policy lets the exception out instead of logging it;
// SetDebugFlags({}) resets the global flags for later tests.
TEST(VacuumPlugin, DebugModeLetsTheFailureThrough) {
  test::TempDir dir;
  toolbelt::SetDebugFlags({.debug = true, .verbose = true});
  EXPECT_THROW(runVacuumPlugin(dir.Path("no-such-sqlite3"), dir.Path("stats.db"), 1000),
               std::runtime_error);
  toolbelt::SetDebugFlags({});
}

int64_t pragma(SQLite::Database& db, const std::string& name) {
  return db.execAndGet("PRAGMA " + name).getInt64();
}

// 2000 rows of 4000-byte blobs, all deleted, leave over 1500 free pages. After vacuum the free
// list is empty and the file is under a tenth of its size.
TEST(VacuumDB, RealShellShrinksTheFile) {
  test::TempDir dir;
  const std::string path = dir.Path("stats.db");
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (v BLOB)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT zeroblob(4000) FROM n");
    db.exec("DELETE FROM t");
    ASSERT_GT(pragma(db, "freelist_count"), 1500);
  }
  const auto size_of = [&path] {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_size;
  };
  const off_t before = size_of();

  VacuumDB("/usr/bin/sqlite3", path, 1000);

  SQLite::Database db(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(pragma(db, "freelist_count"), 0);
  EXPECT_LT(size_of(), before / 10);
}

// A threshold equal to the exact free page count must not compact, so the count stays the same.
TEST(VacuumDB, RealShellLeavesAFileAtTheThresholdAlone) {
  test::TempDir dir;
  const std::string path = dir.Path("stats.db");
  int64_t free_pages = 0;
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (v BLOB)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO t SELECT zeroblob(4000) FROM n");
    db.exec("DELETE FROM t");
    free_pages = pragma(db, "freelist_count");
    ASSERT_GT(free_pages, 10);
  }
  VacuumDB("/usr/bin/sqlite3", path, free_pages);
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(pragma(db, "freelist_count"), free_pages);
}

// Another connection holds an exclusive lock for 1.5 s, and the shell's .timeout of 5000 ms lets
// the count run wait it out.
TEST(VacuumDB, RealShellWaitsForALockHeldForAWhile) {
  test::TempDir dir;
  const std::string path = dir.Path("stats.db");
  SQLite::Database holder(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  holder.exec("CREATE TABLE t (v BLOB)");
  holder.exec("BEGIN EXCLUSIVE");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.exec("COMMIT");
  });
  // Without the lock wait the shell fails at once with "database is locked".
  EXPECT_NO_THROW(VacuumDB("/usr/bin/sqlite3", path, 1000));
  // A std::thread still joinable when destroyed calls std::terminate, so it is joined once
  // VacuumDB returns.
  release.join();
}

}  // namespace
}  // namespace zr::vacuum
