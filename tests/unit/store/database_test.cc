/*
 * Checks the statistics store against a real SQLite file placed in a fresh temporary directory for
 * each test. It covers the exact schema CreateSchema builds, how it completes an older table,
 * round trips of load and quota rows, all-or-nothing inserts, inclusive deletion by time,
 * connection settings and failure reporting. Each test opens the database through the fixture's
 * Open and calls CreateSchema before touching tables. Rows are read back with raw SQL ordered by
 * rowid, so insertion order can be compared with the input list. The helpers tableInfo and indexes
 * both return data and record schema rules as non-fatal expectations while they read.
 */
#include "store/database.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace zr::store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory and database path, so tests never share a file; TearDown
// deletes the directory with everything the test left in it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer is a mutable
    // std::string passed through data() rather than a literal.
    std::string templ = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    // ASSERT stops SetUp when no directory could be made, so no test body runs against an unset
    // path.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = (dir_ / "zr-stats.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Tests pass silent = false only where they check what the database prints on failure.
  std::unique_ptr<Database> Open(bool silent = true) { return OpenDB(path_, silent); }

  fs::path dir_;
  std::string path_;
};

// Pairs a column name with its lower-cased type; the defaulted == lets whole vectors be compared,
// and PrintTo makes gtest print a mismatch as name and type instead of raw bytes.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool operator==(const ColumnInfo&) const = default;
  friend void PrintTo(const ColumnInfo& c, std::ostream* os) { *os << c.name << " " << c.type; }
};

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower on a negative char value is
  // undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every column must be nullable, without default and outside any primary key.
// The engine reports the standard type names in upper case, so the type is
// compared folded here; the exact declared text is checked on the schema.
std::vector<ColumnInfo> tableInfo(Database& db, const std::string& table) {
  std::vector<ColumnInfo> out;
  SQLite::Statement q(db.sql(), "PRAGMA table_info(" + table + ")");
  while (q.executeStep()) {
    // Fields 3, 4 and 5 are notnull, default and primary-key position; each failure message names
    // the column as table.column.
    EXPECT_EQ(q.getColumn(3).getInt(), 0) << table << "." << q.getColumn(1).getString();
    EXPECT_TRUE(q.getColumn(4).isNull()) << table << "." << q.getColumn(1).getString();
    EXPECT_EQ(q.getColumn(5).getInt(), 0) << table << "." << q.getColumn(1).getString();
    // Only name and type are returned, so the caller's vector comparison also fixes the column
    // order.
    out.push_back({q.getColumn(1).getString(), lower(q.getColumn(2).getString())});
  }
  return out;
}

// Index name -> indexed columns; every index must be a plain one we created.
std::map<std::string, std::vector<std::string>> indexes(Database& db, const std::string& table) {
  // A std::map keeps index names sorted, so the comparison does not depend on the order in which
  // index_list reports them.
  std::map<std::string, std::vector<std::string>> out;
  SQLite::Statement q(db.sql(), "PRAGMA index_list(" + table + ")");
  while (q.executeStep()) {
    const std::string name = q.getColumn(1).getString();
    // index_list fields are seq, name, unique, origin and partial; origin c means the index came
    // from CREATE INDEX rather than from a UNIQUE or PRIMARY KEY constraint.
    EXPECT_EQ(q.getColumn(2).getInt(), 0) << name << " is unique";
    EXPECT_EQ(q.getColumn(3).getString(), "c") << name;
    EXPECT_EQ(q.getColumn(4).getInt(), 0) << name << " is partial";
    // index_info lists the indexed columns in key order, with the column name in field 2.
    SQLite::Statement cols(db.sql(), "PRAGMA index_info(" + name + ")");
    while (cols.executeStep()) out[name].push_back(cols.getColumn(2).getString());
  }
  return out;
}

int64_t count(Database& db, const std::string& table) {
  // The table name is concatenated into the SQL, so only fixed test table names are passed here.
  return db.sql().execAndGet("SELECT count(*) FROM " + table).getInt64();
}

// Order matters: tableInfo returns columns in declaration order and the vectors are compared
// element by element.
const std::vector<ColumnInfo> kLoadColumns = {
    {"uid", "integer"},         {"time", "integer"},        {"cpu", "integer"},
    {"cpu_limit", "integer"},   {"cpu_fault", "integer"},   {"swap", "integer"},
    {"swap_limit", "integer"},  {"swap_fault", "integer"},  {"mem", "integer"},
    {"mem_limit", "integer"},   {"mem_fault", "integer"},   {"nproc", "integer"},
    {"nproc_limit", "integer"}, {"nproc_fault", "integer"},
};

// The user and group quota tables share every column but the first, which is the id passed in; for
// example quotaColumns("gid") starts with {gid, integer}.
std::vector<ColumnInfo> quotaColumns(const std::string& id) {
  return {{id, "integer"},
          {"time", "integer"},
          {"block_status", "numeric"},
          {"file_status", "numeric"},
          {"block_used", "integer"},
          {"block_soft_limit", "integer"},
          {"block_hard_limit", "integer"},
          {"block_grace", "integer"},
          {"file_used", "integer"},
          {"file_soft_limit", "integer"},
          {"file_hard_limit", "integer"},
          {"file_grace", "integer"}};
}

// Declared types exactly as written, identifiers back-quoted, nothing else.
const char* const kGoldenSchema =
    "CREATE TABLE `load_stats` (`uid` integer, `time` integer, `cpu` integer, `cpu_limit` "
    "integer, `cpu_fault` integer, `swap` integer, `swap_limit` integer, `swap_fault` integer, "
    "`mem` integer, `mem_limit` integer, `mem_fault` integer, `nproc` integer, `nproc_limit` "
    "integer, `nproc_fault` integer);\n"
    "CREATE INDEX `idx_load_stats_uid` ON `load_stats` (`uid`);\n"
    "CREATE INDEX `idx_load_stats_time` ON `load_stats` (`time`);\n"
    "CREATE TABLE `user_quota` (`uid` integer, `time` integer, `block_status` numeric, "
    "`file_status` numeric, `block_used` integer, `block_soft_limit` integer, "
    "`block_hard_limit` integer, `block_grace` integer, `file_used` integer, `file_soft_limit` "
    "integer, `file_hard_limit` integer, `file_grace` integer);\n"
    "CREATE INDEX `idx_user_quota_uid` ON `user_quota` (`uid`);\n"
    "CREATE INDEX `idx_user_quota_time` ON `user_quota` (`time`);\n"
    "CREATE TABLE `group_quota` (`gid` integer, `time` integer, `block_status` numeric, "
    "`file_status` numeric, `block_used` integer, `block_soft_limit` integer, "
    "`block_hard_limit` integer, `block_grace` integer, `file_used` integer, `file_soft_limit` "
    "integer, `file_hard_limit` integer, `file_grace` integer);\n"
    "CREATE INDEX `idx_group_quota_gid` ON `group_quota` (`gid`);\n"
    "CREATE INDEX `idx_group_quota_time` ON `group_quota` (`time`);\n";

TEST_F(DatabaseTest, CreatesExactlyThreeTablesAndSixPlainIndexes) {
  auto db = Open();
  // ASSERT rather than EXPECT, because without the schema every later query would throw.
  ASSERT_TRUE(CreateSchema(*db));

  struct Case {
    std::string table;
    std::vector<ColumnInfo> columns;
    std::map<std::string, std::vector<std::string>> indexes;
  };
  const std::vector<Case> cases = {
      {"load_stats",
       kLoadColumns,
       {{"idx_load_stats_uid", {"uid"}}, {"idx_load_stats_time", {"time"}}}},
      {"user_quota",
       quotaColumns("uid"),
       {{"idx_user_quota_uid", {"uid"}}, {"idx_user_quota_time", {"time"}}}},
      {"group_quota",
       quotaColumns("gid"),
       {{"idx_group_quota_gid", {"gid"}}, {"idx_group_quota_time", {"time"}}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels failures raised inside tableInfo and indexes with the table being
    // checked.
    SCOPED_TRACE(c.table);
    EXPECT_EQ(tableInfo(*db, c.table), c.columns);
    EXPECT_EQ(indexes(*db, c.table), c.indexes);
  }
  std::string schema;
  // sqlite_master keeps the text each object was created with, so the golden text also fixes that
  // each table is followed by its id index and then its time index.
  SQLite::Statement q(db->sql(), "SELECT sql FROM sqlite_master ORDER BY rowid");
  while (q.executeStep()) schema += q.getColumn(0).getString() + ";\n";
  EXPECT_EQ(schema, kGoldenSchema);
  // Sorting by type and then name makes this string independent of creation order; it must list
  // exactly six indexes and three tables.
  EXPECT_EQ(db->sql()
                .execAndGet("SELECT group_concat(type || ':' || name, ' ') FROM "
                            "(SELECT type, name FROM sqlite_master ORDER BY type, name)")
                .getString(),
            "index:idx_group_quota_gid index:idx_group_quota_time index:idx_load_stats_time "
            "index:idx_load_stats_uid index:idx_user_quota_time index:idx_user_quota_uid "
            "table:group_quota table:load_stats table:user_quota");
}

// Cpu and Mem vary with uid, so rows differ: uid 1001 gives Cpu 201 and Mem 1008. MemLimit is the
// largest uint32, so the top of the 32-bit range is stored as well.
LoadStats loadRow(uint32_t uid, int64_t time) {
  LoadStats r;
  r.Uid = uid;
  r.Time = time;
  r.Cpu = uid % 400;
  r.CpuLimit = 100;
  r.CpuFault = 3;
  r.Swap = 4;
  r.SwapLimit = 5;
  r.SwapFault = 6;
  r.Mem = 7 + uid;
  r.MemLimit = std::numeric_limits<uint32_t>::max();
  r.MemFault = 9;
  r.Nproc = 10;
  r.NprocLimit = 11;
  r.NprocFault = 12;
  return r;
}

// Reads every load row back in rowid order, which here follows insertion order, so the result can
// be compared with the inserted list.
std::vector<LoadStats> readLoad(Database& db) {
  std::vector<LoadStats> out;
  SQLite::Statement q(db.sql(),
                      "SELECT uid, time, cpu, cpu_limit, cpu_fault, swap, swap_limit, swap_fault, "
                      "mem, mem_limit, mem_fault, nproc, nproc_limit, nproc_fault FROM load_stats "
                      "ORDER BY rowid");
  while (q.executeStep()) {
    LoadStats r;
    // The 32-bit fields are read with getUInt, while Time needs getInt64 because the tests store
    // times beyond 32 bits.
    r.Uid = q.getColumn(0).getUInt();
    r.Time = q.getColumn(1).getInt64();
    r.Cpu = q.getColumn(2).getUInt();
    r.CpuLimit = q.getColumn(3).getUInt();
    r.CpuFault = q.getColumn(4).getUInt();
    r.Swap = q.getColumn(5).getUInt();
    r.SwapLimit = q.getColumn(6).getUInt();
    r.SwapFault = q.getColumn(7).getUInt();
    r.Mem = q.getColumn(8).getUInt();
    r.MemLimit = q.getColumn(9).getUInt();
    r.MemFault = q.getColumn(10).getUInt();
    r.Nproc = q.getColumn(11).getUInt();
    r.NprocLimit = q.getColumn(12).getUInt();
    r.NprocFault = q.getColumn(13).getUInt();
    out.push_back(r);
  }
  return out;
}

// The inner block destroys the first connection before the second opens the same file. The rows
// must therefore persist, and the second CreateSchema runs against an existing schema without
// changing its columns.
TEST_F(DatabaseTest, ReopenKeepsRowsAndSchemaCreationIsIdempotent) {
  // Two distinct rows, so a reordered read-back fails as well as a lost one.
  const std::vector<LoadStats> rows = {loadRow(1000, 10), loadRow(1001, 20)};
  {
    auto db = Open();
    ASSERT_TRUE(CreateSchema(*db));
    InsertLoadStats(*db, rows);
  }
  auto db = Open();
  ASSERT_TRUE(CreateSchema(*db));
  EXPECT_EQ(readLoad(*db), rows);
  EXPECT_EQ(tableInfo(*db, "load_stats"), kLoadColumns);
}

// Starts from a user_quota table that has only the first three columns and the uid index, holding
// one row.
TEST_F(DatabaseTest, CompletesAnOlderTableWithoutLosingRows) {
  auto db = Open();
  db->sql().exec(
      "CREATE TABLE user_quota (uid integer, time integer, block_status numeric);"
      "CREATE INDEX idx_user_quota_uid ON user_quota (uid);"
      "INSERT INTO user_quota VALUES (1500, 77, 1);");
  // CreateSchema must add the nine missing columns and the time index while keeping that row.
  ASSERT_TRUE(CreateSchema(*db));
  EXPECT_EQ(tableInfo(*db, "user_quota"), quotaColumns("uid"));
  EXPECT_EQ(indexes(*db, "user_quota"),
            (std::map<std::string, std::vector<std::string>>{{"idx_user_quota_uid", {"uid"}},
                                                             {"idx_user_quota_time", {"time"}}}));
  EXPECT_EQ(count(*db, "user_quota"), 1);
  // Concatenation with NULL gives NULL, so ifnull turns the added, empty file_grace into the text
  // null. The expected 1500,77,1,null shows the old values kept and the new column left empty.
  EXPECT_EQ(db->sql()
                .execAndGet("SELECT uid || ',' || time || ',' || block_status || ',' || "
                            "ifnull(file_grace, 'null') FROM user_quota")
                .getString(),
            "1500,77,1,null");
}

// 20000 rows whose times lie above 1.7e15, far past 32 bits, must come back in exactly the list
// order.
TEST_F(DatabaseTest, InsertsManyChunksInListOrder) {
  auto db = Open();
  ASSERT_TRUE(CreateSchema(*db));
  std::vector<LoadStats> rows;
  for (uint32_t i = 0; i < 20000; ++i) rows.push_back(loadRow(1000 + i, 1'700'000'000'000'000 + i));
  InsertLoadStats(*db, rows);
  EXPECT_EQ(readLoad(*db), rows);
}

// BlockGrace is negative, and the flags and the used amount come from the caller, so signed grace
// values and both flag states get stored.
UserQuota userQuota(uint32_t uid, bool block, bool file, uint64_t used) {
  UserQuota q;
  q.Uid = uid;
  q.Time = 1'700'000'000'000'000 + uid;
  q.BlockStatus = block;
  q.FileStatus = file;
  q.BlockUsed = used;
  q.BlockSoftLimit = 2;
  q.BlockHardLimit = 3;
  q.BlockGrace = -4;
  q.FileUsed = 5;
  q.FileSoftLimit = 6;
  q.FileHardLimit = 7;
  q.FileGrace = 604800;
  return q;
}

// Reads rows from either quota table; the id column and the table are parameters because only they
// differ between the two.
template <class Row>
std::vector<Row> readQuota(Database& db, const std::string& table, const std::string& id) {
  std::vector<Row> out;
  SQLite::Statement q(db.sql(), "SELECT " + id +
                                    ", time, block_status, file_status, block_used, "
                                    "block_soft_limit, block_hard_limit, block_grace, file_used, "
                                    "file_soft_limit, file_hard_limit, file_grace FROM " +
                                    table + " ORDER BY rowid");
  while (q.executeStep()) {
    Row r;
    // if constexpr compiles only the branch for Row, so each instantiation names only its own id
    // field.
    if constexpr (std::is_same_v<Row, UserQuota>) {
      r.Uid = q.getColumn(0).getUInt();
    } else {
      r.Gid = q.getColumn(0).getUInt();
    }
    r.Time = q.getColumn(1).getInt64();
    // Flags are read as integers, and any non-zero value counts as true.
    r.BlockStatus = q.getColumn(2).getInt() != 0;
    r.FileStatus = q.getColumn(3).getInt() != 0;
    // SQLite integers are signed 64-bit, so an unsigned value above INT64_MAX comes back negative;
    // casting restores the same bits. For example, UINT64_MAX - 1 reads as -2 and casts back to
    // UINT64_MAX - 1.
    r.BlockUsed = static_cast<uint64_t>(q.getColumn(4).getInt64());
    r.BlockSoftLimit = static_cast<uint64_t>(q.getColumn(5).getInt64());
    r.BlockHardLimit = static_cast<uint64_t>(q.getColumn(6).getInt64());
    r.BlockGrace = q.getColumn(7).getInt64();
    r.FileUsed = static_cast<uint64_t>(q.getColumn(8).getInt64());
    r.FileSoftLimit = static_cast<uint64_t>(q.getColumn(9).getInt64());
    r.FileHardLimit = static_cast<uint64_t>(q.getColumn(10).getInt64());
    r.FileGrace = q.getColumn(11).getInt64();
    out.push_back(r);
  }
  return out;
}

// Inserts 6000 user and 6000 group rows, where odd i has a used amount near UINT64_MAX and the two
// flags follow i % 3 and i % 5. Both tables are then compared with their lists in order.
TEST_F(DatabaseTest, QuotaRowsRoundTripAcrossChunks) {
  auto db = Open();
  ASSERT_TRUE(CreateSchema(*db));
  std::vector<UserQuota> users;
  std::vector<GroupQuota> groups;
  for (uint32_t i = 0; i < 6000; ++i) {
    // The largest unsigned values come back unchanged (stored as their bit pattern).
    const uint64_t used = i % 2 ? std::numeric_limits<uint64_t>::max() - i : i;
    users.push_back(userQuota(1000 + i, i % 3 == 0, i % 5 == 0, used));
    GroupQuota g;
    // Assigning through a QuotaFields reference copies only the shared quota fields from the user
    // row, so each group row carries the same values, with its own Gid set next.
    static_cast<QuotaFields&>(g) = users.back();
    g.Gid = 2000 + i;
    groups.push_back(g);
  }
  InsertUserQuota(*db, users);
  InsertGroupQuota(*db, groups);
  EXPECT_EQ(readQuota<UserQuota>(*db, "user_quota", "uid"), users);
  EXPECT_EQ(readQuota<GroupQuota>(*db, "group_quota", "gid"), groups);
  // The two flags are stored as the integers 0 and 1.
  EXPECT_EQ(db->sql()
                .execAndGet("SELECT group_concat(DISTINCT typeof(block_status) || '=' || "
                            "block_status) FROM (SELECT block_status FROM user_quota ORDER BY "
                            "block_status)")
                .getString(),
            "integer=0,integer=1");
}

// One row is stored first, then a trigger aborts any insert of uid 4242424. The call containing
// that row must throw and leave only the earlier row, so no row of that call, from before or after
// the failing statement, may persist.
TEST_F(DatabaseTest, FailureInALaterChunkStoresNoRowOfTheCall) {
  auto db = Open();
  ASSERT_TRUE(CreateSchema(*db));
  const std::vector<LoadStats> before = {loadRow(5, 1)};
  InsertLoadStats(*db, before);
  // RAISE(ABORT) fails the statement that inserts the marked row with an SQLite error, which
  // SQLiteCpp throws as SQLite::Exception.
  db->sql().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON load_stats WHEN NEW.uid = 4242424 "
      "BEGIN SELECT RAISE(ABORT, 'sentinel refused'); END");
  std::vector<LoadStats> rows;
  for (uint32_t i = 0; i < 7000; ++i) rows.push_back(loadRow(1000 + i, i));
  rows[2 * 2340 + 10].Uid = 4242424;  // inside the third statement
  EXPECT_THROW(InsertLoadStats(*db, rows), SQLite::Exception);
  // readLoad equal to before shows that none of the 7000 rows was kept.
  EXPECT_EQ(readLoad(*db), before);

  // The connection stays usable: a later save of good rows succeeds.
  rows[2 * 2340 + 10].Uid = 1;
  // The same 7000 rows now contain no marked uid, so all of them insert: 1 + 7000 = 7001.
  InsertLoadStats(*db, rows);
  EXPECT_EQ(count(*db, "load_stats"), 7001);
}

// Five rows per table, at times 100, 199, 200, 201 and 300. Deleting up to 200 must remove the
// first three, including the row at exactly 200, and keep 201 and 300.
TEST_F(DatabaseTest, DeleteCutOffIsInclusive) {
  auto db = Open();
  ASSERT_TRUE(CreateSchema(*db));
  const std::vector<int64_t> times = {100, 199, 200, 201, 300};
  std::vector<LoadStats> load;
  std::vector<UserQuota> users;
  std::vector<GroupQuota> groups;
  for (int64_t t : times) {
    load.push_back(loadRow(1000, t));
    users.push_back(userQuota(1000, true, false, 1));
    users.back().Time = t;
    GroupQuota g;
    g.Gid = 1000;
    g.Time = t;
    groups.push_back(g);
  }
  InsertLoadStats(*db, load);
  InsertUserQuota(*db, users);
  InsertGroupQuota(*db, groups);

  struct Case {
    std::string table;
    // A plain function pointer lets the three delete functions, which share one signature, run
    // through one loop.
    void (*remove)(Database&, int64_t);
  };
  for (const Case& c :
       {Case{"load_stats", DeleteLoadStatsUpTo}, Case{"user_quota", DeleteUserQuotaUpTo},
        Case{"group_quota", DeleteGroupQuotaUpTo}}) {
    SCOPED_TRACE(c.table);
    c.remove(*db, 200);
    EXPECT_EQ(db->sql()
                  .execAndGet("SELECT group_concat(time, ' ') FROM (SELECT time FROM " + c.table +
                              " ORDER BY time)")
                  .getString(),
              "201 300");
  }
}

// busy_timeout is reported in milliseconds, so 5000 means waiting up to five seconds on a locked
// database. Journal mode delete is the rollback journal, and normal locking releases the file lock
// between transactions.
TEST_F(DatabaseTest, OpensWithBusyTimeoutAndRollbackJournal) {
  auto db = Open();
  // Opening alone must create the file, before any schema exists.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(db->sql().execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  EXPECT_EQ(db->sql().execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_EQ(db->sql().execAndGet("PRAGMA locking_mode").getString(), "normal");
}

// 4096 bytes of x give the file a header SQLite cannot recognise. OpenDB must then exit with code
// 1 and print the engine's message, which EXPECT_EXIT matches on standard error of a child
// process.
TEST_F(DatabaseTest, NonDatabaseFileIsFatalWithTheEngineText) {
  {
    std::ofstream out(path_);
    out << std::string(4096, 'x');
  }
  EXPECT_EXIT(OpenDB(path_, false), ::testing::ExitedWithCode(1), "file is not a database");
}

// Runs the same failing query with logging on and off. Timed must rethrow in both modes, and print
// "statement failed" with the engine message and the SQL only when not silent.
TEST_F(DatabaseTest, FailedStatementIsReportedOnStandardOutputUnlessSilent) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "logging");
    auto db = Open(silent);
    const std::string sql = "SELECT * FROM missing_table";
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(db->Timed(sql, [&] { return db->sql().exec(sql); }), SQLite::Exception);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (silent) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("statement failed: no such table: missing_table: " + sql + "\n"),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
}  // namespace zr::store
