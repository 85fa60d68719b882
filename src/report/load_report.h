#pragma once

#include <sys/types.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "store/database.h"
#include "toolbelt/paths.h"

namespace zr::report {

/// The load report's command line.
struct LoadReportOptions {
  bool version = false;
  std::string db_path;
  std::string user;
  int64_t uid = 0;
  bool display_username = false;
  int64_t limit = -1;
  int64_t faults_only = 0;
  std::string list_faults_only;
  std::string order_by;
  bool csv = false;
  bool isp = false;
  std::string from;
  std::string to;
  std::string period;
};

/// What the load report takes from outside: fixed paths, the caller's real user
/// id, the current time (microseconds) and where the report goes.
struct LoadReportEnv {
  toolbelt::Paths paths;
  uid_t real_uid = 0;
  int64_t now = 0;
  std::FILE* out = stdout;
};

/// Declares the program's description and options on `app`, bound to `options`.
void SetupLoadReport(CLI::App& app, LoadReportOptions& options, const toolbelt::Paths& paths);

/// Runs a parsed command line: version, window, user, query and output, over
/// the database handle `db` (nullptr: no database file). Fatal errors end the
/// process; returns the exit status otherwise (0).
int RunLoadReport(const LoadReportOptions& options, const LoadReportEnv& env, store::Database* db);

/// The `zr-stats` load report role over the process's argument vector; returns
/// the exit status, 0 in every case that is not fatal.
int ZrStatsUtility(int argc, const char* const* argv);

}  // namespace zr::report
