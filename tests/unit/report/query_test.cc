/*
 * Runs QueryDB end to end against a temporary SQLite database of LoadStats rows and checks its
 * parts: the SQL from LoadQuerySql, the choice between the uid-index and time-index plans, integer
 * reading of columns, and column-name parsing. Output forms are a padded table, CSV and an element
 * stream. For one user with isp set, minutes without a stored row are filled with zero usage and
 * limits taken from a stub zrctl script. Query failures end the program with status 1, while a
 * database file that does not exist prints nothing.
 */
#include "report/query.h"

#include <gtest/gtest.h>

#include <optional>

#include "report/column_value.h"
#include "store/database.h"
#include "support/temp_dir.h"
#include "unit/report/capture.h"

namespace zr::report {
namespace {

using store::LoadStats;

// Parses a local time in the same way as the command line, so stored times and window bounds match
// exactly in microseconds.
int64_t at(const std::string& local) {
  const auto parsed = TryParseTime(local);
  EXPECT_FALSE(parsed.error) << *parsed.error;
  return parsed.value;
}

// v holds the twelve counters in column order: value, limit and fault for cpu, then the same three
// for swap, mem and nproc.
LoadStats row(uint32_t uid, const std::string& local, std::array<uint32_t, 12> v) {
  LoadStats r;
  r.Uid = uid;
  r.Time = at(local);
  r.Cpu = v[0];
  r.CpuLimit = v[1];
  r.CpuFault = v[2];
  r.Swap = v[3];
  r.SwapLimit = v[4];
  r.SwapFault = v[5];
  r.Mem = v[6];
  r.MemLimit = v[7];
  r.MemFault = v[8];
  r.Nproc = v[9];
  r.NprocLimit = v[10];
  r.NprocFault = v[11];
  return r;
}

// Four rows in the window 10:00:00..10:10:00 (both ends included) and two just outside.
class QueryDBTest : public ::testing::Test {
 protected:
  // The rows at 09:59:59 and 10:10:01 sit one second outside the window, so the inclusive bounds
  // are tested. Uid 0 and 3999999999 cover name lookup and ids above 31 bits.
  void SetUp() override {
    db_path_ = dir_.Path("zr-stats.db");
    auto db = store::OpenDB(db_path_, true);
    ASSERT_TRUE(store::CreateSchema(*db));
    const std::vector<LoadStats> rows = {
        row(1001, "2024-01-15 09:59:59", {99, 100, 9, 0, 0, 9, 0, 0, 9, 0, 0, 9}),
        row(1001, "2024-01-15 10:00:00", {5, 100, 0, 0, 16384, 0, 20000, 1048576, 0, 3, 100, 2}),
        row(0, "2024-01-15 10:01:00",
            {45, 200, 3, 16383, 16777216, 1, 16777215, 4294967295, 1, 12, 150, 0}),
        row(3999999999, "2024-01-15 10:03:00", {100, 100, 7, 0, 0, 0, 1024, 2048, 4, 1, 10, 0}),
        row(1001, "2024-01-15 10:10:00", {1, 100, 0, 0, 16384, 0, 100, 1048576, 0, 1, 100, 0}),
        row(1001, "2024-01-15 10:10:01", {99, 100, 9, 0, 0, 9, 0, 0, 9, 0, 0, 9}),
    };
    store::InsertLoadStats(*db, rows);
    // The stub prints a header and one line of limits per id, with memory and swap in bytes.
    // Filled rows show them in KiB: id 2000 gives MemL 2097152/1024 = 2048 and SwapL 1048576/1024
    // = 1024.
    zrctl_ = dir_.Write("zrctl",
                        "#!/bin/sh\necho 'ID CPU PMEM SMEM NPROC'\n"
                        "echo '1001 300 1073741824 0 64'\necho '2000 100 2097152 1048576 8'\n",
                        0755);
  }

  // The default window 10:00–10:10 holds four of the six rows, and an empty user means all users.
  QueryOptions options(std::string user = "") const {
    QueryOptions o;
    o.window = {at("2024-01-15 10:00:00"), at("2024-01-15 10:10:00")};
    o.user_filter = std::move(user);
    return o;
  }

  // QueryDB writes only to the FILE it is given, so the capture holds its whole output.
  std::string run(const QueryOptions& o) {
    testing::Capture out;
    QueryDB(o, {db_path_, zrctl_, out.file()});
    return out.Text();
  }

  test::TempDir dir_;
  std::string db_path_;
  std::string zrctl_;
};

// Each column is as wide as its widest cell, the header included. Names replace uids only with
// display_username, so uid 0 shows as "root".
TEST_F(QueryDBTest, TableWithRowsIsAlignedWhole) {
  auto o = options();
  o.display_username = true;
  EXPECT_EQ(run(o),
            "Id        |Time               |Cpu |CpuL|CpuF|Swap   |SwapL|SwapF|Mem    |MemL  "
            "|MemF|Nproc|NprocL|NprocF\n"
            "1001      |2024-01-15 10:00:00|5%  |100%|0   |0Kb    |16Mb |0    |19Mb   |1024Mb"
            "|0   |3    |100   |2\n"
            "root      |2024-01-15 10:01:00|45% |200%|3   |16383Kb|16Gb |1    |16383Mb|4095Gb"
            "|1   |12   |150   |0\n"
            "3999999999|2024-01-15 10:03:00|100%|100%|7   |0Kb    |0Kb  |0    |1024Kb |2048Kb"
            "|4   |1    |10    |0\n"
            "1001      |2024-01-15 10:10:00|1%  |100%|0   |0Kb    |16Mb |0    |100Kb  |1024Mb"
            "|0   |1    |100   |0\n");
}

// With a user filter the Id column is left out. Uid 2000 has no stored rows, and limit 0 returns
// none; in both cases the header is still printed, unpadded.
TEST_F(QueryDBTest, TableWithoutRowsIsTheHeaderAlone) {
  auto o = options("2000");
  EXPECT_EQ(run(o), "Time|Cpu|CpuL|CpuF|Swap|SwapL|SwapF|Mem|MemL|MemF|Nproc|NprocL|NprocF\n");
  o = options();
  o.limit = 0;
  EXPECT_EQ(run(o), "Id|Time|Cpu|CpuL|CpuF|Swap|SwapL|SwapF|Mem|MemL|MemF|Nproc|NprocL|NprocF\n");
}

TEST_F(QueryDBTest, CsvAndElementStream) {
  const std::string all_csv =
      "Id,Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF\n"
      "1001,2024-01-15 10:00:00,5,100,0,0,16384,0,20000,1048576,0,3,100,2\n"
      "0,2024-01-15 10:01:00,45,200,3,16383,16777216,1,16777215,4294967295,1,12,150,0\n"
      "3999999999,2024-01-15 10:03:00,100,100,7,0,0,0,1024,2048,4,1,10,0\n"
      "1001,2024-01-15 10:10:00,1,100,0,0,16384,0,100,1048576,0,1,100,0\n";
  const std::string user_csv =
      "Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF\n"
      "2024-01-15 10:00:00,5,100,0,0,16384,0,20000,1048576,0,3,100,2\n"
      "2024-01-15 10:10:00,1,100,0,0,16384,0,100,1048576,0,1,100,0\n";
  const std::string all_isp =
      "<elem><ID>1001</ID><TIME>2024-01-15 10:00:00</TIME><CPU>5</CPU><CPUL>100</CPUL>"
      "<CPUF>0</CPUF><SWAP>0</SWAP><SWAPL>16384</SWAPL><SWAPF>0</SWAPF><MEM>20000</MEM>"
      "<MEML>1048576</MEML><MEMF>0</MEMF><NPROC>3</NPROC><NPROCL>100</NPROCL><NPROCF>2</NPROCF>"
      "</elem>\n"
      "<elem><ID>root</ID><TIME>2024-01-15 10:01:00</TIME><CPU>45</CPU><CPUL>200</CPUL>"
      "<CPUF>3</CPUF><SWAP>16383</SWAP><SWAPL>16777216</SWAPL><SWAPF>1</SWAPF>"
      "<MEM>16777215</MEM><MEML>4294967295</MEML><MEMF>1</MEMF><NPROC>12</NPROC>"
      "<NPROCL>150</NPROCL><NPROCF>0</NPROCF></elem>\n"
      "<elem><ID>3999999999</ID><TIME>2024-01-15 10:03:00</TIME><CPU>100</CPU><CPUL>100</CPUL>"
      "<CPUF>7</CPUF><SWAP>0</SWAP><SWAPL>0</SWAPL><SWAPF>0</SWAPF><MEM>1024</MEM>"
      "<MEML>2048</MEML><MEMF>4</MEMF><NPROC>1</NPROC><NPROCL>10</NPROCL><NPROCF>0</NPROCF>"
      "</elem>\n"
      "<elem><ID>1001</ID><TIME>2024-01-15 10:10:00</TIME><CPU>1</CPU><CPUL>100</CPUL>"
      "<CPUF>0</CPUF><SWAP>0</SWAP><SWAPL>16384</SWAPL><SWAPF>0</SWAPF><MEM>100</MEM>"
      "<MEML>1048576</MEML><MEMF>0</MEMF><NPROC>1</NPROC><NPROCL>100</NPROCL>"
      "<NPROCF>0</NPROCF></elem>\n";
  // A faults threshold keeps the one-user element stream unfilled.
  const std::string user_isp_faults =
      "<elem><TIME>2024-01-15 10:00:00</TIME><CPU>5</CPU><CPUL>100</CPUL>"
      "<CPUF>0</CPUF><SWAP>0</SWAP><SWAPL>16384</SWAPL><SWAPF>0</SWAPF><MEM>20000</MEM>"
      "<MEML>1048576</MEML><MEMF>0</MEMF><NPROC>3</NPROC><NPROCL>100</NPROCL><NPROCF>2</NPROCF>"
      "</elem>\n";
  struct Case {
    std::string name, user;
    bool csv, isp, display;
    uint32_t threshold;
    std::string want;
  };
  // The all-users CSV case has display_username off, so uid 0 stays "0", while the element stream
  // with it on shows "root".
  const Case cases[] = {
      {"csv, all users", "", true, false, false, 0, all_csv},
      {"csv, one user", "1001", true, false, true, 0, user_csv},
      {"elements, all users", "", false, true, true, 0, all_isp},
      {"elements, one user with a faults threshold", "1001", false, true, true, 2, user_isp_faults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.user);
    o.csv = c.csv;
    o.isp = c.isp;
    o.display_username = c.display;
    o.faults_threshold = c.threshold;
    EXPECT_EQ(run(o), c.want);
  }
}

// Uid 2000 has no stored rows, so all eleven minutes from 10:00 to 10:10 are filled from its zrctl
// limits with zero usage, and the limit option does not cut them.
TEST_F(QueryDBTest, ElementStreamForOneUserFillsEveryMinute) {
  auto o = options("2000");
  o.isp = true;
  o.limit = 1;  // ignored with --isp and a user
  const std::string out = run(o);
  std::string want;
  for (int minute = 0; minute <= 10; ++minute) {
    char time[32];
    std::snprintf(time, sizeof time, "2024-01-15 10:%02d:00", minute);
    want += std::string("<elem><TIME>") + time +
            "</TIME><CPU>0</CPU><CPUL>100</CPUL><CPUF>0</CPUF><SWAP>0</SWAP>"
            "<SWAPL>1024</SWAPL><SWAPF>0</SWAPF><MEM>0</MEM><MEML>2048</MEML><MEMF>0</MEMF>"
            "<NPROC>0</NPROC><NPROCL>8</NPROCL><NPROCF>0</NPROCF></elem>\n";
  }
  EXPECT_EQ(out, want);
}

// The stored rows at 10:00 and 10:10 are printed as stored. The nine minutes between them are
// filled with zero usage and the limits of 1001: CPU 300, memory 1073741824 bytes as 1048576 KiB,
// and 64 processes.
TEST_F(QueryDBTest, CsvWithIspIsFilledCsv) {
  auto o = options("1001");
  o.isp = true;
  o.csv = true;
  const std::string out = run(o);
  const std::string zero = ",0,300,0,0,0,0,0,1048576,0,0,64,0\n";
  std::string want = "Time,Cpu,CpuL,CpuF,Swap,SwapL,SwapF,Mem,MemL,MemF,Nproc,NprocL,NprocF\n";
  want += "2024-01-15 10:00:00,5,100,0,0,16384,0,20000,1048576,0,3,100,2\n";
  for (int minute = 1; minute <= 9; ++minute) {
    want += "2024-01-15 10:0" + std::to_string(minute) + ":00" + zero;
  }
  want += "2024-01-15 10:10:00,1,100,0,0,16384,0,100,1048576,0,1,100,0\n";
  EXPECT_EQ(out, want);
}

// Limit is applied before the fault filter, so limit 2 with threshold 3 keeps only uid 0 of the
// first two rows. A fault list restricts which counters are compared, and a list naming no fault
// counter keeps nothing. A threshold of 4294967295 is above every stored fault.
TEST_F(QueryDBTest, OrderLimitAndFaultFilters) {
  struct Case {
    std::string name, order;
    int64_t limit;
    std::string fault_list;
    uint32_t threshold;
    std::string want_ids;  // Id column of the CSV rows, in order
  };
  const Case cases[] = {
      {"order by cpu faults, five rows at most", "cpu_fault desc", 5, "", 0,
       "3999999999 0 1001 1001 "},
      {"order and limit 2", "cpu_fault desc", 2, "", 0, "3999999999 0 "},
      {"limit 1 without order", "", 1, "", 0, "1001 "},
      {"negative limit is none", "", -7, "", 0, "1001 0 3999999999 1001 "},
      {"memf or nprocf at least 1", "", -1, "memf,nprocf", 1, "1001 0 3999999999 "},
      {"list naming no counter", "", -1, "cpu", 1, ""},
      {"any counter at least 3", "", -1, "", 3, "0 3999999999 "},
      {"cpuf at least 3", "", -1, "cpuf", 3, "0 3999999999 "},
      {"swapf at least 1", "", -1, "swapf", 1, "0 "},
      {"-1 taken as 4294967295", "", -1, "", 4294967295u, ""},
      {"limit applies before the filter", "", 2, "", 3, "0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.csv = true;
    o.order_text = c.order;
    o.limit = c.limit;
    o.fault_list = c.fault_list;
    o.faults_threshold = c.threshold;
    const std::string out = run(o);
    std::string ids;
    // Skips the header line, then takes each line's text up to its first comma and moves past the
    // next newline until the output ends.
    size_t line_start = out.find('\n') + 1;
    while (line_start < out.size()) {
      ids += out.substr(line_start, out.find(',', line_start) - line_start) + " ";
      line_start = out.find('\n', line_start) + 1;
    }
    EXPECT_EQ(ids, c.want_ids);
  }
}

// Runs one plan's SQL directly, binding user, from and to as parameters 1 to 3. That holds only
// for queries with no order and a negative limit, so no LIMIT parameter is present.
std::vector<std::pair<uint32_t, int64_t>> selectWith(store::Database& db, const LoadQuery& query,
                                                     UidPlan plan) {
  SQLite::Statement s(db.sql(), LoadQuerySql(query, plan));
  s.bind(1, query.user_filter);
  s.bind(2, query.window.from);
  s.bind(3, query.window.to);
  std::vector<std::pair<uint32_t, int64_t>> rows;
  while (s.executeStep()) {
    rows.emplace_back(static_cast<uint32_t>(s.getColumn(0).getInt64()), s.getColumn(1).getInt64());
  }
  return rows;
}

// Both plans and ReadLoadStats must return the same rows in the same order for each user,
// including uid 0, 3999999999 given as text, and a user without rows.
TEST_F(QueryDBTest, BothPlansSelectTheSameRows) {
  auto db = store::OpenDB(db_path_, true);
  for (const std::string user : {"1001", "0", "3999999999", "2000"}) {
    SCOPED_TRACE(user);
    const LoadQuery query{{at("2024-01-15 09:00:00"), at("2024-01-15 10:10:00")}, user, "", -1};
    const auto through_uid = selectWith(*db, query, UidPlan::kUidIndex);
    EXPECT_EQ(selectWith(*db, query, UidPlan::kTimeIndex), through_uid);
    std::vector<std::pair<uint32_t, int64_t>> chosen;
    ReadLoadStats(*db, query, [&](const LoadStats& r) { chosen.emplace_back(r.Uid, r.Time); });
    EXPECT_EQ(chosen, through_uid);
  }
}

// The plan follows whichever index range holds fewer entries. Here 1001 has four rows against one
// time entry, and 3999999999 has one row against six time entries.
TEST_F(QueryDBTest, PlanFollowsTheSmallerIndexRange) {
  auto db = store::OpenDB(db_path_, true);
  // 1001 has four rows in all; a one-second window holds one entry of the time index.
  EXPECT_EQ(
      ChooseUidPlan(*db, {{at("2024-01-15 10:00:00"), at("2024-01-15 10:00:00")}, "1001", "", -1}),
      UidPlan::kTimeIndex);
  // Six time entries against the single row of 3999999999.
  EXPECT_EQ(
      ChooseUidPlan(*db,
                    {{at("2024-01-15 09:00:00"), at("2024-01-15 11:00:00")}, "3999999999", "", -1}),
      UidPlan::kUidIndex);
  // A user without rows needs no walk at all.
  EXPECT_EQ(
      ChooseUidPlan(*db, {{at("2024-01-15 09:00:00"), at("2024-01-15 11:00:00")}, "2000", "", -1}),
      UidPlan::kUidIndex);
}

// A load table made elsewhere, its cpu column declared without a type, so
// every value stays as it was written.
void writeForeignLoadTable(store::Database& db, const std::string& cpu) {
  // A column declared without a type has no affinity, so text, reals and blobs stay as written and
  // ReadLoadStats must reject them itself.
  db.sql().exec(
      "CREATE TABLE load_stats (uid integer, time integer, cpu, cpu_limit integer, cpu_fault "
      "integer, swap integer, swap_limit integer, swap_fault integer, mem integer, mem_limit "
      "integer, mem_fault integer, nproc integer, nproc_limit integer, nproc_fault integer);"
      "INSERT INTO load_stats (uid, time, cpu) VALUES (1001, 10, " +
      cpu + ")");
}

// A bad value throws before its row reaches the callback, so the error cases deliver no rows.
TEST(ReadLoadStats, NumberColumnsTakeIntegersOnly) {
  struct Case {
    std::string cpu;  // SQL literal
    std::optional<uint32_t> want;
    std::string error;  // when `want` is empty
  };
  const Case cases[] = {
      {"45", 45, ""},
      {"NULL", 0, ""},
      {"'42'", 42, ""},
      {"3.0", 3, ""},
      {"'lots'", std::nullopt, "column cpu holds a non-integer value \"lots\""},
      {"x'00ff'", std::nullopt, "column cpu holds a non-integer value (a blob of 2 bytes)"},
      {"2.5", std::nullopt, "column cpu holds a non-integer value 2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    store::Database db(":memory:", true);
    writeForeignLoadTable(db, c.cpu);
    std::vector<uint32_t> cpus;
    std::string error;
    try {
      ReadLoadStats(db, {{0, 100}, "", "", -1}, [&](const LoadStats& r) { cpus.push_back(r.Cpu); });
    } catch (const ColumnValueError& e) {
      error = e.what();
    }
    EXPECT_EQ(cpus, c.want ? std::vector<uint32_t>{*c.want} : std::vector<uint32_t>{});
    EXPECT_EQ(error, c.error);
  }
}

// Only the user filter, order and limit parts change. Order text that is not a known column
// followed by "desc" throws invalid_argument instead of reaching the SQL.
TEST(LoadQuerySql, BuiltFromFixedPieces) {
  const std::string select =
      "SELECT uid, time, cpu, cpu_limit, cpu_fault, swap, swap_limit, swap_fault, mem, "
      "mem_limit, mem_fault, nproc, nproc_limit, nproc_fault FROM load_stats WHERE ";
  // With no user and a negative limit there is neither a uid test nor a LIMIT.
  EXPECT_EQ(LoadQuerySql({{}, "", "", -1}, UidPlan::kUidIndex), select + "time >= ? AND time <= ?");
  EXPECT_EQ(LoadQuerySql({{}, "1001", "mem_fault desc", 5}, UidPlan::kUidIndex),
            select + "uid = ? AND time >= ? AND time <= ? ORDER BY mem_fault DESC LIMIT ?");
  // "+uid" stops SQLite from using an index on uid, and the CAST makes the bound text compare
  // equal to the stored integer. A limit of 0 still adds LIMIT.
  EXPECT_EQ(LoadQuerySql({{}, "1001", "", 0}, UidPlan::kTimeIndex),
            select + "+uid = CAST(? AS INTEGER) AND time >= ? AND time <= ? LIMIT ?");
  EXPECT_THROW(LoadQuerySql({{}, "", "cpu; DROP TABLE load_stats desc", -1}, UidPlan::kUidIndex),
               std::invalid_argument);
}

// Short names map to columns regardless of case, and "cpu" is the same in both. A real column name
// such as "Mem_Fault" is rejected, and an empty name gives an empty result with no error.
TEST(ParseColumnName, CaseInsensitiveNames) {
  struct Case {
    std::string name, want, error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"memf", "mem_fault", ""},
      {"MemF", "mem_fault", ""},
      {"MEMF", "mem_fault", ""},
      {"cpu", "cpu", ""},
      {"NprocL", "nproc_limit", ""},
      {"Mem_Fault", "", "Error: incorrect column name Mem_Fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TryParseColumnName(c.name);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.error.value_or(""), c.error);
  }
}

// A database file that does not exist gives no output and does not end the program.
TEST(QueryDB, MissingDatabasePrintsNothing) {
  test::TempDir dir;
  testing::Capture out;
  QueryDB(QueryOptions{}, {dir.Path("missing.db"), "/nonexistent", out.file()});
  EXPECT_EQ(out.Text(), "");
}

// Opening with true creates an empty database, so the query fails on the absent table, and the
// SQLite message is printed after the query-error prefix.
TEST(QueryDB, QueryFailureEndsTheProgram) {
  test::TempDir dir;
  const std::string path = dir.Path("empty.db");
  store::OpenDB(path, true);  // a database without tables
  EXPECT_EXIT(QueryDB(QueryOptions{}, {path, "/nonexistent", stdout}), ::testing::ExitedWithCode(1),
              "Error querying DB: no such table: load_stats");
}

// The ColumnValueError message gets the same prefix as other query errors and ends the program
// with status 1.
TEST(QueryDB, ValueThatIsNoNumberEndsTheProgram) {
  test::TempDir dir;
  const std::string path = dir.Path("foreign.db");
  {
    store::Database db(path, true);
    writeForeignLoadTable(db, "'lots'");
  }
  QueryOptions o;
  o.window = {0, 100};
  o.csv = true;
  EXPECT_EXIT(QueryDB(o, {path, "/nonexistent", stdout}), ::testing::ExitedWithCode(1),
              "Error querying DB: column cpu holds a non-integer value \"lots\"");
}

}  // namespace
}  // namespace zr::report
