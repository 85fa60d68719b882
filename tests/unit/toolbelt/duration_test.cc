/*
 * Checks FormatDuration and ParseDuration on tables of nanosecond counts and texts, including both
 * ends of the int64 range. It also checks the exact error texts for rejected input, and that
 * formatted output parses back to the same count. Formatting uses hours, minutes and seconds with
 * a fraction, and ns, µs or ms below one second.
 */
#include "toolbelt/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zr::toolbelt {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, FormatDuration) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Worked cases: 4h5m6.007s is 4·3600e9 + 5·60e9 + 6007e6 ns. INT64_MAX ns is 9223372036 s plus
  // 854775807 ns, and 9223372036 s is 2562047h47m16s.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1µs"},
      {1000, "1µs"},
      {2200000, "2.2ms"},
      {500000000, "500ms"},
      {1500000000, "1.5s"},
      {5000000000, "5s"},
      {60000000000, "1m0s"},
      {300000000000, "5m0s"},
      {3600000000000, "1h0m0s"},
      {4 * 3600000000000 + 5 * 60000000000 + 6007000000, "4h5m6.007s"},
      {-5000000000, "-5s"},
      {-90000000000, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(DurationTest, ParseDurationAccepts) {
  struct Case {
    std::string text;
    int64_t want_ns;
  };
  // Units may come in any order and are summed, so 10.5s4m is 10.5 s + 240 s = 250.5 s. Both µ
  // code points mean micro, and only a bare 0 may omit the unit. The negative limit parses,
  // although the same digits without a sign are rejected below.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"30s", 30000000000},
      {"1478s", 1478000000000},
      {"-5s", -5000000000},
      {"+5s", 5000000000},
      {"-0s", 0},
      {"5.0s", 5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12µs", 12000},
      {"12μs", 12000},
      {"13ms", 13000000},
      {"14s", 14000000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"3h30m", 12600000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"39h9m14.425s", 140954425000000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 1200000000000},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036.854775807s", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360000000000},
      {"0.830103483285477580700h", 2988372539827},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto got = ParseDuration(c.text, error);
    ASSERT_TRUE(got.has_value()) << error;
    EXPECT_EQ(got->count(), c.want_ns);
    EXPECT_EQ(error, "");
  }
}

TEST(DurationTest, ParseDurationRejects) {
  struct Case {
    std::string text;
    std::string want_error;
  };
  // Overflow is caught per number and on the running sum: 9223372036854ms775us808ns adds up to
  // INT64_MAX + 1, and 3000000h is 1.08e10 s, above about 9.22e9 s. The unit is the text after the
  // number, so "5 s" reports " s", while a leading space is invalid.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"90", "time: missing unit in duration \"90\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"1.1.1s", "time: missing unit in duration \"1.1.1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(ParseDuration(c.text, error).has_value());
    EXPECT_EQ(error, c.want_error);
  }
}

// The round trips include int64 min, whose text -2562047h47m16.854775808s must parse back even
// though its magnitude exceeds INT64_MAX.
TEST(DurationTest, FormatThenParseRoundTrips) {
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1001000}, int64_t{61999999999},
                     int64_t{-3723004005006}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ns);
    std::string error;
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)), error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace zr::toolbelt
