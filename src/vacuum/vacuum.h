#pragma once

#include <cstdint>
#include <string>

namespace zr::vacuum {

/// Asks the SQLite shell at `sqlite3_path` for the free-page count of the
/// database at `db_path` and has it run "vacuum;" when the count is strictly
/// greater than `max_unused_db_pages`.
/// Throws std::runtime_error when a shell run fails or its count cannot be read.
void VacuumDB(const std::string& sqlite3_path, const std::string& db_path,
              int64_t max_unused_db_pages);

}  // namespace zr::vacuum
