#include "quota/repquota_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::quota {
namespace {

// The header must match byte for byte. A trailing "\r" on the header line is rejected, and so is a
// group header given with QuotaKind::kUser.
const std::string kUserHeader =
    "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";
const std::string kGroupHeader =
    "Group,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";
// Prefix of every parse error. Bad numbers append ` parsing "<field>": ...` and structural errors
// append the line number and the quoted line.
const std::string kCannot = "Error: cannot parse output of /usr/sbin/repquota";

// Builds an expected row with the ten columns after the id in file order: block status and file
// status, block used/soft/hard/grace, then file used/soft/hard/grace. The grace values are signed
// and the other counts are unsigned.
QuotaLine line(uint32_t id, bool block_ok, bool file_ok, uint64_t bu, uint64_t bs, uint64_t bh,
               int64_t bg, uint64_t fu, uint64_t fs, uint64_t fh, int64_t fg) {
  QuotaLine l;
  l.id = id;
  l.fields.BlockStatus = block_ok;
  l.fields.FileStatus = file_ok;
  l.fields.BlockUsed = bu;
  l.fields.BlockSoftLimit = bs;
  l.fields.BlockHardLimit = bh;
  l.fields.BlockGrace = bg;
  l.fields.FileUsed = fu;
  l.fields.FileSoftLimit = fs;
  l.fields.FileHardLimit = fh;
  l.fields.FileGrace = fg;
  return l;
}

TEST(ParseRepquotaCsv, Headers) {
  EXPECT_EQ(RepquotaHeader(QuotaKind::kUser), kUserHeader);
  EXPECT_EQ(RepquotaHeader(QuotaKind::kGroup), kGroupHeader);
}

TEST(ParseRepquotaCsv, Cases) {
  struct Case {
    std::string name;
    QuotaKind kind;
    // Rows whose id is below min_id are dropped before their other columns are checked, so
    // "#10,broken" under min_id 1000 causes no error. A min_id of 0 keeps uid 0.
    uint32_t min_id;
    std::string text;
    std::vector<QuotaLine> want_rows;
    // Empty when the parse must succeed; otherwise the full error text, including the prefix.
    std::optional<std::string> want_error;
  };
  const std::vector<Case> cases = {
      {"min uid skips 500 keeps 1000",
       QuotaKind::kUser,
       1000,
       kUserHeader + "\n#500,ok,ok,1,2,3,0,4,5,6,0\n#1000,ok,ok,10,20,30,0,40,50,60,0\n",
       {line(1000, true, true, 10, 20, 30, 0, 40, 50, 60, 0)},
       std::nullopt},
      {"min uid 0 keeps root",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#0,ok,ok,1,2,3,4,5,6,7,8",
       {line(0, true, true, 1, 2, 3, 4, 5, 6, 7, 8)},
       std::nullopt},
      {"group 999 skipped 1000 kept",
       QuotaKind::kGroup,
       1000,
       kGroupHeader + "\n#999,ok,ok,1,1,1,0,1,1,1,0\n#1000,ok,ok,2,2,2,0,2,2,2,0\n",
       {line(1000, true, true, 2, 2, 2, 0, 2, 2, 2, 0)},
       std::nullopt},
      {"status only exact ok is true",
       QuotaKind::kUser,
       0,
       kUserHeader +
           "\n#1,OK,ok,0,0,0,0,0,0,0,0\n#2,,soft,0,0,0,0,0,0,0,0\n#3,ok,OK,0,0,0,0,0,0,0,0",
       {line(1, false, true, 0, 0, 0, 0, 0, 0, 0, 0), line(2, false, false, 0, 0, 0, 0, 0, 0, 0, 0),
        line(3, true, false, 0, 0, 0, 0, 0, 0, 0, 0)},
       std::nullopt},
      {"negative grace kept, extra columns ignored",
       QuotaKind::kUser,
       1000,
       kUserHeader + "\n#1001,hard,ok,100,90,95,-1,7,0,0,+604800,x,y\n",
       {line(1001, false, true, 100, 90, 95, -1, 7, 0, 0, 604800)},
       std::nullopt},
      {"empty lines skipped everywhere",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n\n#5,ok,ok,1,2,3,4,5,6,7,8\n\n\n",
       {line(5, true, true, 1, 2, 3, 4, 5, 6, 7, 8)},
       std::nullopt},
      {"64-bit values",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#4294967295,ok,ok,18446744073709551615,0,0,-9223372036854775808,0,0,0,"
                     "9223372036854775807\n",
       {line(4294967295u, true, true, 18446744073709551615ull, 0, 0, INT64_MIN, 0, 0, 0,
             INT64_MAX)},
       std::nullopt},
      {"header only", QuotaKind::kUser, 0, kUserHeader + "\n", {}, std::nullopt},
      {"header without newline", QuotaKind::kGroup, 0, kGroupHeader, {}, std::nullopt},
      {"skipped line is not checked further",
       QuotaKind::kUser,
       1000,
       kUserHeader + "\n#10,broken\n#1000,ok,ok,1,1,1,1,1,1,1,1\n",
       {line(1000, true, true, 1, 1, 1, 1, 1, 1, 1, 1)},
       std::nullopt},
      {"group header given to user",
       QuotaKind::kUser,
       0,
       kGroupHeader + "\n#1,ok,ok,0,0,0,0,0,0,0,0",
       {},
       kCannot},
      {"header with carriage return",
       QuotaKind::kUser,
       0,
       kUserHeader + "\r\n#1,ok,ok,0,0,0,0,0,0,0,0\r\n",
       {},
       kCannot},
      {"empty output", QuotaKind::kGroup, 0, "", {}, kCannot},
      {"negative used",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#1,ok,ok,0,0,0,0,0,0,0,0\n#2,ok,ok,-5,0,0,0,0,0,0,0\n",
       {},
       kCannot + " parsing \"-5\": invalid syntax"},
      {"negative limit",
       QuotaKind::kGroup,
       0,
       kGroupHeader + "\n#2000,ok,ok,5,0,-1,0,0,0,0,0\n",
       {},
       kCannot + " parsing \"-1\": invalid syntax"},
      {"id not a number",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#abc,ok,ok,0,0,0,0,0,0,0,0\n",
       {},
       kCannot + " parsing \"abc\": invalid syntax"},
      {"id beyond 32 bits",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#4294967296,ok,ok,0,0,0,0,0,0,0,0\n",
       {},
       kCannot + " parsing \"4294967296\": value out of range"},
      {"id without leading byte is read from its second byte",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n1234,ok,ok,0,0,0,0,0,0,0,0\n",
       {line(234, true, true, 0, 0, 0, 0, 0, 0, 0, 0)},
       std::nullopt},
      {"too few columns names the line",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#1,ok,ok,0,0,0,0,0,0,0,0\n#2,ok,ok,1,2\n",
       {},
       kCannot + " line 3 has 5 columns, 11 needed: \"#2,ok,ok,1,2\""},
      {"empty first column names the line",
       QuotaKind::kGroup,
       0,
       kGroupHeader + "\n,ok,ok,0,0,0,0,0,0,0,0\n",
       {},
       kCannot + " line 2 has an empty first column: \",ok,ok,0,0,0,0,0,0,0,0\""},
      {"carriage return in a data line",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#1,ok,ok,0,0,0,0,0,0,0,0\r\n",
       {},
       kCannot + " parsing \"0\r\": invalid syntax"},
      {"empty number",
       QuotaKind::kUser,
       0,
       kUserHeader + "\n#1,ok,ok,,0,0,0,0,0,0,0\n",
       {},
       kCannot + " parsing \"\": invalid syntax"},
  };
  // Both fields are compared for every case, so an error case also requires an empty row vector.
  // For example, "negative used" returns no rows even though its first data line was valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte before the id on each data line is dropped without being checked: the case without
    // "#" reads "1234" as id 234. A status is true only for the exact text "ok", so "OK" and ""
    // are false.
    const RepquotaParse got = ParseRepquotaCsv(c.text, c.kind, c.min_id);
    EXPECT_EQ(got.error, c.want_error);
    EXPECT_EQ(got.rows, c.want_rows);
  }
}

}  // namespace
}  // namespace zr::quota
