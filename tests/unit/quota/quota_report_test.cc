/*
 * Tests the quota report path: ChooseTables picks tables from filters and switches, SelectQuota
 * reads rows within an inclusive time window with filters and per-table limits, and
 * PrintQuotaReport prints them as a padded table, CSV or an element stream. The fixture fills an
 * in-memory database with three user rows and three group rows at 0, 5 and 10 minutes past kT0.
 * render captures printed output through a memory stream. Display names and ParseGid's group id
 * rules are checked separately, including the cases that end the program.
 */
#include "quota/quota_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "report/column_value.h"
#include "store/database.h"

namespace zr::quota {
namespace {

// 2024-01-15 10:00:00 in Europe/Berlin (the tests' time zone).
constexpr int64_t kT0 = 1705309200LL * 1'000'000;
// Stored times are microseconds, so a minute is 60,000,000.
constexpr int64_t kMinute = 60'000'000;

// Fixes the limits at 200/300 for blocks and 20/30 for files, so only the varied columns are
// parameters.
store::QuotaFields fields(int64_t time, bool block_ok, bool file_ok, uint64_t block_used,
                          int64_t block_grace, uint64_t file_used, int64_t file_grace) {
  store::QuotaFields f;
  f.Time = time;
  f.BlockStatus = block_ok;
  f.FileStatus = file_ok;
  f.BlockUsed = block_used;
  f.BlockSoftLimit = 200;
  f.BlockHardLimit = 300;
  f.BlockGrace = block_grace;
  f.FileUsed = file_used;
  f.FileSoftLimit = 20;
  f.FileHardLimit = 30;
  f.FileGrace = file_grace;
  return f;
}

store::UserQuota user(uint32_t uid, const store::QuotaFields& f) {
  store::UserQuota r;
  // Assigning through a base-class reference copies just the QuotaFields part; the id is set
  // afterwards.
  static_cast<store::QuotaFields&>(r) = f;
  r.Uid = uid;
  return r;
}

store::GroupQuota group(uint32_t gid, const store::QuotaFields& f) {
  store::GroupQuota r;
  static_cast<store::QuotaFields&>(r) = f;
  r.Gid = gid;
  return r;
}

// open_memstream grows a malloc'd buffer. buffer and size are only final after fclose, so the
// string is built after closing, and the buffer is freed with free.
std::string render(const QuotaRows& rows, const QuotaQuery& q) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&buffer, &size);
  PrintQuotaReport(rows, q, file);
  std::fclose(file);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

class QuotaReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::CreateSchema(db_);
    const std::vector<store::UserQuota> users = {
        user(1000, fields(kT0, true, true, 100, 0, 10, 0)),
        user(1001, fields(kT0 + 5 * kMinute, false, true, 5000000, -1, 7, 604800)),
        user(1000, fields(kT0 + 10 * kMinute, true, false, 18446744073709551615ull, 0, 0, 0)),
    };
    const std::vector<store::GroupQuota> groups = {
        group(65534, fields(kT0, true, true, 1, 0, 2, 0)),
        group(1000, fields(kT0 + 5 * kMinute, true, true, 123456789012, 0, 3, -5)),
        group(65534, fields(kT0 + 10 * kMinute, false, false, 0, 0, 0, 0)),
    };
    store::InsertUserQuota(db_, users);
    store::InsertGroupQuota(db_, groups);
  }

  // Sets only the window; every other query field keeps its default.
  QuotaQuery window(int64_t from, int64_t to) {
    QuotaQuery q;
    q.from = from;
    q.to = to;
    return q;
  }

  std::string report(const QuotaQuery& q) { return render(SelectQuota(db_, q), q); }

  store::Database db_{":memory:", true};
};

// From the cases: with no filter, the switches pick tables, and neither or both switches give
// both. A user filter alone means users only, even with groupquota set, and a group filter alone
// means groups only. Both filters give both tables whatever the switches say.
TEST(ChooseTables, FiltersThenSwitches) {
  struct Case {
    bool user_filter, group_filter, userquota, groupquota;
    TableChoice want;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, {true, true}}, {false, false, true, false, {true, false}},
      {false, false, false, true, {false, true}}, {false, false, true, true, {true, true}},
      {true, false, false, true, {true, false}},  {false, true, true, false, {false, true}},
      {true, true, false, false, {true, true}},   {true, true, true, false, {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.user_filter << c.group_filter << c.userquota << c.groupquota);
    EXPECT_EQ(ChooseTables(c.user_filter, c.group_filter, c.userquota, c.groupquota), c.want);
  }
}

// Each table pads its columns to its own widest cell, header included. BlockUsed is 20 wide for
// users because of the 20-digit value, but 12 for groups. The last column is never padded.
TEST_F(QuotaReportTest, TableFormatLaysOutEachTableOnItsOwn) {
  const std::string want =
      "Uid |Time               |BlockStatus|FileStatus|BlockUsed           |BlockSoftLimit|"
      "BlockHardLimit|BlockGrace|FileUsed|FileSoftLimit|FileHardLimit|FileGrace\n"
      "1000|2024-01-15 10:00:00|true       |true      |100                 |200           |"
      "300           |0         |10      |20           |30           |0\n"
      "1001|2024-01-15 10:05:00|false      |true      |5000000             |200           |"
      "300           |-1        |7       |20           |30           |604800\n"
      "1000|2024-01-15 10:10:00|true       |false     |18446744073709551615|200           |"
      "300           |0         |0       |20           |30           |0\n"
      "Gid  |Time               |BlockStatus|FileStatus|BlockUsed   |BlockSoftLimit|"
      "BlockHardLimit|BlockGrace|FileUsed|FileSoftLimit|FileHardLimit|FileGrace\n"
      "65534|2024-01-15 10:00:00|true       |true      |1           |200           |"
      "300           |0         |2       |20           |30           |0\n"
      "1000 |2024-01-15 10:05:00|true       |true      |123456789012|200           |"
      "300           |0         |3       |20           |30           |-5\n"
      "65534|2024-01-15 10:10:00|false      |false     |0           |200           |"
      "300           |0         |0       |20           |30           |0\n";
  EXPECT_EQ(report(window(kT0, kT0 + 10 * kMinute)), want);
}

TEST_F(QuotaReportTest, CsvWithAndWithoutFilters) {
  // The window end is inclusive, so the rows at +5 minutes appear.
  QuotaQuery all = window(kT0, kT0 + 5 * kMinute);
  all.csv = true;
  EXPECT_EQ(report(all),
            "Uid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "1000,2024-01-15 10:00:00,true,true,100,200,300,0,10,20,30,0\n"
            "1001,2024-01-15 10:05:00,false,true,5000000,200,300,-1,7,20,30,604800\n"
            "Gid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "65534,2024-01-15 10:00:00,true,true,1,200,300,0,2,20,30,0\n"
            "1000,2024-01-15 10:05:00,true,true,123456789012,200,300,0,3,20,30,-5\n");

  // Both filters: both tables, neither with an id column; --isp with --csv stays CSV.
  QuotaQuery filtered = window(kT0, kT0 + 10 * kMinute);
  filtered.csv = true;
  filtered.isp = true;
  // Each filter matches one row in the window, and the id column is dropped because the filter
  // already fixes it.
  filtered.user_filter = "1001";
  filtered.group_filter = "1000";
  EXPECT_EQ(report(filtered),
            "Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "2024-01-15 10:05:00,false,true,5000000,200,300,-1,7,20,30,604800\n"
            "Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "2024-01-15 10:05:00,true,true,123456789012,200,300,0,3,20,30,-5\n");
}

TEST_F(QuotaReportTest, ElementStreamUsersFirstThenGroups) {
  // A window of a single instant selects the rows stamped exactly kT0. Users print before groups,
  // one <elem> per row, with the uid or gid in ID.
  QuotaQuery all = window(kT0, kT0);
  all.isp = true;
  EXPECT_EQ(report(all),
            "<elem><ID>1000</ID><TIME>2024-01-15 10:00:00</TIME><BlockStatus>true</BlockStatus>"
            "<FileStatus>true</FileStatus><BlockUsed>100</BlockUsed><BlockSoftLimit>200"
            "</BlockSoftLimit><BlockHardLimit>300</BlockHardLimit><BlockGrace>0</BlockGrace>"
            "<FileUsed>10</FileUsed><FileSoftLimit>20</FileSoftLimit><FileHardLimit>30"
            "</FileHardLimit><FileGrace>0</FileGrace></elem>\n"
            "<elem><ID>65534</ID><TIME>2024-01-15 10:00:00</TIME><BlockStatus>true</BlockStatus>"
            "<FileStatus>true</FileStatus><BlockUsed>1</BlockUsed><BlockSoftLimit>200"
            "</BlockSoftLimit><BlockHardLimit>300</BlockHardLimit><BlockGrace>0</BlockGrace>"
            "<FileUsed>2</FileUsed><FileSoftLimit>20</FileSoftLimit><FileHardLimit>30"
            "</FileHardLimit><FileGrace>0</FileGrace></elem>\n");

  QuotaQuery one_group = window(kT0, kT0 + 10 * kMinute);
  one_group.isp = true;
  // With a group filter, only groups print, and the ID element is left out.
  one_group.group_filter = "1000";
  EXPECT_EQ(report(one_group),
            "<elem><TIME>2024-01-15 10:05:00</TIME><BlockStatus>true</BlockStatus>"
            "<FileStatus>true</FileStatus><BlockUsed>123456789012</BlockUsed><BlockSoftLimit>200"
            "</BlockSoftLimit><BlockHardLimit>300</BlockHardLimit><BlockGrace>0</BlockGrace>"
            "<FileUsed>3</FileUsed><FileSoftLimit>20</FileSoftLimit><FileHardLimit>30"
            "</FileHardLimit><FileGrace>-5</FileGrace></elem>\n");
}

TEST_F(QuotaReportTest, SelectionLimitsAndWindow) {
  struct Case {
    std::string name;
    QuotaQuery query;
    size_t want_users;
    size_t want_groups;
  };
  // Applies an edit to a query covering all six rows.
  auto q = [this](auto&& edit) {
    QuotaQuery query = window(kT0, kT0 + 10 * kMinute);
    edit(query);
    return query;
  };
  const std::vector<Case> cases = {
      {"all", q([](QuotaQuery&) {}), 3, 3},
      {"userquota only", q([](QuotaQuery& x) { x.userquota = true; }), 3, 0},
      {"groupquota only", q([](QuotaQuery& x) { x.groupquota = true; }), 0, 3},
      {"both switches", q([](QuotaQuery& x) { x.userquota = x.groupquota = true; }), 3, 3},
      {"user filter beats groupquota", q([](QuotaQuery& x) {
         x.user_filter = "1000";
         x.groupquota = true;
       }),
       2, 0},
      {"group filter alone", q([](QuotaQuery& x) { x.group_filter = "65534"; }), 0, 2},
      {"limit per table", q([](QuotaQuery& x) { x.limit = 2; }), 2, 2},
      {"limit zero", q([](QuotaQuery& x) { x.limit = 0; }), 0, 0},
      {"isp with filter ignores limit", q([](QuotaQuery& x) {
         x.isp = true;
         x.limit = 1;
         x.user_filter = "1000";
       }),
       2, 0},
      {"isp without filter keeps limit", q([](QuotaQuery& x) {
         x.isp = true;
         x.limit = 1;
       }),
       1, 1},
      {"window inclusive at both ends", q([](QuotaQuery& x) {
         x.from = kT0 + 5 * kMinute;
         x.to = kT0 + 10 * kMinute;
       }),
       2, 2},
      {"window before every row", q([](QuotaQuery& x) {
         x.from = kT0 - 2;
         x.to = kT0 - 1;
       }),
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuotaRows rows = SelectQuota(db_, c.query);
    EXPECT_EQ(rows.users.size(), c.want_users);
    EXPECT_EQ(rows.groups.size(), c.want_groups);
  }
}

// From the cases: NULL reads as 0, the text '42' and the real 3.0 convert, and non-numeric text, a
// blob or a non-integral real raise ColumnValueError. The error names the column and shows the
// value, or a blob's size.
TEST(SelectQuota, NumberColumnsTakeIntegersOnly) {
  struct Case {
    std::string block_used;  // SQL literal
    std::optional<uint64_t> want;
    std::string error;  // when `want` is empty
  };
  const Case cases[] = {
      {"45", 45, ""},
      {"NULL", 0, ""},
      {"'42'", 42, ""},
      {"3.0", 3, ""},
      {"'lots'", std::nullopt, "column block_used holds a non-integer value \"lots\""},
      {"x'00ff'", std::nullopt, "column block_used holds a non-integer value (a blob of 2 bytes)"},
      {"2.5", std::nullopt, "column block_used holds a non-integer value 2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_used);
    // A quota table made elsewhere, block_used declared without a type, so
    // every value stays as it was written.
    store::Database db(":memory:", true);
    // The remaining columns are NULL in the inserted row.
    db.sql().exec(
        "CREATE TABLE user_quota (uid integer, time integer, block_status numeric, file_status "
        "numeric, block_used, block_soft_limit integer, block_hard_limit integer, block_grace "
        "integer, file_used integer, file_soft_limit integer, file_hard_limit integer, "
        "file_grace integer);"
        "INSERT INTO user_quota (uid, time, block_used) VALUES (1000, " +
        std::to_string(kT0) + ", " + c.block_used + ")");
    QuotaQuery q;
    q.from = kT0;
    q.to = kT0;
    q.userquota = true;
    std::vector<uint64_t> used;
    std::string error;
    try {
      for (const store::UserQuota& row : SelectQuota(db, q).users) used.push_back(row.BlockUsed);
    } catch (const report::ColumnValueError& e) {
      error = e.what();
    }
    // After an error no row is collected, so the expected list is empty.
    EXPECT_EQ(used, c.want ? std::vector<uint64_t>{*c.want} : std::vector<uint64_t>{});
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(QuotaReportTest, NoRowsPrintsNothingInEveryFormat) {
  for (const auto& [csv, isp] : std::vector<std::pair<bool, bool>>{
           {false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "csv=" << csv << " isp=" << isp);
    // The window starts after every stored row. In all four format combinations an empty result
    // prints nothing, not even headers.
    QuotaQuery q = window(kT0 + 11 * kMinute, kT0 + 20 * kMinute);
    q.csv = csv;
    q.isp = isp;
    EXPECT_EQ(report(q), "");
  }
}

TEST_F(QuotaReportTest, DisplayNameNamesKnownIdsOnly) {
  QuotaQuery q = window(kT0, kT0);
  q.csv = true;
  q.display_name = true;
  // Rows are rendered directly without the database. Id 0 resolves to root for users and groups,
  // while 4000000000 has no name and prints as a number.
  const QuotaRows rows = {{user(0, fields(kT0, true, true, 1, 0, 1, 0)),
                           user(4000000000u, fields(kT0, true, true, 1, 0, 1, 0))},
                          {group(0, fields(kT0, true, true, 1, 0, 1, 0)),
                           group(4000000000u, fields(kT0, true, true, 1, 0, 1, 0))}};
  EXPECT_EQ(render(rows, q),
            "Uid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "root,2024-01-15 10:00:00,true,true,1,200,300,0,1,20,30,0\n"
            "4000000000,2024-01-15 10:00:00,true,true,1,200,300,0,1,20,30,0\n"
            "Gid,Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
            "FileUsed,FileSoftLimit,FileHardLimit,FileGrace\n"
            "root,2024-01-15 10:00:00,true,true,1,200,300,0,1,20,30,0\n"
            "4000000000,2024-01-15 10:00:00,true,true,1,200,300,0,1,20,30,0\n");
  // With the second argument false, the number comes back unchanged as text.
  EXPECT_EQ(GetGroupname(0, false), "0");
}

// From the cases: a nonzero real gid overrides the request and is returned as text. A group name
// is looked up and beats the numeric gid. Gid 0 without a name gives the empty string for all
// groups, and a positive gid comes back as text.
TEST(ParseGid, RealGroupIdRules) {
  struct Case {
    std::string name;
    int64_t gid;
    std::string group;
    gid_t real_gid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"non-root group forced to own gid", 7, "root", 1234, "1234"},
      {"non-root group ignores negative gid", -1, "", 50, "50"},
      {"group name looked up", 99, "root", 0, "0"},
      {"gid 0 means all groups", 0, "", 0, ""},
      {"gid given", 4242, "", 0, "4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseGid(c.gid, c.group, c.real_gid), c.want);
  }
}

// The whole of standard error is one log line with the message: anything
// else there (a sanitizer's report, a stack trace) fails the case.
TEST(ParseGidDeathTest, BadGroupEndsTheProgram) {
  // Anchors the match at a timestamp prefix, and the trailing $ after the message requires nothing
  // else on standard error.
  const std::string log_line = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // A negative gid and an unknown group name each end the program with status 1 after one log
  // line.
  EXPECT_EXIT(ParseGid(-3, "", 0), ::testing::ExitedWithCode(1),
              log_line + "Error: incorrect GID specified\n$");
  EXPECT_EXIT(ParseGid(0, "no-such-group-here", 0), ::testing::ExitedWithCode(1),
              log_line + "group: unknown group no-such-group-here\n$");
}

}  // namespace
}  // namespace zr::quota
