#pragma once

#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/records.h"

namespace zr::quota {

/// The quota report's command line, as parsed.
struct QuotaOptions {
  bool version = false;
  std::string db_path = "/srv/zr-stats/zr-stats.db";
  bool userquota = false;
  bool groupquota = false;
  std::string user;
  int64_t uid = 0;
  std::string group;
  int64_t gid = 0;
  bool display_name = false;
  int limit = -1;
  bool csv = false;
  bool isp = false;
  std::string from;
  std::string to;
  std::string period;
};

/// Declares the program name, description and options of the quota report on `app`.
void SetupQuotaStatsUtility(CLI::App& app, QuotaOptions& options);

/// The group filter: the caller's own gid when `real_gid` is not 0; else the id
/// of `group` (fatal with the lookup's error text), else "" for gid 0 (all
/// groups), fatal "Error: incorrect GID specified" for a negative gid, else the gid.
std::string ParseGid(int64_t gid, const std::string& group, gid_t real_gid);

/// The Id cell of a group row: the group's name when `display_name` and the group
/// exists, else the decimal gid.
std::string GetGroupname(uint32_t gid, bool display_name);

/// Which of the two tables a report reads.
struct TableChoice {
  bool user = false;
  bool group = false;
  bool operator==(const TableChoice&) const = default;
};

/// Pure: a user filter alone selects user quotas, a group filter alone group
/// quotas, both filters both; without filters the two switches decide, and
/// neither switch means both.
TableChoice ChooseTables(bool has_user_filter, bool has_group_filter, bool userquota,
                         bool groupquota);

/// Everything QueryQuota needs besides the database path.
struct QuotaQuery {
  int64_t from = 0;
  int64_t to = 0;
  std::string user_filter;   // decimal uid or "" for all users
  std::string group_filter;  // decimal gid or "" for all groups
  int limit = -1;            // per table; negative means no limit
  bool display_name = false;
  bool csv = false;
  bool isp = false;
  bool userquota = false;
  bool groupquota = false;
};

/// Selected rows of each table, in the order the database returns them.
struct QuotaRows {
  std::vector<store::UserQuota> users;
  std::vector<store::GroupQuota> groups;
};

/// Reads the rows the query selects. Throws SQLite::Exception when a select fails.
QuotaRows SelectQuota(store::Database& db, const QuotaQuery& query);

/// Prints both tables (table, CSV or element stream) to `out`; a table without
/// rows prints nothing, not even its header.
void PrintQuotaReport(const QuotaRows& rows, const QuotaQuery& query, std::FILE* out);

/// Reads and prints the report from `db`, a handle of report::OpenReportDB; a
/// null `db` (no database file) prints nothing. A failed select is fatal
/// ("Error querying DB: <text>").
void QueryQuota(store::Database* db, const QuotaQuery& query, std::FILE* out = stdout);
/// QueryQuota of the database at `db_path`, opened with report::OpenReportDB.
void QueryQuota(const std::string& db_path, const QuotaQuery& query, std::FILE* out = stdout);

/// The zr-stats-quota role: parses the argument vector and prints the report.
/// Returns the exit status (0); fatal errors end the process.
int QuotaStatsUtility(int argc, char** argv);

}  // namespace zr::quota
