#include "report/query.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>
#include <vector>

#include "report/column_value.h"
#include "report/load_output.h"
#include "report/report_db.h"
#include "report/zero_fill.h"
#include "store/records.h"
#include "toolbelt/fatal.h"
#include "toolbelt/flags.h"
#include "toolbelt/verbose_log.h"

namespace zr::report {

namespace {

constexpr std::string_view kByUid = "uid = ? AND time >= ? AND time <= ?";
// The unary plus keeps the engine off the uid index. It also drops the column's
// integer affinity, so the filter text is turned into an integer explicitly.
constexpr std::string_view kByUidThroughTime =
    "+uid = CAST(? AS INTEGER) AND time >= ? AND time <= ?";
constexpr std::string_view kAllUsers = "time >= ? AND time <= ?";

// Reading rows through the uid index costs a random page per row; through the
// time index the rows of one minute lie together. Measured on a week of 2,000
// users the time index wins while it holds up to several times as many entries
// in the window as the uid index holds for the user.
constexpr int64_t kTimeIndexFactor = 4;
constexpr int64_t kUidProbeCap = 1'000'000;

int64_t countUpTo(store::Database& db, const char* sql,
                  const std::function<void(SQLite::Statement&)>& bind) {
  SQLite::Statement statement(db.sql(), sql);
  bind(statement);
  statement.executeStep();
  return statement.getColumn(0).getInt64();
}

// The order-by names and their columns: the value columns of the table.
template <class F>
void forEachOrderColumn(F&& f) {
  store::ForEachColumn(store::kLoadStatsTable, [&f](const auto& column) {
    if (!store::IsKey(column.shown)) f(column.header, column.name);
  });
}

// Whether the fault list names the counter under `header`: an empty list names
// all; otherwise the lower-cased header ("cpuf") stands anywhere in the
// (lower-cased) list, so separators and order do not matter.
bool namesFault(std::string_view fault_list, std::string_view header) {
  return fault_list.empty() || fault_list.find(LowerAscii(header)) != std::string_view::npos;
}

}  // namespace

Parsed<std::string> TryParseColumnName(std::string_view name) {
  if (name.empty()) return {"", std::nullopt};
  const std::string lower = LowerAscii(name);
  std::string_view match;
  forEachOrderColumn([&](std::string_view header, std::string_view column) {
    if (match.empty() && LowerAscii(header) == lower) match = column;
  });
  if (match.empty()) return {"", "Error: incorrect column name " + std::string(name)};
  return {std::string(match), std::nullopt};
}

std::string OrderByNames() {
  std::string names;
  forEachOrderColumn([&](std::string_view header, std::string_view) {
    if (!names.empty()) names += ',';
    names.append(header);
  });
  return names;
}

std::string FaultNames() {
  std::string names;
  store::ForEachColumn(store::kLoadStatsTable, [&](const auto& column) {
    if (column.shown != store::Shown::kFault) return;
    if (!names.empty()) names += ',';
    names.append(column.header);
  });
  return names;
}

std::string ParseColumnName(std::string_view name) {
  auto parsed = TryParseColumnName(name);
  toolbelt::CheckFatalError(parsed.error);
  return std::move(parsed.value);
}

std::string LoadQuerySql(const LoadQuery& query, UidPlan plan) {
  std::string sql = "SELECT " + store::ColumnNames(store::kLoadStatsTable) + " FROM " +
                    std::string(store::kLoadStatsTable.name) + " WHERE ";
  if (query.user_filter.empty()) {
    sql.append(kAllUsers);
  } else {
    sql.append(plan == UidPlan::kTimeIndex ? kByUidThroughTime : kByUid);
  }
  if (!query.order_text.empty()) {
    std::string_view match;
    forEachOrderColumn([&](std::string_view, std::string_view column) {
      if (query.order_text == std::string(column) + " desc") match = column;
    });
    if (match.empty()) throw std::invalid_argument("unknown order: " + query.order_text);
    sql.append(" ORDER BY ").append(match).append(" DESC");
  }
  if (query.limit >= 0) sql.append(" LIMIT ?");
  return sql;
}

UidPlan ChooseUidPlan(store::Database& db, const LoadQuery& query) {
  const int64_t user_rows =
      countUpTo(db, "SELECT count(*) FROM (SELECT 1 FROM load_stats WHERE uid = ? LIMIT ?)",
                [&](SQLite::Statement& s) {
                  s.bind(1, query.user_filter);
                  s.bind(2, static_cast<int64_t>(kUidProbeCap));
                });
  if (user_rows == 0) return UidPlan::kUidIndex;
  const int64_t bound = user_rows * kTimeIndexFactor;
  const int64_t window_rows = countUpTo(
      db, "SELECT count(*) FROM (SELECT 1 FROM load_stats WHERE time >= ? AND time <= ? LIMIT ?)",
      [&](SQLite::Statement& s) {
        s.bind(1, static_cast<int64_t>(query.window.from));
        s.bind(2, static_cast<int64_t>(query.window.to));
        s.bind(3, static_cast<int64_t>(bound + 1));
      });
  return window_rows <= bound ? UidPlan::kTimeIndex : UidPlan::kUidIndex;
}

void ReadLoadStats(store::Database& db, const LoadQuery& query,
                   const std::function<void(const store::LoadStats&)>& row) {
  const UidPlan plan = query.user_filter.empty() ? UidPlan::kUidIndex : ChooseUidPlan(db, query);
  const std::string sql = LoadQuerySql(query, plan);
  db.Timed(sql, [&] {
    SQLite::Statement statement(db.sql(), sql);
    int index = 1;
    if (!query.user_filter.empty()) statement.bind(index++, query.user_filter);
    statement.bind(index++, static_cast<int64_t>(query.window.from));
    statement.bind(index++, static_cast<int64_t>(query.window.to));
    if (query.limit >= 0) statement.bind(index++, static_cast<int64_t>(query.limit));
    while (statement.executeStep()) {
      row(ReadRow<store::LoadStats>(statement, store::kLoadStatsTable));
    }
  });
}

bool PassesFaultFilter(const store::LoadStats& row, std::string_view fault_list,
                       uint32_t threshold) {
  if (threshold == 0) return true;
  bool passes = false;
  store::ForEachColumn(store::kLoadStatsTable, [&](const auto& column) {
    if (column.shown != store::Shown::kFault || passes) return;
    passes = row.*column.member >= threshold && namesFault(fault_list, column.header);
  });
  return passes;
}

void QueryDB(const QueryOptions& options, const QueryEnv& env) {
  const auto db = OpenReportDB(env.db_path, !toolbelt::IsVerbose());
  QueryDB(options, db.get(), env);
}

void QueryDB(const QueryOptions& options, store::Database* db, const QueryEnv& env) {
  if (db == nullptr) {
    toolbelt::VerboseLog("Database file not found");
    return;
  }

  LoadQuery query;
  query.window = options.window;
  query.user_filter = options.user_filter;
  query.order_text = options.order_text;
  const bool one_user = !options.user_filter.empty();
  query.limit = one_user && options.isp ? -1 : options.limit;

  std::optional<TableWriter> table;
  if (!options.csv && !options.isp) table.emplace(env.out);
  const Output out{env.out, table ? &*table : nullptr};
  StatPrinter printer(out, options.user_filter, options.display_username, options.csv, options.isp);

  const bool zero_fill = options.isp && one_user && options.faults_threshold == 0;
  try {
    if (zero_fill) {
      std::vector<store::LoadStats> rows;
      ReadLoadStats(*db, query, [&](const store::LoadStats& row) { rows.push_back(row); });
      // The control tool may take its time; the daemon must not wait for it.
      EndReportRead(*db);
      const ZrLimitsMapType limits = GetZrctlLimits(env.zrctl_path);
      rows = rows.empty()
                 ? CreateZeroData(query.window.from, query.window.to, query.user_filter, limits)
                 : AddZeroData(rows, query.window.from, query.window.to, limits);
      printer.PrintHeader();
      for (const auto& row : rows) printer.Print(row);
    } else {
      // Rows are printed as they arrive, so a long window runs in flat memory;
      // the header waits for the statement's first step so that a failing
      // statement prints nothing.
      bool header_printed = false;
      ReadLoadStats(*db, query, [&](const store::LoadStats& row) {
        if (!header_printed) {
          printer.PrintHeader();
          header_printed = true;
        }
        if (PassesFaultFilter(row, options.fault_list, options.faults_threshold)) {
          printer.Print(row);
        }
      });
      if (!header_printed) printer.PrintHeader();
    }
  } catch (const SQLite::Exception& e) {
    toolbelt::FatalError(std::string("Error querying DB: ") + e.what());
  } catch (const ColumnValueError& e) {
    toolbelt::FatalError(std::string("Error querying DB: ") + e.what());
  }
  if (table) table->Flush();
  std::fflush(env.out);
}

}  // namespace zr::report
