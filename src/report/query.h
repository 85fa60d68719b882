#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "report/cli_common.h"
#include "store/database.h"
#include "store/records.h"

namespace zr::report {

/// Pure: the column of an order-by name (case-insensitive), "" for "";
/// error "Error: incorrect column name <name>" for any other name. The names
/// are the header names of the value columns of store::kLoadStatsTable.
Parsed<std::string> TryParseColumnName(std::string_view name);
/// The order-by names, comma separated ("Cpu,CpuL,...,NprocF").
std::string OrderByNames();
/// The fault counters that --list-faults-only names, comma separated ("CpuF,...").
std::string FaultNames();

/// TryParseColumnName; an error ends the program through FatalError.
std::string ParseColumnName(std::string_view name);

/// Which index the one-user selection walks.
enum class UidPlan { kUidIndex, kTimeIndex };

/// One selection of load_stats rows.
struct LoadQuery {
  Window window;            // inclusive at both ends
  std::string user_filter;  // decimal user id, "" for all users
  std::string order_text;   // "" or "<column> desc" with a column of TryParseColumnName
  int64_t limit = -1;       // negative: no limit; 0: no rows
};

/// Pure: the statement text, built from fixed pieces only. Parameters in order:
/// the user filter (only when set), from, to, and the limit (only when not
/// negative). Throws std::invalid_argument for an order text not of the table.
std::string LoadQuerySql(const LoadQuery& query, UidPlan plan);

/// Picks the index that reaches the user's rows in the window with less work,
/// from two counts that stop early. Throws SQLite::Exception.
UidPlan ChooseUidPlan(store::Database& db, const LoadQuery& query);

/// Streams the selected rows to `row` in the order the engine returns them.
/// Throws SQLite::Exception on failure (before the first row for a bad statement).
void ReadLoadStats(store::Database& db, const LoadQuery& query,
                   const std::function<void(const store::LoadStats&)>& row);

/// The parameters of one load report run.
struct QueryOptions {
  Window window;
  std::string user_filter;
  std::string fault_list;  // lower-cased --list-faults-only
  std::string order_text;
  int64_t limit = -1;
  bool display_username = false;
  bool csv = false;
  bool isp = false;
  uint32_t faults_threshold = 0;
};

/// Where a report run reads and writes.
struct QueryEnv {
  std::string db_path;
  std::string zrctl_path = "/usr/sbin/zrctl";
  std::FILE* out = stdout;
};

/// Pure: whether the faults filter lets `row` through.
bool PassesFaultFilter(const store::LoadStats& row, std::string_view fault_list,
                       uint32_t threshold);

/// Reads and prints the report from `db`, the handle of OpenReportDB; a null
/// `db` (no database file) prints nothing (logged in verbose mode). A query
/// failure is fatal ("Error querying DB: <text>").
void QueryDB(const QueryOptions& options, store::Database* db, const QueryEnv& env);
/// QueryDB of the database at env.db_path, opened with OpenReportDB.
void QueryDB(const QueryOptions& options, const QueryEnv& env);

}  // namespace zr::report
