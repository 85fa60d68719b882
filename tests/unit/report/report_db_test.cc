#include "report/report_db.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quota/quota_report.h"
#include "report/query.h"
#include "store/database.h"
#include "support/hot_journal.h"
#include "support/snapshot.h"
#include "support/temp_dir.h"
#include "unit/report/capture.h"

namespace zr::report {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kReportGroup = 4242;

// Writes a database with one load row and one quota row of each kind.
void writeDatabase(const std::string& path) {
  auto db = store::OpenDB(path, true);
  ASSERT_TRUE(store::CreateSchema(*db));
  store::LoadStats load;
  load.Uid = 1001;
  load.Time = NowMicros() - 60'000'000;
  load.Cpu = 7;
  store::InsertLoadStats(*db, std::vector{load});
  store::UserQuota user;
  user.Uid = 1001;
  user.Time = load.Time;
  store::InsertUserQuota(*db, std::vector{user});
  store::GroupQuota group;
  group.Gid = 1001;
  group.Time = load.Time;
  store::InsertGroupQuota(*db, std::vector{group});
}

// Runs in a death-test child: becomes an ordinary user without any group.
void becomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    _exit(20);
  }
}

TEST(OpenReportDB, MissingFileIsNoDatabaseAndStaysMissing) {
  test::TempDir dir;
  const std::string before = test::SnapshotDir(dir.path());
  EXPECT_EQ(OpenReportDB(dir.Path("zr-stats.db"), true), nullptr);
  EXPECT_EQ(test::SnapshotDir(dir.path()), before);
}

TEST(OpenReportDBDeathTest, FileThatCannotBeOpenedEndsTheRun) {
  test::TempDir dir;
  const std::string closed_dir = dir.MakeDir("closed", 0700);
  writeDatabase(closed_dir + "/zr-stats.db");
  const std::string unreadable = dir.Path("unreadable.db");
  writeDatabase(unreadable);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
  const std::string text = dir.Write("text.db", "these are not the pages of a database\n");
  const std::string subdir = dir.MakeDir("dir.db");
  struct Case {
    std::string name, path;
    bool as_nobody;
    std::string message;
  };
  const Case cases[] = {
      {"directory without access", closed_dir + "/zr-stats.db", true,
       "Error: cannot open database " + closed_dir + "/zr-stats.db: Permission denied"},
      {"unreadable file", unreadable, true,
       "Error: cannot open database " + unreadable + ": Permission denied"},
      {"file that is not a database", text, false,
       "Error: cannot open database " + text + ": file is not a database"},
      {"directory at the path", subdir, false,
       "Error: cannot open database " + subdir + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.as_nobody) becomeNobody();
          OpenReportDB(c.path, true);
          _exit(0);
        },
        ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.message));
  }
}

TEST(OpenReportDB, ReportsLeaveFileAndDirectoryUnchanged) {
  test::TempDir dir;
  const std::string path = dir.Path("zr-stats.db");
  writeDatabase(path);
  const std::string before = test::SnapshotDir(dir.path());

  QueryOptions load;
  load.window = {NowMicros() - 600'000'000, NowMicros()};
  load.csv = true;
  testing::Capture out;
  QueryDB(load, {path, "/nonexistent", out.file()});
  load.user_filter = "1001";
  load.order_text = "cpu desc";
  QueryDB(load, {path, "/nonexistent", out.file()});
  quota::QuotaQuery quota;
  quota.from = load.window.from;
  quota.to = load.window.to;
  quota.csv = true;
  quota::QueryQuota(path, quota, out.file());
  const std::string text = out.Text();
  EXPECT_NE(text.find(",7,"), std::string::npos) << text;  // the rows were read
  EXPECT_NE(text.find("Gid,Time"), std::string::npos) << text;

  EXPECT_EQ(test::SnapshotDir(dir.path()), before);
}

TEST(OpenReportDBDeathTest, HotJournalEndsTheRunAndIsLeftForTheDaemon) {
  test::TempDir dir;
  const std::string path = dir.Path("zr-stats.db");
  writeDatabase(path);
  test::LeaveHotJournal(path);
  // Run as root, the engine gives a journal it opens the database's owner
  // again: the same owner, but the change time moves. Bytes, sizes, modes and
  // modification times must not.
  const std::string before = test::SnapshotDir(dir.path(), false);
  QueryOptions options;
  options.window = {0, NowMicros()};
  EXPECT_EXIT(QueryDB(options, {path, "/nonexistent", stdout}), ::testing::ExitedWithCode(1),
              ::testing::HasSubstr("Error: cannot read database " + path +
                                   ": a write was interrupted and its journal (" + path +
                                   "-journal) is not rolled back yet"));
  quota::QuotaQuery quota;
  quota.to = NowMicros();
  EXPECT_EXIT(quota::QueryQuota(path, quota, stdout), ::testing::ExitedWithCode(1),
              ::testing::HasSubstr("a write was interrupted"));
  EXPECT_EQ(test::SnapshotDir(dir.path(), false), before);

  // The daemon's read-write open rolls the write back; reports work again.
  store::OpenDB(path, true);
  auto db = OpenReportDB(path, true);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->sql().execAndGet("SELECT count(*) FROM load_stats").getInt64(), 1);
}

TEST(OpenReportDBDeathTest, SchemaOfTheFileIsNotTrusted) {
  // The engine does not vouch for json() in a schema; a view that calls it is
  // refused instead of run. A trusting connection would print the row.
  test::TempDir dir;
  const std::string path = dir.Path("zr-stats.db");
  {
    auto db = store::OpenDB(path, true);
    db->sql().exec(
        "CREATE VIEW load_stats AS SELECT 1001 AS uid, 0 AS time, json_array_length(json('[1]')) "
        "AS cpu, 0 AS cpu_limit, 0 AS cpu_fault, 0 AS swap, 0 AS swap_limit, 0 AS swap_fault, 0 "
        "AS mem, 0 AS mem_limit, 0 AS mem_fault, 0 AS nproc, 0 AS nproc_limit, 0 AS nproc_fault");
    ASSERT_EQ(db->sql().execAndGet("SELECT cpu FROM load_stats").getInt(), 1);
  }
  QueryOptions options;
  options.window = {0, NowMicros()};
  EXPECT_EXIT(QueryDB(options, {path, "/nonexistent", stdout}), ::testing::ExitedWithCode(1),
              ::testing::HasSubstr("Error querying DB: unsafe use of json"));
}

// The default path is opened with the group and the group is gone afterwards;
// any other path is opened only after the group is gone.
TEST(OpenReportDBWithPrivilegeDeathTest, GroupReachesTheDefaultPathOnly) {
  test::TempDir dir;
  const std::string data = dir.MakeDir("srv", 02750);
  ASSERT_EQ(::chown(data.c_str(), 0, kReportGroup), 0);
  const std::string default_path = data + "/zr-stats.db";
  const std::string other_path = data + "/copy.db";
  for (const auto& path : {default_path, other_path}) {
    writeDatabase(path);
    ASSERT_EQ(::chown(path.c_str(), 0, kReportGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  }
  auto asTenantWithGroup = [] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kReportGroup, kReportGroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(20);
    }
  };
  auto openDefault = [&] {
    asTenantWithGroup();
    auto db = OpenReportDBWithPrivilege(default_path, default_path, true);
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    ::getresgid(&real, &effective, &saved);
    if (real != kNobody || effective != kNobody || saved != kNobody) _exit(21);
    // The read goes on through the handle opened with the group.
    if (db->sql().execAndGet("SELECT count(*) FROM load_stats").getInt() != 1) _exit(22);
    // And nothing else in the directory is reachable any more.
    if (::access(other_path.c_str(), R_OK) == 0) _exit(23);
    _exit(0);
  };
  EXPECT_EXIT(openDefault(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        asTenantWithGroup();
        OpenReportDBWithPrivilege(other_path, default_path, true);
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      ::testing::HasSubstr("Error: cannot open database " + other_path + ": Permission denied"));
}

}  // namespace
}  // namespace zr::report
