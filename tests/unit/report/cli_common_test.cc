/*
 * Tests the report's command-line helpers. These are strict decimal parsing with Go-style error
 * texts, local-time parsing into microseconds, choosing a window from a period or from/to times
 * relative to a given now, choosing a uid filter by caller, and the CLI11 setup of the load report
 * with its help and usage output. The Try* functions return a value plus an optional error, while
 * ParseFromTo and ParseUid end the process with exit code 1, which is why those are checked with
 * EXPECT_EXIT. The expected epoch values hold only when the local zone is Europe/Berlin, as the
 * clock-change cases show.
 */
#include "report/cli_common.h"

#include <gtest/gtest.h>

#include "report/load_report.h"
#include "unit/report/capture.h"

namespace zr::report {
namespace {

// Every time value here is in microseconds since the epoch, so one second is a million units.
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// 2024-01-15 10:00:00 in Europe/Berlin (CET).
constexpr int64_t kNow = 1705309200 * kSecond;

// A sign and leading zeros are accepted, but spaces, hex and exponents are not. A value beyond
// int64 or outside [min, max] reports "value out of range", for example 2147483648 against
// INT32_MAX.
TEST(ParseDecimal, StrictDecimalWithinRange) {
  struct Case {
    std::string text;
    int64_t min, max;
    std::optional<int64_t> want;
    std::string error;
  };
  const Case cases[] = {
      {"0", INT64_MIN, INT64_MAX, 0, ""},
      {"010", INT64_MIN, INT64_MAX, 10, ""},
      {"-5", INT64_MIN, INT64_MAX, -5, ""},
      {"+7", INT64_MIN, INT64_MAX, 7, ""},
      {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN, ""},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999", INT64_MIN, INT64_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"2147483648", INT32_MIN, INT32_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"", INT64_MIN, INT64_MAX, std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", INT64_MIN, INT64_MAX, std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"0x10", INT64_MIN, INT64_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {" 1", INT64_MIN, INT64_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1e3", INT64_MIN, INT64_MAX, std::nullopt,
       R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDecimal(c.text, c.min, c.max);
    if (c.want) {
      EXPECT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.value, *c.want);
    } else {
      EXPECT_EQ(got.error.value_or("<none>"), c.error);
    }
  }
}

// The text is read as local wall-clock time. The July date is at UTC+2, so 12:34:56 local is
// 10:34:56 UTC, while the January and February dates are at UTC+1.
TEST(ParseTime, LocalTimeInMicroseconds) {
  struct Case {
    std::string text;
    int64_t want_seconds;
  };
  const Case cases[] = {
      {"2024-01-15 10:00:00", 1705309200},
      {"2024-07-01 12:34:56", 1719830096},  // summer time
      {"2024-02-29 23:59:59", 1709247599},  // leap day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = TryParseTime(c.text);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.value, c.want_seconds * kSecond);
  }
}

// 01:30 CET is 00:30 UTC and 03:30 CEST is 01:30 UTC. The two wall-clock hours between them are
// therefore one real hour, because 02:00–03:00 does not exist that day.
TEST(ParseTime, WindowAcrossTheSpringClockChangeIsOneHour) {
  // 02:00 CET becomes 03:00 CEST on 2024-03-31.
  const auto before = TryParseTime("2024-03-31 01:30:00");
  const auto after = TryParseTime("2024-03-31 03:30:00");
  ASSERT_FALSE(before.error);
  ASSERT_FALSE(after.error);
  EXPECT_EQ(after.value - before.value, kHour);
}

// Messages follow the Go layout "2006-01-02 15:04:05" and name the remaining text and the layout
// element it failed on. Range checks (month, day, hour, minute, second) run only once the shape
// matched, and trailing text gives "extra text".
TEST(ParseTime, RejectsOtherForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02 15:04:05": cannot parse "" as "2006")"},
      {"2024-1-15 10:00:00",
       R"(parsing time "2024-1-15 10:00:00" as "2006-01-02 15:04:05": cannot parse "1-15 10:00:00" as "01")"},
      {"2024-01-15T10:00:00",
       R"(parsing time "2024-01-15T10:00:00" as "2006-01-02 15:04:05": cannot parse "T10:00:00" as " ")"},
      {"2024-01-15 10:00",
       R"(parsing time "2024-01-15 10:00" as "2006-01-02 15:04:05": cannot parse "" as ":")"},
      {"2024-01-15 10:00:00 ", R"(parsing time "2024-01-15 10:00:00 ": extra text: " ")"},
      {"2024-13-01 00:00:00", R"(parsing time "2024-13-01 00:00:00": month out of range)"},
      {"2023-02-29 00:00:00", R"(parsing time "2023-02-29 00:00:00": day out of range)"},
      {"2024-01-15 24:00:00", R"(parsing time "2024-01-15 24:00:00": hour out of range)"},
      {"2024-01-15 10:60:00", R"(parsing time "2024-01-15 10:60:00": minute out of range)"},
      {"2024-01-15 10:00:60", R"(parsing time "2024-01-15 10:00:60": second out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryParseTime(c.text).error.value_or("<none>"), c.error);
  }
}

// Each period gives the window [now - length, now]. A leading minus is ignored, "M" and "m" are
// both minutes, "MS" is milliseconds, and fractions work for hours ("2.5h" is 150 minutes). With
// "d", only the whole days count: "1d12h" is exactly one day.
TEST(ParsePeriod, WindowsEndingNow) {
  struct Case {
    std::string text;
    int64_t length;
  };
  const Case cases[] = {
      {"2d", 2 * kDay},      {"1d12h", kDay}, {"-2d", 2 * kDay},       {"15M", 15 * kMinute},
      {"15m", 15 * kMinute}, {"-1h", kHour},  {"1h30m", 90 * kMinute}, {"2.5h", 150 * kMinute},
      {"90s", 90 * kSecond}, {"0", 0},        {"1500MS", 1500'000},    {"10m", 10 * kMinute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = TryParsePeriod(c.text, kNow);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.value, (Window{kNow - c.length, kNow}));
  }
}

// A period ending in "d" is read through integer parsing of the text before the "d", so "1.5d"
// fails on "1.5" and "d" fails on "". Other forms go through duration parsing. 99999999999 days in
// microseconds exceeds int64, which is reported as "period out of range".
TEST(ParsePeriod, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"90", R"(time: missing unit in duration "90")"},
      {"d", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"1.5d", R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"99999999999d", R"(period out of range: "99999999999d")"},
      {"", R"(time: invalid duration "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryParsePeriod(c.text, kNow).error.value_or("<none>"), c.error);
  }
}

// From wins over the period, a to without a from is ignored, and a from alone ends at now. Equal
// ends give an empty window, and a from after the to is an error. With nothing given, the window
// is the last ten minutes.
TEST(ParseFromTo, ChoosesTheWindow) {
  const int64_t jan15 = 1705309200 * kSecond;  // 2024-01-15 10:00:00
  struct Case {
    std::string name, from, to, period;
    std::optional<Window> want;
    std::string error;
  };
  const Case cases[] = {
      {"default ten minutes", "", "", "", Window{kNow - 10 * kMinute, kNow}, ""},
      {"period", "", "", "1h", Window{kNow - kHour, kNow}, ""},
      {"to without from is ignored", "", "2020-01-01 00:00:00", "",
       Window{kNow - 10 * kMinute, kNow}, ""},
      {"from alone reaches now", "2024-01-15 09:00:00", "", "", Window{jan15 - kHour, kNow}, ""},
      {"from ignores period", "2024-01-15 09:00:00", "2024-01-15 10:00:00", "2d",
       Window{jan15 - kHour, jan15}, ""},
      {"from equal to to", "2024-01-15 10:00:00", "2024-01-15 10:00:00", "", Window{jan15, jan15},
       ""},
      {"zero period", "", "", "0", Window{kNow, kNow}, ""},
      {"from after to", "2024-01-15 11:00:00", "2024-01-15 10:00:00", "", std::nullopt,
       "Error: incorrect period of time"},
      {"bad from", "yesterday", "", "", std::nullopt,
       R"(parsing time "yesterday" as "2006-01-02 15:04:05": cannot parse "yesterday" as "2006")"},
      {"bad to", "2024-01-15 10:00:00", "now", "", std::nullopt,
       R"(parsing time "now" as "2006-01-02 15:04:05": cannot parse "now" as "2006")"},
      {"bad period", "", "", "90", std::nullopt, R"(time: missing unit in duration "90")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = TryParseFromTo(c.from, c.to, c.period, kNow);
    if (c.want) {
      ASSERT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.value, *c.want);
    } else {
      EXPECT_EQ(got.error.value_or("<none>"), c.error);
    }
  }
}

// The wrapper prints the same message that TryParseFromTo returns as its error and exits with
// status 1.
TEST(ParseFromTo, ErrorEndsTheProgram) {
  EXPECT_EXIT(ParseFromTo("2024-01-15 11:00:00", "2024-01-15 10:00:00", "", kNow),
              ::testing::ExitedWithCode(1), "Error: incorrect period of time");
}

// A caller other than root always gets its own uid as the filter, whatever the arguments. For
// root, uid 0 means no filter (empty string), a user name wins over the uid and is turned into its
// uid, and uids beyond 32 bits pass through as text.
TEST(ParseUid, UserFilter) {
  struct Case {
    std::string name;
    int64_t uid;
    std::string user;
    uid_t real_uid;
    std::string want;
  };
  const Case cases[] = {
      {"caller other than root sees own rows", 1001, "root", 1000, "1000"},
      {"non-root ignores negative uid", -5, "", 1000, "1000"},
      {"non-root ignores uid 0", 0, "", 4000, "4000"},
      {"root: uid 0 is all users", 0, "", 0, ""},
      {"root: uid", 1001, "", 0, "1001"},
      {"root: uid beyond 32 bits", 5000000000, "", 0, "5000000000"},
      {"root: user wins over uid", 1001, "root", 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseUid(c.uid, c.user, c.real_uid), c.want);
  }
}

// Only for root are a negative uid or an unknown user name fatal, ending the process with status 1
// and the shown message.
TEST(ParseUid, FatalErrorsForRoot) {
  EXPECT_EXIT(ParseUid(-5, "", 0), ::testing::ExitedWithCode(1),
              "Error: incorrect ZR ID specified");
  EXPECT_EXIT(ParseUid(0, "no-such-user-zr", 0), ::testing::ExitedWithCode(1),
              "Error: user not found: no-such-user-zr");
}

// Parses `args` with the load report's command line; returns the options and
// what the parser printed.
struct ParseOutcome {
  // False when parsing tells the caller to stop, as after --help or a parse error.
  bool go_on = false;
  LoadReportOptions options;
  std::string printed;
};

// The program name is inserted first because the parser skips argv[0]. argv points into the
// strings of args, so args must stay unchanged while argv is in use.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zr-stats");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  CLI::App app("", "zr-stats");
  ParseOutcome outcome;
  SetupLoadReport(app, outcome.options, toolbelt::Paths{});
  testing::Capture out;
  // Errors and help go to the captured file instead of the terminal so they can be compared as
  // text.
  outcome.go_on = ParseCommandLine(app, static_cast<int>(argv.size()), argv.data(), out.file());
  outcome.printed = out.Text();
  return outcome;
}

// Integers are decimal ("010" is 10), and a negative value after an option is taken as its value
// rather than as a flag. With no arguments the defaults are uid 0, limit -1 and faults 0.
TEST(CommandLine, StrictIntegersAndNegativeValues) {
  struct Case {
    std::vector<std::string> args;
    int64_t uid, limit, faults;
  };
  const Case cases[] = {
      {{}, 0, -1, 0},
      {{"--uid", "010"}, 10, -1, 0},
      {{"--uid", "-5", "-l", "-1", "-e", "-1"}, -5, -1, -1},
      {{"--uid=5000000000", "--limit=3", "--faults-only", "2"}, 5000000000, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    ASSERT_TRUE(got.go_on) << got.printed;
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(got.options.uid, c.uid);
    EXPECT_EQ(got.options.limit, c.limit);
    EXPECT_EQ(got.options.faults_only, c.faults);
  }
}

TEST(CommandLine, ParseErrorPrintsMessageThenUsage) {
  // The help text doubles as the usage that every parse error is expected to be followed by.
  const auto usage = parse({"--help"});
  ASSERT_FALSE(usage.go_on);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--uid", "99999999999999999999"},
       R"(--uid: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"--uid", ""}, R"(--uid: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"--limit", "0x10"}, R"(-l,--limit: strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {{"--verbose"}, "The following argument was not expected: --verbose"},
      {{"--uid"}, "--uid: 1 required INT missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    EXPECT_FALSE(got.go_on);
    // Each error prints its message, a newline, then the full usage. The option name in the
    // message is written as declared, for example "-l,--limit".
    EXPECT_EQ(got.printed, c.message + "\n" + usage.printed);
  }
}

TEST(CommandLine, HelpShowsDescriptionOptionsAndDefaults) {
  const auto got = parse({"-h"});
  EXPECT_FALSE(got.go_on);
  // Only fragments are looked for, so the layout may change. The Russian description, the db path
  // default and the limit default of -1 must all appear.
  for (const std::string piece :
       {"zr-stats", "Выводит статистику по нагрузке ZR. \nОбозначения: \nId - Uid",
        "степеням 1024, а не 1000.", "--db-path", "/srv/zr-stats/zr-stats.db", "--list-faults-only",
        "Выводить статистику только по указанному ZR ID (UID)", "-l,--limit", "-1",
        "(если период не указан, то по умолчанию 10 минут)"}) {
    EXPECT_NE(got.printed.find(piece), std::string::npos) << piece;
  }
}

TEST(Version, PrintsBuildVersion) {
  testing::Capture out;
  PrintVersion(out.file());
  // The output is exactly the build-time ZRSTATS_VERSION followed by one newline.
  EXPECT_EQ(out.Text(), std::string(ZRSTATS_VERSION) + "\n");
}

}  // namespace
}  // namespace zr::report
