/*
 * Implements the zr-stats-quota report: it declares the command line, turns the options into a
 * QuotaQuery, selects rows of the user and group quota tables within a time window, and prints
 * them. QuotaStatsUtility opens the database while a set-group-id privilege may still be held, and
 * only afterwards builds the filters from the caller's real uid and gid. SelectQuota picks the
 * tables with ChooseTables and runs one bound select per table. PrintQuotaReport prints each
 * non-empty table separately, as an aligned table, CSV or the isp form.
 */
#include "quota/quota_report.h"

#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string_view>

#include "report/cli_common.h"
#include "report/column_value.h"
#include "report/format.h"
#include "report/report_db.h"
#include "report/row_printer.h"
#include "report/table_writer.h"
#include "store/records.h"
#include "toolbelt/accounts.h"
#include "toolbelt/fatal.h"
#include "toolbelt/flags.h"
#include "toolbelt/paths.h"
#include "toolbelt/privilege.h"
#include "toolbelt/verbose_log.h"

namespace zr::quota {
namespace {

// Selects the rows of one quota table; every outside value is bound.
template <class Row, class Columns>
std::vector<Row> selectTable(store::Database& db, const store::Table<Columns>& table,
                             const std::string& filter, const QuotaQuery& q) {
  // A filtered isp report ignores q.limit and reads every matching row; otherwise q.limit applies
  // to each table separately.
  const bool filtered = !filter.empty();
  // SQLite's LIMIT takes a negative value as no limit, as the report does.
  const int64_t limit = filtered && q.isp ? -1 : q.limit;
  // Table and column names come from the table description; only the filter, the window and the
  // limit are bound as parameters.
  std::string sql =
      "SELECT " + store::ColumnNames(table) + " FROM " + std::string(table.name) + " WHERE ";
  // The id condition exists only with a filter, which shifts every later parameter position by
  // one.
  if (filtered) sql += std::string(store::IdColumn(table)) + " = ? AND ";
  sql += "Time >= ? AND Time <= ? LIMIT ?";
  return db.Timed(sql, [&] {
    SQLite::Statement st(db.sql(), sql);
    // Counts placeholders in the order the SQL names them, so the binds below must keep the same
    // order as the clauses above.
    int at = 1;
    if (filtered) st.bind(at++, filter);
    st.bind(at++, q.from);
    st.bind(at++, q.to);
    st.bind(at++, limit);
    std::vector<Row> rows;
    while (st.executeStep()) rows.push_back(report::ReadRow<Row>(st, table));
    return rows;
  });
}

// Ends the report on a failed select; nothing has been printed yet.
void errorHandlerDB(const std::exception& e) {
  toolbelt::FatalError(std::string("Error querying DB: ") + e.what());
}

// Prints one quota table: its header, then its rows.
template <const auto& kTable, class Row>
void printTable(const report::Output& out, const std::vector<Row>& rows, const std::string& filter,
                const QuotaQuery& q, std::string (*id_text)(uint32_t, bool)) {
  // Copied so the lambda captures a bool rather than the query.
  const bool display_name = q.display_name;
  report::RowPrinter<kTable> printer(
      out, filter.empty(),
      [id_text, display_name](uint32_t id) { return id_text(id, display_name); }, q.csv, q.isp);
  printer.PrintHeader();
  for (const Row& row : rows) printer.Print(row);
}

}  // namespace

void SetupQuotaStatsUtility(CLI::App& app, QuotaOptions& o) {
  app.name("zr-stats-quota");
  app.description("Выводит статистику по дисковой квоте.");
  report::ReportOptionSlots slots;
  slots.uid_help = "Выводить статистику только по указанному UID";
  // The quota switches go right after the database path option, and the group options right after
  // the uid option.
  slots.after_db_path = [&] {
    app.add_flag("--userquota", o.userquota, "Выводить только квоты по пользователям");
    app.add_flag("--groupquota", o.groupquota, "Выводить только квоты по группам");
  };
  slots.after_uid = [&] {
    app.add_option("-g,--group", o.group, "Выводить статистику только по указанной группе");
    report::AddStrictInt(app, "--gid", o.gid, "Выводить статистику только по указанному GID");
    app.add_flag("-d,--display-name", o.display_name,
                 "Отображать имя пользователя или группы вместо uid или gid, когда возможно");
  };
  report::AddReportOptions(app, o, slots);
}

// Order of precedence: a nonzero real gid wins over both options, so only a process whose real gid
// is 0 may pick a group; then --group, then --gid. Example: real gid 1000 with --gid 5 gives
// "1000".
std::string ParseGid(int64_t gid, const std::string& group, gid_t real_gid) {
  if (real_gid != 0) return std::to_string(real_gid);
  if (!group.empty()) {
    const toolbelt::GroupLookup found = toolbelt::LookupGroupName(group);
    // An unknown group name ends the report with the lookup's error text.
    if (!found.group) toolbelt::CheckFatalError(found.error);
    return found.group->gid;
  }
  // --gid 0 is the default and means no group filter.
  if (gid == 0) return "";
  if (gid < 0) toolbelt::FatalError("Error: incorrect GID specified");
  return std::to_string(gid);
}

std::string GetGroupname(uint32_t gid, bool display_name) {
  std::string text = std::to_string(gid);
  if (!display_name) return text;
  // An unknown gid falls back to its decimal text.
  const toolbelt::GroupLookup found = toolbelt::LookupGroupId(text);
  return found.group ? found.group->name : text;
}

TableChoice ChooseTables(bool has_user_filter, bool has_group_filter, bool userquota,
                         bool groupquota) {
  TableChoice choice;
  // Filters win over the switches. Example: a uid filter with --groupquota gives user quotas only;
  // no filters and no switches give both tables.
  if (has_user_filter || has_group_filter) {
    choice = {has_user_filter, has_group_filter};
  } else {
    choice = {userquota, groupquota};
  }
  if (!choice.user && !choice.group) choice = {true, true};
  return choice;
}

// A table that is not chosen stays an empty vector and so prints nothing.
QuotaRows SelectQuota(store::Database& db, const QuotaQuery& q) {
  const TableChoice tables =
      ChooseTables(!q.user_filter.empty(), !q.group_filter.empty(), q.userquota, q.groupquota);
  QuotaRows rows;
  if (tables.user) {
    rows.users = selectTable<store::UserQuota>(db, store::kUserQuotaTable, q.user_filter, q);
  }
  if (tables.group) {
    rows.groups = selectTable<store::GroupQuota>(db, store::kGroupQuotaTable, q.group_filter, q);
  }
  return rows;
}

void PrintQuotaReport(const QuotaRows& rows, const QuotaQuery& q, std::FILE* file) {
  std::unique_ptr<report::TableWriter> table;
  // The aligned writer exists only for plain table output; for CSV and isp the Output gets a null
  // table and rows go straight to the file.
  if (!q.csv && !q.isp) table = std::make_unique<report::TableWriter>(file);
  const report::Output out{file, table.get()};
  // Each table is flushed on its own, so the two get their own column widths.
  if (!rows.users.empty()) {
    printTable<store::kUserQuotaTable>(out, rows.users, q.user_filter, q, report::GetUsername);
    if (table) table->Flush();
  }
  if (!rows.groups.empty()) {
    printTable<store::kGroupQuotaTable>(out, rows.groups, q.group_filter, q, GetGroupname);
    if (table) table->Flush();
  }
  // Flushes the stream itself even when neither table printed anything.
  std::fflush(file);
}

void QueryQuota(const std::string& db_path, const QuotaQuery& q, std::FILE* out) {
  const auto db = report::OpenReportDB(db_path, !toolbelt::IsVerbose());
  // A null handle, meaning no database file, is handled by the overload below.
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
    // errorHandlerDB ends the process, so a failed select never reaches the print below.
    errorHandlerDB(e);
  }
  PrintQuotaReport(rows, q, out);
}

int QuotaStatsUtility(int argc, char** argv) {
  // Runs before the command line is parsed and before the privileged open.
  report::ForgetUnsafeEnvironment();
  toolbelt::CheckDebug(argc, argv);
  CLI::App app;
  QuotaOptions o;
  SetupQuotaStatsUtility(app, o);
  // A false return ends with status 0, still after dropping the group privilege.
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
  // The filters come from the real ids, after the privilege is gone.
  q.user_filter = report::ParseUid(o.uid, o.user, getuid());
  q.group_filter = ParseGid(o.gid, o.group, getgid());
  // The window is resolved against the current time in microseconds.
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
