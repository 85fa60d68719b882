#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::store {

/// How long rows that could not be written are kept for a later save: past
/// this the oldest are dropped, so a database that stays unwritable cannot
/// grow the daemon without bound.
inline constexpr std::chrono::hours kMaxUnsavedAge{24};

/// Removes the rows whose Time (microseconds) is at or before `cutoff_us`,
/// keeping the others in their order; returns how many went.
template <class Row>
size_t DropRowsUpTo(std::vector<Row>& rows, int64_t cutoff_us) {
  return std::erase_if(rows, [cutoff_us](const Row& row) { return row.Time <= cutoff_us; });
}

/// The log line for rows dropped unsaved, e.g.
/// "Dropped 2000 unsaved LoadStats rows older than 24h".
inline std::string DroppedRowsText(size_t count, std::string_view record) {
  return "Dropped " + std::to_string(count) + " unsaved " + std::string(record) +
         " rows older than " + std::to_string(kMaxUnsavedAge.count()) + "h";
}

}  // namespace zr::store
