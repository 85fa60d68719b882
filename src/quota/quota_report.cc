#include "quota/quota_report.h"

#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string_view>

#include "report/cli_common.h"
#include "report/column_value.h"
#include "report/escape.h"
#include "report/format.h"
#include "report/report_db.h"
#include "report/table_writer.h"
#include "toolbelt/accounts.h"
#include "toolbelt/fatal.h"
#include "toolbelt/flags.h"
#include "toolbelt/paths.h"
#include "toolbelt/privilege.h"
#include "toolbelt/verbose_log.h"

namespace zr::quota {
namespace {

constexpr std::string_view kValueNames =
    "Time,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
    "FileSoftLimit,FileHardLimit,FileGrace";

constexpr std::string_view kColumns =
    "time, block_status, file_status, block_used, block_soft_limit, block_hard_limit, "
    "block_grace, file_used, file_soft_limit, file_hard_limit, file_grace";

// Quota counters are unsigned 64-bit, stored as the engine's signed integers
// with the same bits. A value that is no integer ends the read rather than
// showing as 0.
store::QuotaFields readFields(const SQLite::Statement& st) {
  store::QuotaFields f;
  f.Time = report::ReadInteger(st.getColumn(1));
  f.BlockStatus = report::ReadInteger(st.getColumn(2)) != 0;
  f.FileStatus = report::ReadInteger(st.getColumn(3)) != 0;
  f.BlockUsed = static_cast<uint64_t>(report::ReadInteger(st.getColumn(4)));
  f.BlockSoftLimit = static_cast<uint64_t>(report::ReadInteger(st.getColumn(5)));
  f.BlockHardLimit = static_cast<uint64_t>(report::ReadInteger(st.getColumn(6)));
  f.BlockGrace = report::ReadInteger(st.getColumn(7));
  f.FileUsed = static_cast<uint64_t>(report::ReadInteger(st.getColumn(8)));
  f.FileSoftLimit = static_cast<uint64_t>(report::ReadInteger(st.getColumn(9)));
  f.FileHardLimit = static_cast<uint64_t>(report::ReadInteger(st.getColumn(10)));
  f.FileGrace = report::ReadInteger(st.getColumn(11));
  return f;
}

// Selects the rows of one quota table. `id_column` is one of two fixed
// identifiers; every outside value is bound.
template <class Row>
std::vector<Row> selectTable(store::Database& db, std::string_view table,
                             std::string_view id_column, const std::string& filter,
                             const QuotaQuery& q) {
  const bool filtered = !filter.empty();
  // SQLite's LIMIT takes a negative value as no limit, as the report does.
  const int64_t limit = filtered && q.isp ? -1 : q.limit;
  std::string sql = "SELECT " + std::string(id_column) + ", " + std::string(kColumns) + " FROM " +
                    std::string(table) + " WHERE ";
  if (filtered) sql += std::string(id_column) + " = ? AND ";
  sql += "Time >= ? AND Time <= ? LIMIT ?";
  return db.Timed(sql, [&] {
    SQLite::Statement st(db.sql(), sql);
    int at = 1;
    if (filtered) st.bind(at++, filter);
    st.bind(at++, q.from);
    st.bind(at++, q.to);
    st.bind(at++, limit);
    std::vector<Row> rows;
    while (st.executeStep()) {
      Row row;
      static_cast<store::QuotaFields&>(row) = readFields(st);
      if constexpr (requires { row.Uid; }) {
        row.Uid = static_cast<uint32_t>(report::ReadInteger(st.getColumn(0)));
      } else {
        row.Gid = static_cast<uint32_t>(report::ReadInteger(st.getColumn(0)));
      }
      rows.push_back(row);
    }
    return rows;
  });
}

// Ends the report on a failed select; nothing has been printed yet.
void errorHandlerDB(const std::exception& e) {
  toolbelt::FatalError(std::string("Error querying DB: ") + e.what());
}

void printHeader(const report::Output& out, std::string_view id_name, const std::string& filter,
                 bool csv) {
  std::string line;
  if (filter.empty()) line = std::string(id_name) + ",";
  line += kValueNames;
  if (!csv) {
    for (char& c : line) {
      if (c == ',') c = '\t';
    }
  }
  out.Write(line + "\n");
}

void printIsp(std::FILE* file, const std::string& filter, const std::string& id,
              const store::QuotaFields& f) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string line = "<elem>";
  if (!filter.empty()) {
    line += "<TIME>" + report::FormatTime(f.Time) + "</TIME>";
  } else {
    line += "<ID>";
    report::AppendXmlEscaped(line, id);
    line += "</ID><TIME>" + report::FormatTime(f.Time) + "</TIME>";
  }
  line += std::string("<BlockStatus>") + b(f.BlockStatus) + "</BlockStatus><FileStatus>" +
          b(f.FileStatus) + "</FileStatus><BlockUsed>" + std::to_string(f.BlockUsed) +
          "</BlockUsed><BlockSoftLimit>" + std::to_string(f.BlockSoftLimit) +
          "</BlockSoftLimit><BlockHardLimit>" + std::to_string(f.BlockHardLimit) +
          "</BlockHardLimit><BlockGrace>" + std::to_string(f.BlockGrace) +
          "</BlockGrace><FileUsed>" + std::to_string(f.FileUsed) + "</FileUsed><FileSoftLimit>" +
          std::to_string(f.FileSoftLimit) + "</FileSoftLimit><FileHardLimit>" +
          std::to_string(f.FileHardLimit) + "</FileHardLimit><FileGrace>" +
          std::to_string(f.FileGrace) + "</FileGrace>";
  line += "</elem>\n";
  std::fputs(line.c_str(), file);
}

// One row in table, CSV or element form; `id` is the Id cell's text.
void printRow(const report::Output& out, const std::string& filter, const QuotaQuery& q,
              const std::string& id, const store::QuotaFields& f) {
  if (q.isp && !q.csv) {
    printIsp(out.file, filter, id, f);
    return;
  }
  const std::string time = report::FormatTime(f.Time);
  if (filter.empty()) {
    report::PrintCsv(out, {id, time, f.BlockStatus, f.FileStatus, f.BlockUsed, f.BlockSoftLimit,
                           f.BlockHardLimit, f.BlockGrace, f.FileUsed, f.FileSoftLimit,
                           f.FileHardLimit, f.FileGrace});
  } else {
    report::PrintCsv(
        out, {time, f.BlockStatus, f.FileStatus, f.BlockUsed, f.BlockSoftLimit, f.BlockHardLimit,
              f.BlockGrace, f.FileUsed, f.FileSoftLimit, f.FileHardLimit, f.FileGrace});
  }
}

void printUserQuotaHeader(const report::Output& out, const std::string& filter, bool csv) {
  printHeader(out, "Uid", filter, csv);
}

void printGroupQuotaHeader(const report::Output& out, const std::string& filter, bool csv) {
  printHeader(out, "Gid", filter, csv);
}

void printUserQuota(const report::Output& out, const QuotaQuery& q, const store::UserQuota& row) {
  const std::string id = q.user_filter.empty() ? report::GetUsername(row.Uid, q.display_name) : "";
  printRow(out, q.user_filter, q, id, row);
}

void printGroupQuota(const report::Output& out, const QuotaQuery& q, const store::GroupQuota& row) {
  const std::string id = q.group_filter.empty() ? GetGroupname(row.Gid, q.display_name) : "";
  printRow(out, q.group_filter, q, id, row);
}

}  // namespace

void SetupQuotaStatsUtility(CLI::App& app, QuotaOptions& o) {
  app.name("zr-stats-quota");
  app.description("Выводит статистику по дисковой квоте.");
  app.add_flag("-v,--version", o.version, "Выводит версию программы");
  app.add_option("--db-path", o.db_path,
                 "Задаёт путь к файлу БД, используется для просмотра копий БД и для тестирования")
      ->capture_default_str();
  app.add_flag("--userquota", o.userquota, "Выводить только квоты по пользователям");
  app.add_flag("--groupquota", o.groupquota, "Выводить только квоты по группам");
  app.add_option("-u,--user", o.user, "Выводить статистику только по указанному пользователю");
  report::AddStrictInt(app, "--uid", o.uid, "Выводить статистику только по указанному UID");
  app.add_option("-g,--group", o.group, "Выводить статистику только по указанной группе");
  report::AddStrictInt(app, "--gid", o.gid, "Выводить статистику только по указанному GID");
  app.add_flag("-d,--display-name", o.display_name,
               "Отображать имя пользователя или группы вместо uid или gid, когда возможно");
  report::AddStrictInt(app, "-l,--limit", o.limit,
                       "Максимальное число строк для вывода результата. -1 = без ограничения");
  app.add_flag("-c,--csv", o.csv, "Выводить статистику в формате CSV");
  app.add_flag("-i,--isp", o.isp, "Выводить статистику в формате для интеграции с ispmanager");
  app.add_option("-f,--from", o.from,
                 "Начальное время периода просмотра статистики в виде 'YYYY-MM-DD HH:MM:SS'");
  app.add_option("-t,--to", o.to,
                 "Конечное время периода просмотра статистики в виде 'YYYY-MM-DD HH:MM:SS' (если "
                 "не указано, то текущее время)");
  app.add_option("--period", o.period,
                 "Период времени за который выводим статистику. m = минуты, h = часы, d = дни "
                 "(если период не указан, то по умолчанию 10 минут)");
}

std::string ParseGid(int64_t gid, const std::string& group, gid_t real_gid) {
  if (real_gid != 0) return std::to_string(real_gid);
  if (!group.empty()) {
    const toolbelt::GroupLookup found = toolbelt::LookupGroupName(group);
    if (!found.group) toolbelt::CheckFatalError(found.error);
    return found.group->gid;
  }
  if (gid == 0) return "";
  if (gid < 0) toolbelt::FatalError("Error: incorrect GID specified");
  return std::to_string(gid);
}

std::string GetGroupname(uint32_t gid, bool display_name) {
  std::string text = std::to_string(gid);
  if (!display_name) return text;
  const toolbelt::GroupLookup found = toolbelt::LookupGroupId(text);
  return found.group ? found.group->name : text;
}

TableChoice ChooseTables(bool has_user_filter, bool has_group_filter, bool userquota,
                         bool groupquota) {
  TableChoice choice;
  if (has_user_filter || has_group_filter) {
    choice = {has_user_filter, has_group_filter};
  } else {
    choice = {userquota, groupquota};
  }
  if (!choice.user && !choice.group) choice = {true, true};
  return choice;
}

QuotaRows SelectQuota(store::Database& db, const QuotaQuery& q) {
  const TableChoice tables =
      ChooseTables(!q.user_filter.empty(), !q.group_filter.empty(), q.userquota, q.groupquota);
  QuotaRows rows;
  if (tables.user) {
    rows.users = selectTable<store::UserQuota>(db, "user_quota", "uid", q.user_filter, q);
  }
  if (tables.group) {
    rows.groups = selectTable<store::GroupQuota>(db, "group_quota", "gid", q.group_filter, q);
  }
  return rows;
}

void PrintQuotaReport(const QuotaRows& rows, const QuotaQuery& q, std::FILE* file) {
  std::unique_ptr<report::TableWriter> table;
  if (!q.csv && !q.isp) table = std::make_unique<report::TableWriter>(file);
  const report::Output out{file, table.get()};
  // Each table is flushed on its own, so the two get their own column widths.
  if (!rows.users.empty()) {
    if (q.csv || !q.isp) printUserQuotaHeader(out, q.user_filter, q.csv);
    for (const store::UserQuota& row : rows.users) printUserQuota(out, q, row);
    if (table) table->Flush();
  }
  if (!rows.groups.empty()) {
    if (q.csv || !q.isp) printGroupQuotaHeader(out, q.group_filter, q.csv);
    for (const store::GroupQuota& row : rows.groups) printGroupQuota(out, q, row);
    if (table) table->Flush();
  }
  std::fflush(file);
}

void QueryQuota(const std::string& db_path, const QuotaQuery& q, std::FILE* out) {
  const auto db = report::OpenReportDB(db_path, !toolbelt::IsVerbose());
  QueryQuota(db.get(), q, out);
}

void QueryQuota(store::Database* db, const QuotaQuery& q, std::FILE* out) {
  if (db == nullptr) {
    toolbelt::VerboseLog("Database file not found");
    return;
  }
  QuotaRows rows;
  try {
    rows = SelectQuota(*db, q);
  } catch (const std::exception& e) {
    errorHandlerDB(e);
  }
  PrintQuotaReport(rows, q, out);
}

int QuotaStatsUtility(int argc, char** argv) {
  report::ForgetUnsafeEnvironment();
  toolbelt::CheckDebug(argc, argv);
  CLI::App app;
  QuotaOptions o;
  SetupQuotaStatsUtility(app, o);
  if (!report::ParseCommandLine(app, argc, argv)) {
    toolbelt::DropGroupPrivilege();
    return 0;
  }
  if (o.version) {
    toolbelt::DropGroupPrivilege();
    report::PrintVersion();
    return 0;
  }
  // With a set-group-id privilege only the command line's parse (which reads
  // nothing) and this open have run; the privilege is gone when it returns.
  const auto db = report::OpenReportDBWithPrivilege(o.db_path, toolbelt::Paths{}.db_path,
                                                    !toolbelt::IsVerbose());
  QuotaQuery q;
  q.user_filter = report::ParseUid(o.uid, o.user, getuid());
  q.group_filter = ParseGid(o.gid, o.group, getgid());
  const report::Window window = report::ParseFromTo(o.from, o.to, o.period, report::NowMicros());
  q.from = window.from;
  q.to = window.to;
  q.limit = o.limit;
  q.display_name = o.display_name;
  q.csv = o.csv;
  q.isp = o.isp;
  q.userquota = o.userquota;
  q.groupquota = o.groupquota;
  QueryQuota(db.get(), q, stdout);
  return 0;
}

}  // namespace zr::quota
