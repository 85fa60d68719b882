/*
 * Tests ReadInteger on each SQLite storage class by selecting one literal as column v from an
 * in-memory database. Integers pass, and NULL reads as 0. Text passes only as a signed decimal
 * with no spaces that fits in int64, and reals pass only when whole and in range. Anything else
 * throws ColumnValueError, whose message names the column and shows the value.
 */
#include "report/column_value.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zr::report {
namespace {

TEST(ReadInteger, TakesIntegersAndRejectsEverythingElse) {
  struct Case {
    std::string literal;  // SQL expression selected as column `v`
    std::optional<int64_t> want;
    std::string error;  // what() when `want` is empty
  };
  // Shown text is quoted, with quotes escaped as \" and control bytes as \x followed by two hex
  // digits, and is cut to 64 bytes plus "...". Blobs show only their size. Reals print in a short
  // form, so 9223372036854775808.0 appears as 9.22337203685478e+18 and is reported out of range.
  const Case cases[] = {
      {"42", 42, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"NULL", 0, ""},
      {"'42'", 42, ""},
      {"'+7'", 7, ""},
      {"'-7'", -7, ""},
      {"'007'", 7, ""},
      {"'9223372036854775807'", INT64_MAX, ""},
      {"'-9223372036854775808'", INT64_MIN, ""},
      {"3.0", 3, ""},
      {"-2.0e3", -2000, ""},
      {"'lots'", std::nullopt, "column v holds a non-integer value \"lots\""},
      {"''", std::nullopt, "column v holds a non-integer value \"\""},
      {"' 42'", std::nullopt, "column v holds a non-integer value \" 42\""},
      {"'42 '", std::nullopt, "column v holds a non-integer value \"42 \""},
      {"'4.2'", std::nullopt, "column v holds a non-integer value \"4.2\""},
      {"'+-5'", std::nullopt, "column v holds a non-integer value \"+-5\""},
      {"'++5'", std::nullopt, "column v holds a non-integer value \"++5\""},
      {"'-'", std::nullopt, "column v holds a non-integer value \"-\""},
      {"'9223372036854775808'", std::nullopt,
       "column v holds a value out of range \"9223372036854775808\""},
      {"'a\"b' || char(10) || char(27) || '[31m'", std::nullopt,
       "column v holds a non-integer value \"a\\\"b\\x0a\\x1b[31m\""},
      {"printf('%.100c', 'x')", std::nullopt,
       "column v holds a non-integer value \"" + std::string(64, 'x') + "...\""},
      {"x'00ff'", std::nullopt, "column v holds a non-integer value (a blob of 2 bytes)"},
      {"2.5", std::nullopt, "column v holds a non-integer value 2.5"},
      {"1e19", std::nullopt, "column v holds a value out of range 1.0e+19"},
      {"9223372036854775808.0", std::nullopt,
       "column v holds a value out of range 9.22337203685478e+18"},
  };
  SQLite::Database db(":memory:");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    SQLite::Statement st(db, "SELECT " + c.literal + " AS v");
    ASSERT_TRUE(st.executeStep());
    if (c.want) {
      EXPECT_EQ(ReadInteger(st.getColumn(0)), *c.want);
      continue;
    }
    try {
      const int64_t got = ReadInteger(st.getColumn(0));
      // Reached only when no exception was thrown, so a value read without error counts as a
      // failure here.
      ADD_FAILURE() << "read as " << got;
    } catch (const ColumnValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace zr::report
