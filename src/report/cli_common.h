#pragma once

#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "toolbelt/error.h"

namespace zr::report {

/// Microseconds in one minute: the step of the report's time grid.
inline constexpr int64_t kMicrosPerMinute = 60'000'000;

/// A value or the text of the error that prevented it.
template <class T>
struct Parsed {
  T value{};
  toolbelt::Error error;  // set on failure; `value` is then meaningless
};

/// A report window in microseconds since the Unix epoch, inclusive at both ends.
struct Window {
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const Window&) const = default;
};

/// Pure: `text` with the ASCII capitals A-Z made small; other bytes unchanged.
std::string LowerAscii(std::string_view text);

/// The current time in microseconds since the Unix epoch.
int64_t NowMicros();

/// Pure: reads a strict decimal integer that fits `[min, max]` ("010" is ten; an
/// optional sign; no blanks, no prefix, no empty text). Error texts in the style
/// `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
Parsed<int64_t> ParseDecimal(std::string_view text, int64_t min = INT64_MIN,
                             int64_t max = INT64_MAX);
/// Pure: the same for an unsigned decimal up to `max` ("strconv.ParseUint: ...").
Parsed<uint64_t> ParseUnsignedDecimal(std::string_view text, uint64_t max = UINT64_MAX);

/// Pure: a local time written "YYYY-MM-DD HH:MM:SS" (the process's time zone)
/// in microseconds; any other form or an out-of-range field is an error.
Parsed<int64_t> TryParseTime(std::string_view text);
/// TryParseTime; an error ends the program through CheckFatalError.
int64_t ParseTime(std::string_view text);

/// Pure: the window of the length that `text` names (case-insensitive: "2d",
/// "1h30m", "15M", "-1h", "0"), reaching back from `now`.
Parsed<Window> TryParsePeriod(std::string_view text, int64_t now);
/// TryParsePeriod; an error ends the program through CheckFatalError.
Window ParsePeriod(std::string_view text, int64_t now);

/// Pure: the report window from the values of --from, --to and --period, with
/// `now` read once by the caller. Errors: the time or period parser's text, or
/// "Error: incorrect period of time" when from is later than to.
Parsed<Window> TryParseFromTo(std::string_view from, std::string_view to, std::string_view period,
                              int64_t now);
/// TryParseFromTo; an error ends the program through FatalError.
Window ParseFromTo(std::string_view from, std::string_view to, std::string_view period,
                   int64_t now);

/// The user filter: the caller's own id when `real_uid` is not 0; else the id of
/// `user` (fatal "Error: user not found: <name>"), else "" for uid 0 (all users),
/// fatal "Error: incorrect ZR ID specified" for a negative uid, else the uid.
std::string ParseUid(int64_t uid, const std::string& user, uid_t real_uid);

/// Declares an integer option read as a strict decimal that fits `Int`
/// (int or int64_t); anything else is a parse error. The usage shows the default.
template <class Int>
CLI::Option* AddStrictInt(CLI::App& app, const std::string& name, Int& target,
                          const std::string& help);

/// Where each report program's own options stand among the shared ones, and
/// the one shared help text that differs between the programs.
struct ReportOptionSlots {
  std::string uid_help;                 // help text of --uid
  std::function<void()> after_db_path;  // declares the options between --db-path and -u
  std::function<void()> after_uid;      // ... between --uid and -l
  std::function<void()> after_limit;    // ... between -l and -c
};

/// Declares the options that both report programs take, in their fixed order
/// (the usage lists them so): -v/--version, --db-path (its current value shown
/// as the default), -u/--user, --uid, -l/--limit, -c/--csv, -i/--isp,
/// -f/--from, -t/--to and --period, with each program's own options where
/// `slots` puts them. `Options` has members of these names; --uid and --limit
/// are strict decimals in their members' own types (AddStrictInt).
template <class Options>
void AddReportOptions(CLI::App& app, Options& options, const ReportOptionSlots& slots) {
  auto own = [](const std::function<void()>& declare) {
    if (declare) declare();
  };
  app.add_flag("-v,--version", options.version, "Выводит версию программы");
  app.add_option("--db-path", options.db_path,
                 "Задаёт путь к файлу БД, используется для просмотра копий БД и для тестирования")
      ->capture_default_str();
  own(slots.after_db_path);
  app.add_option("-u,--user", options.user,
                 "Выводить статистику только по указанному пользователю");
  AddStrictInt(app, "--uid", options.uid, slots.uid_help);
  own(slots.after_uid);
  AddStrictInt(app, "-l,--limit", options.limit,
               "Максимальное число строк для вывода результата. -1 = без ограничения");
  own(slots.after_limit);
  app.add_flag("-c,--csv", options.csv, "Выводить статистику в формате CSV");
  app.add_flag("-i,--isp", options.isp,
               "Выводить статистику в формате для интеграции с ispmanager");
  app.add_option("-f,--from", options.from,
                 "Начальное время периода просмотра статистики в виде 'YYYY-MM-DD HH:MM:SS'");
  app.add_option("-t,--to", options.to,
                 "Конечное время периода просмотра статистики в виде 'YYYY-MM-DD HH:MM:SS' "
                 "(если не указано, то текущее время)");
  app.add_option("--period", options.period,
                 "Период времени за который выводим статистику. m = минуты, h = часы, d = "
                 "дни (если период не указан, то по умолчанию 10 минут)");
}

/// The build's version text ("0.1.5").
std::string_view Version();
/// Writes the version text and a line feed to `out`.
void PrintVersion(std::FILE* out = stdout);

/// Parses the argument vector. Returns true when the run goes on. On -h/--help
/// writes the usage to `out`; on a parse error writes the parser's message on a
/// line of its own and then the usage to `out`; both return false (status 0).
bool ParseCommandLine(CLI::App& app, int argc, const char* const* argv, std::FILE* out = stdout);

}  // namespace zr::report
