/*
 * Builds and runs the zr-stats load report. ZrStatsUtility clears environment entries that could
 * steer a secure run, declares the options through SetupLoadReport and parses the command line. It
 * then opens the database, shedding any group privilege, and passes the options with the real uid,
 * the current time and stdout to RunLoadReport. RunLoadReport turns the options into QueryOptions
 * for QueryDB, which reads and prints the report.
 */
#include "report/load_report.h"

#include <unistd.h>

#include "report/cli_common.h"
#include "report/query.h"
#include "report/report_db.h"
#include "toolbelt/flags.h"
#include "toolbelt/privilege.h"

namespace zr::report {

namespace {

constexpr const char* kDescription =
    "Выводит статистику по нагрузке ZR. \n"
    "Обозначения: \n"
    "Id - Uid или имя пользователя, \n"
    "Time - дата и время, \n"
    "Cpu - средняя нагрузка процессора, \n"
    "CpuL - лимит нагрузки процессора, \n"
    "CpuF - число событий ограничения нагрузки процессора, \n"
    "Swap - среднее использование свопа, \n"
    "SwapL - лимит свопа, \n"
    "SwapF - число ошибок выделения свопа, \n"
    "Mem - среднее использование физической оперативной памяти, \n"
    "MemL - лимит физической оперативной памяти, \n"
    "MemF - число ошибок выделения физической оперативной памяти, \n"
    "Nproc - среднее число процессов пользователя, \n"
    "NprocL - лимит числа процессов пользователя, \n"
    "NprocF - число ошибок создания процесса пользователя. \n"
    "Обозначения Kb, Mb, Gb, Tb соответствуют степеням 1024, а не 1000.";

}  // namespace

void SetupLoadReport(CLI::App& app, LoadReportOptions& options, const toolbelt::Paths& paths) {
  app.description(kDescription);
  // Set before parsing so that an absent option keeps the default path; OpenReportDBWithPrivilege
  // keeps the privilege only while opening a path equal to paths.db_path.
  options.db_path = paths.db_path;
  ReportOptionSlots slots;
  slots.uid_help = "Выводить статистику только по указанному ZR ID (UID)";
  slots.after_uid = [&] {
    app.add_flag("-d,--display-username", options.display_username,
                 "Отображать имя пользователя вместо uid, когда возможно");
  };
  // These options go in the slot after the limit option, so they sit at that point in the option
  // list and help.
  slots.after_limit = [&] {
    AddStrictInt(app, "-e,--faults-only", options.faults_only,
                 "Выводить только строки, где есть счетчик ошибок, больше или равный "
                 "указанному значению");
    // The two lists of names come from the column table.
    app.add_option("--list-faults-only", options.list_faults_only,
                   "Задаёт список ошибок которые выводить (" + FaultNames() +
                       ") при использовании опции --faults-only");
    app.add_option(
        "-o,--order-by", options.order_by,
        "Задаёт имя параметра для сортировки по убыванию (один из списка " + OrderByNames() + ")");
  };
  AddReportOptions(app, options, slots);
}

// A version request returns before any query; otherwise the result is always 0, since errors end
// the process through FatalError.
int RunLoadReport(const LoadReportOptions& options, const LoadReportEnv& env, store::Database* db) {
  if (options.version) {
    PrintVersion(env.out);
    return 0;
  }
  QueryOptions query;
  query.user_filter = ParseUid(options.uid, options.user, env.real_uid);
  query.window = ParseFromTo(options.from, options.to, options.period, env.now);
  const std::string column = ParseColumnName(options.order_by);
  // LoadQuerySql accepts only this "<column> desc" form and throws std::invalid_argument for any
  // other text; an empty column leaves the engine's order.
  if (!column.empty()) query.order_text = column + " desc";
  // Fault names are matched as lower-cased substrings, so "CpuF;MemF" becomes "cpuf;memf" and
  // matches the headers "cpuf" and "memf" whatever the separator.
  query.fault_list = LowerAscii(options.list_faults_only);
  query.limit = options.limit;
  query.display_username = options.display_username;
  query.csv = options.csv;
  query.isp = options.isp;
  // -1 becomes 4294967295: only the low 32 bits count, taken as unsigned.
  query.faults_threshold = static_cast<uint32_t>(options.faults_only);
  QueryDB(query, db, {options.db_path, env.paths.zrctl, env.out});
  return 0;
}

int ZrStatsUtility(int argc, const char* const* argv) {
  ForgetUnsafeEnvironment();
  toolbelt::CheckDebug(argc, argv);
  const toolbelt::Paths paths;
  CLI::App app("", "zr-stats");
  LoadReportOptions options;
  SetupLoadReport(app, options, paths);
  // When parsing yields no run, the privilege is dropped and the program exits with status 0
  // without touching the database.
  if (!ParseCommandLine(app, argc, argv, stdout)) {
    toolbelt::DropGroupPrivilege();
    std::fflush(stdout);
    return 0;
  }
  // Checked here as well, so that a version request opens no file.
  if (options.version) {
    toolbelt::DropGroupPrivilege();
    PrintVersion(stdout);
    std::fflush(stdout);
    return 0;
  }
  // With a set-group-id privilege only the command line's parse (which reads
  // nothing) and this open have run; the privilege is gone when it returns.
  const auto db = OpenReportDBWithPrivilege(options.db_path, paths.db_path, !toolbelt::IsVerbose());
  // Reports can be millions of lines; a large buffer keeps writes few.
  static char buffer[1 << 16];
  // The buffer is static because stdout keeps using it after this function returns.
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  LoadReportEnv env;
  env.paths = paths;
  // getuid gives the real user id, which a set-group-id run does not change.
  env.real_uid = getuid();
  env.now = NowMicros();
  env.out = stdout;
  const int status = RunLoadReport(options, env, db.get());
  std::fflush(stdout);
  return status;
}

}  // namespace zr::report
