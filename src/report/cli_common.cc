/*
 * Shared command-line helpers for the report programs: strict decimal parsing, local time parsing,
 * turning a period or a --from/--to pair into a microsecond window, choosing the user filter,
 * declaring strict integer options, printing the version and running the parser. Each Try*
 * function returns a Parsed value with the error text. Its plain twin passes that error to
 * CheckFatalError and otherwise returns the value. TryParseFromTo is built on TryParseTime and
 * TryParsePeriod. TryParsePeriod in turn uses ParseDecimal for days and toolbelt::ParseDuration
 * for every other form.
 */
#include "report/cli_common.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include "toolbelt/accounts.h"
#include "toolbelt/duration.h"
#include "toolbelt/fatal.h"
#include "toolbelt/number.h"

#ifndef ZRSTATS_VERSION
#error "ZRSTATS_VERSION must be defined by the build"
#endif

namespace zr::report {

namespace {

// Appears only in error texts, to name the expected form; the parser below checks fixed positions
// and does not read this string.
constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05";
// 86,400 seconds times 1,000,000.
constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Wraps the text in double quotes without escaping anything; it is used only to build error
// messages.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` digits at `pos`; false when any of them is no digit.
bool fixedNumber(std::string_view text, size_t pos, size_t width, int& value) {
  value = 0;
  // The bound test comes first, so a short text fails instead of reading past its end: "202" with
  // width 4 fails at i = 3.
  for (size_t i = pos; i < pos + width; ++i) {
    if (i >= text.size() || !isDigit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be in 1..12, because it indexes kDays directly.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Bytes outside A-Z, including every byte of a multi-byte UTF-8 character, are left as they are.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the wall clock, so the value follows any change to the system time.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The syntax error is reported first. Out-of-int64 input and values outside [min, max] share one
// message: "-5" with min 0 gives "value out of range".
Parsed<int64_t> ParseDecimal(std::string_view text, int64_t min, int64_t max) {
  const std::string prefix = "strconv.ParseInt: parsing " + quoted(text) + ": ";
  int64_t value = 0;
  const toolbelt::IntegerError error =
      toolbelt::ParseInteger(text, value, toolbelt::Signs::kPlusMinus);
  if (error == toolbelt::IntegerError::kSyntax) return {0, prefix + "invalid syntax"};
  if (error == toolbelt::IntegerError::kRange || value < min || value > max) {
    return {0, prefix + "value out of range"};
  }
  return {value, std::nullopt};
}

// Same shape as ParseDecimal, with only an upper bound because the type has no negatives.
Parsed<uint64_t> ParseUnsignedDecimal(std::string_view text, uint64_t max) {
  const std::string prefix = "strconv.ParseUint: parsing " + quoted(text) + ": ";
  uint64_t value = 0;
  const toolbelt::IntegerError error = toolbelt::ParseInteger(text, value, toolbelt::Signs::kNone);
  if (error == toolbelt::IntegerError::kSyntax) return {0, prefix + "invalid syntax"};
  if (error == toolbelt::IntegerError::kRange || value > max) {
    return {0, prefix + "value out of range"};
  }
  return {value, std::nullopt};
}

Parsed<int64_t> TryParseTime(std::string_view text) {
  const std::string prefix = "parsing time " + quoted(text);
  // The position is clamped to the text's length. For "2024-01" the check at 7 quotes the empty
  // rest: cannot parse "" as "-".
  auto cannotParse = [&](size_t pos, std::string_view element) {
    return Parsed<int64_t>{0, prefix + " as " + quoted(kTimeLayout) + ": cannot parse " +
                                  quoted(text.substr(std::min(pos, text.size()))) + " as " +
                                  quoted(element)};
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Positions and widths of the fields and the separators between them.
  if (!fixedNumber(text, 0, 4, year)) return cannotParse(0, "2006");
  if (text.size() <= 4 || text[4] != '-') return cannotParse(4, "-");
  if (!fixedNumber(text, 5, 2, month)) return cannotParse(5, "01");
  if (text.size() <= 7 || text[7] != '-') return cannotParse(7, "-");
  if (!fixedNumber(text, 8, 2, day)) return cannotParse(8, "02");
  if (text.size() <= 10 || text[10] != ' ') return cannotParse(10, " ");
  if (!fixedNumber(text, 11, 2, hour)) return cannotParse(11, "15");
  if (text.size() <= 13 || text[13] != ':') return cannotParse(13, ":");
  if (!fixedNumber(text, 14, 2, minute)) return cannotParse(14, "04");
  if (text.size() <= 16 || text[16] != ':') return cannotParse(16, ":");
  if (!fixedNumber(text, 17, 2, second)) return cannotParse(17, "05");
  // The accepted text is exactly 19 bytes; "2024-01-02 03:04:05Z" fails with extra text "Z".
  if (text.size() > 19) {
    return {0, prefix + ": extra text: " + quoted(text.substr(19))};
  }
  // Ranges are checked only after the whole layout has matched. The month is checked before the
  // day because daysInMonth indexes by month.
  if (month < 1 || month > 12) return {0, prefix + ": month out of range"};
  // 2023-02-29 fails because February has 28 days that year; 2024-02-29 passes.
  if (day < 1 || day > daysInMonth(year, month)) return {0, prefix + ": day out of range"};
  if (hour > 23) return {0, prefix + ": hour out of range"};
  if (minute > 59) return {0, prefix + ": minute out of range"};
  // A leap second such as 23:59:60 is refused.
  if (second > 59) return {0, prefix + ": second out of range"};

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone's rules decide whether daylight saving applies
  // -1 is also a valid result, one second before the epoch, so errno is cleared first and tells a
  // real failure apart from that time.
  errno = 0;
  const std::time_t seconds = std::mktime(&tm);
  if (seconds == -1 && errno != 0) return {0, prefix + ": out of range"};
  return {static_cast<int64_t>(seconds) * 1'000'000, std::nullopt};
}

int64_t ParseTime(std::string_view text) {
  const auto parsed = TryParseTime(text);
  toolbelt::CheckFatalError(parsed.error);
  return parsed.value;
}

// The text is lowered first, so "2D" means two days and "15M" means fifteen minutes.
Parsed<Window> TryParsePeriod(std::string_view text, int64_t now) {
  const std::string lower = LowerAscii(text);
  int64_t length = 0;  // microseconds
  // A "d" anywhere selects the day form: "1h2d" passes "1h" to ParseDecimal, which fails with
  // invalid syntax.
  if (const size_t d = lower.find('d'); d != std::string::npos) {
    // Whole days only; whatever follows the "d" is ignored.
    const auto days = ParseDecimal(std::string_view(lower).substr(0, d));
    if (days.error) return {{}, days.error};
    // More than 106,751,991 days does not fit in int64 microseconds and is refused here instead of
    // wrapping.
    if (__builtin_mul_overflow(days.value, kMicrosPerDay, &length)) {
      return {{}, "period out of range: " + quoted(text)};
    }
  } else {
    std::string error;
    const auto duration = toolbelt::ParseDuration(lower, error);
    if (!duration) return {{}, error};
    length = std::chrono::duration_cast<std::chrono::microseconds>(*duration).count();
  }
  // The sign is normalised, so "1h" and "-1h" give the same window; "0" gives from == to == now.
  if (length > 0) length = -length;
  // `now` is positive and `length` is not, so the sum cannot overflow.
  return {{now + length, now}, std::nullopt};
}

Window ParsePeriod(std::string_view text, int64_t now) {
  const auto parsed = TryParsePeriod(text, now);
  toolbelt::CheckFatalError(parsed.error);
  return parsed.value;
}

// A non-empty from takes precedence. Then to defaults to now and the period is ignored. Without
// from, to is ignored and the period, "10m" by default, decides the window.
Parsed<Window> TryParseFromTo(std::string_view from, std::string_view to, std::string_view period,
                              int64_t now) {
  Window window;
  if (!from.empty()) {
    const auto from_time = TryParseTime(from);
    if (from_time.error) return {{}, from_time.error};
    window.from = from_time.value;
    window.to = now;
    if (!to.empty()) {
      const auto to_time = TryParseTime(to);
      if (to_time.error) return {{}, to_time.error};
      window.to = to_time.value;
    }
  } else {
    const auto parsed = TryParsePeriod(period.empty() ? "10m" : period, now);
    // Same Parsed<Window> type, so the error is passed on unchanged.
    if (parsed.error) return parsed;
    window = parsed.value;
  }
  // Only a from/to pair can trip this, for example a from later than an explicit to. Period
  // windows never end before they start.
  if (window.from > window.to) return {{}, "Error: incorrect period of time"};
  return {window, std::nullopt};
}

Window ParseFromTo(std::string_view from, std::string_view to, std::string_view period,
                   int64_t now) {
  const auto parsed = TryParseFromTo(from, to, period, now);
  toolbelt::CheckFatalError(parsed.error);
  return parsed.value;
}

// The order gives precedence: a non-zero real_uid beats --user, which beats --uid.
std::string ParseUid(int64_t uid, const std::string& user, uid_t real_uid) {
  if (real_uid != 0) return std::to_string(real_uid);
  if (!user.empty()) return toolbelt::Getpwnam(user)->uid;
  if (uid == 0) return "";
  if (uid < 0) toolbelt::FatalError("Error: incorrect ZR ID specified");
  return std::to_string(uid);
}

template <class Int>
CLI::Option* AddStrictInt(CLI::App& app, const std::string& name, Int& target,
                          const std::string& help) {
  // CLI11 would read "010" as octal, clamp out-of-range values and take an empty
  // value as 0; the report's integers are plain decimals and anything else is
  // refused as a parse error.
  auto convert = [&target, name](const CLI::results_t& results) {
    // When the option is repeated, the last value wins. No value reads as "", which ParseDecimal
    // refuses.
    const std::string& text = results.empty() ? std::string() : results.back();
    // The bounds come from Int, so an int option refuses "3000000000" as out of range.
    const auto parsed =
        ParseDecimal(text, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    // A ConversionError is a CLI11 parse error, so ParseCommandLine prints it with the usage.
    if (parsed.error) throw CLI::ConversionError(name + ": " + *parsed.error);
    target = static_cast<Int>(parsed.value);
    return true;
  };
  CLI::Option* option =
      app.add_option(name, convert, help, false, [&target] { return std::to_string(target); });
  option->type_name("INT");
  option->type_size(1, 1);
  option->expected(1);
  option->capture_default_str();
  return option;
}

// The template body exists only in this file, so only these two instantiations can be linked.
template CLI::Option* AddStrictInt<int>(CLI::App&, const std::string&, int&, const std::string&);
template CLI::Option* AddStrictInt<int64_t>(CLI::App&, const std::string&, int64_t&,
                                            const std::string&);

// ZRSTATS_VERSION must come from the build; the #error above stops compilation without it.
std::string_view Version() { return ZRSTATS_VERSION; }

void PrintVersion(std::FILE* out) {
  // Writes by size, so no terminating byte is needed or written.
  std::fwrite(Version().data(), 1, Version().size(), out);
  std::fputc('\n', out);
}

// CLI11 derives CallForHelp and CallForAllHelp from ParseError, so they must be caught before it.
// Any other ParseError takes the message-plus-usage branch.
bool ParseCommandLine(CLI::App& app, int argc, const char* const* argv, std::FILE* out) {
  try {
    app.parse(argc, argv);
    return true;
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), out);
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
  } catch (const CLI::ParseError& e) {
    std::fputs(e.what(), out);
    std::fputc('\n', out);
    std::fputs(app.help().c_str(), out);
  }
  return false;
}

}  // namespace zr::report
