#include "vacuum/vacuum.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "toolbelt/log.h"
#include "toolbelt/number.h"
#include "toolbelt/subprocess.h"

namespace zr::vacuum {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Reads the whole text as a signed 64-bit decimal with an optional sign;
// returns the parse error's text on failure, empty on success.
std::string parseInt64(std::string_view text, int64_t& value) {
  const toolbelt::IntegerError error = toolbelt::ParseInteger(text, value);
  if (error == toolbelt::IntegerError::kNone) return {};
  const char* reason =
      error == toolbelt::IntegerError::kRange ? "value out of range" : "invalid syntax";
  return "parsing \"" + std::string(text) + "\": " + reason;
}

// The shell's arguments for one statement: the lock wait first, so that a
// report holding its read lock for a moment does not fail the run at once.
std::vector<std::string> shellArgs(const std::string& db_path, const char* sql) {
  return {"-cmd", ".timeout " + std::to_string(kShellBusyTimeoutMs), db_path, sql};
}

}  // namespace

void VacuumDB(const std::string& sqlite3_path, const std::string& db_path,
              int64_t max_unused_db_pages, toolbelt::TimeLimit time_limit) {
  const auto count_run = toolbelt::Subprocess(
      sqlite3_path, shellArgs(db_path, "PRAGMA freelist_count;"), {}, time_limit);
  if (count_run.error) {
    throw std::runtime_error("Error: cannot parse output of /usr/bin/sqlite3 " + *count_run.error);
  }
  int64_t free_pages = 0;
  if (const std::string err = parseInt64(trimSpace(count_run.output), free_pages); !err.empty()) {
    throw std::runtime_error("Error parsing freelist_count value for sqlite DB " + err);
  }
  if (free_pages <= max_unused_db_pages) return;
  const auto vacuum_run =
      toolbelt::Subprocess(sqlite3_path, shellArgs(db_path, "vacuum;"), {}, time_limit);
  if (vacuum_run.error) {
    throw std::runtime_error("Error: cannot vacuum DB " + db_path + " " + *vacuum_run.error);
  }
}

void VacuumErrorHandler(std::string_view message) {
  // A compaction is an optimisation: a shell that is missing, a lock held by
  // a report or a disk without room for the copy must not stop the
  // collection (under a service manager's restart, every start would fail
  // again at its first loop).
  toolbelt::LogLine(message);
}

}  // namespace zr::vacuum
