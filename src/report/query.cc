#include "report/query.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>
#include <vector>

#include "report/column_value.h"
#include "report/load_output.h"
#include "report/report_db.h"
#include "report/zero_fill.h"
#include "toolbelt/fatal.h"
#include "toolbelt/flags.h"
#include "toolbelt/verbose_log.h"

namespace zr::report {

namespace {

constexpr std::string_view kSelect =
    "SELECT uid, time, cpu, cpu_limit, cpu_fault, swap, swap_limit, swap_fault, mem, mem_limit, "
    "mem_fault, nproc, nproc_limit, nproc_fault FROM load_stats WHERE ";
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

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int64_t countUpTo(store::Database& db, const char* sql,
                  const std::function<void(SQLite::Statement&)>& bind) {
  SQLite::Statement statement(db.sql(), sql);
  bind(statement);
  statement.executeStep();
  return statement.getColumn(0).getInt64();
}

// A value that is no integer ends the read rather than showing as 0.
store::LoadStats readRow(const SQLite::Statement& statement) {
  auto u32 = [&](int column) {
    return static_cast<uint32_t>(ReadInteger(statement.getColumn(column)));
  };
  store::LoadStats row;
  row.Uid = u32(0);
  row.Time = ReadInteger(statement.getColumn(1));
  row.Cpu = u32(2);
  row.CpuLimit = u32(3);
  row.CpuFault = u32(4);
  row.Swap = u32(5);
  row.SwapLimit = u32(6);
  row.SwapFault = u32(7);
  row.Mem = u32(8);
  row.MemLimit = u32(9);
  row.MemFault = u32(10);
  row.Nproc = u32(11);
  row.NprocLimit = u32(12);
  row.NprocFault = u32(13);
  return row;
}

}  // namespace

Parsed<std::string> TryParseColumnName(std::string_view name) {
  if (name.empty()) return {"", std::nullopt};
  const std::string lower = lowerAscii(name);
  for (const auto& entry : kOrderColumns) {
    if (lowerAscii(entry.name) == lower) return {std::string(entry.column), std::nullopt};
  }
  return {"", "Error: incorrect column name " + std::string(name)};
}

std::string ParseColumnName(std::string_view name) {
  auto parsed = TryParseColumnName(name);
  toolbelt::CheckFatalError(parsed.error);
  return std::move(parsed.value);
}

std::string LoadQuerySql(const LoadQuery& query, UidPlan plan) {
  std::string sql(kSelect);
  if (query.user_filter.empty()) {
    sql.append(kAllUsers);
  } else {
    sql.append(plan == UidPlan::kTimeIndex ? kByUidThroughTime : kByUid);
  }
  if (!query.order_text.empty()) {
    const OrderColumn* match = nullptr;
    for (const auto& entry : kOrderColumns) {
      if (query.order_text == std::string(entry.column) + " desc") match = &entry;
    }
    if (match == nullptr) throw std::invalid_argument("unknown order: " + query.order_text);
    sql.append(" ORDER BY ").append(match->column).append(" DESC");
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
    while (statement.executeStep()) row(readRow(statement));
  });
}

bool PassesFaultFilter(const store::LoadStats& row, std::string_view fault_list,
                       uint32_t threshold) {
  if (threshold == 0) return true;
  if (fault_list.empty()) {
    return row.CpuFault >= threshold || row.SwapFault >= threshold || row.MemFault >= threshold ||
           row.NprocFault >= threshold;
  }
  auto named = [&](std::string_view name) {
    return fault_list.find(name) != std::string_view::npos;
  };
  return (named("cpuf") && row.CpuFault >= threshold) ||
         (named("swapf") && row.SwapFault >= threshold) ||
         (named("memf") && row.MemFault >= threshold) ||
         (named("nprocf") && row.NprocFault >= threshold);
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
      PrintHeader(out, options.user_filter, options.csv);
      for (const auto& row : rows) printer.Print(row);
    } else {
      // Rows are printed as they arrive, so a long window runs in flat memory;
      // the header waits for the statement's first step so that a failing
      // statement prints nothing.
      bool header_printed = false;
      ReadLoadStats(*db, query, [&](const store::LoadStats& row) {
        if (!header_printed) {
          PrintHeader(out, options.user_filter, options.csv);
          header_printed = true;
        }
        if (PassesFaultFilter(row, options.fault_list, options.faults_threshold)) {
          printer.Print(row);
        }
      });
      if (!header_printed) PrintHeader(out, options.user_filter, options.csv);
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
