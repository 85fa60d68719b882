#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolbelt/subprocess.h"

namespace zr::vacuum {

/// How long each run of the SQLite shell may take before it is killed: a
/// compaction copies the whole file, which can take minutes on a large one.
inline constexpr std::chrono::minutes kVacuumTimeLimit{30};

/// How long the shell waits for a lock held by another connection.
inline constexpr int kShellBusyTimeoutMs = 5000;

/// Asks the SQLite shell at `sqlite3_path` for the free-page count of the
/// database at `db_path` and has it run "vacuum;" when the count is strictly
/// greater than `max_unused_db_pages`. Each shell run waits up to 5000 ms for
/// a lock and is killed past `time_limit`.
/// Throws std::runtime_error when a shell run fails or its count cannot be read.
void VacuumDB(const std::string& sqlite3_path, const std::string& db_path,
              int64_t max_unused_db_pages, toolbelt::TimeLimit time_limit = kVacuumTimeLimit);

/// The failure handler of VacuumDB as the daemon's plugin: one log line with
/// `message`; the daemon goes on and the next attempt is at the plugin's next
/// due time.
void VacuumErrorHandler(std::string_view message);

}  // namespace zr::vacuum
