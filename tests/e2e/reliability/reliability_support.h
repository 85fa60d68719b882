#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace zr::test {

/// One save as the database holds it: its rows (all with one time) and the
/// sum of their ids.
struct SavedGroup {
  int64_t rows = 0;
  int64_t id_sum = 0;
  bool operator==(const SavedGroup&) const = default;
};
/// The saves of a table by time: SELECT time, count(*), sum(<id>) GROUP BY time.
using Saves = std::map<int64_t, SavedGroup>;

/// The table's saves. Opens the file read-write, so that a journal left by a
/// killed writer is rolled back first, as the next user of the file would.
Saves SavesOf(const std::string& db_path, const std::string& table, const std::string& id_column);

/// Writes `minutes` earlier minutes of load rows (uids first_uid.., one row per
/// user and minute, ending one minute before `now_us`, with the given cpu and
/// nproc) into the database at `db_path`, whose load_stats table exists, in
/// one transaction.
void SeedLoadStats(const std::string& db_path, int64_t now_us, int minutes, int users,
                   uint32_t first_uid, int cpu, int nproc);

/// The result of PRAGMA integrity_check ("ok" when sound).
std::string IntegrityOf(const std::string& db_path);

/// A fixture for the stand-in limits library: `readings` snapshots of `users`
/// users (uids first_uid...), each user with processes and CPU time growing,
/// the clock 5 s further in every snapshot.
std::string BusyFixture(int users, int readings, uint32_t first_uid);

/// Polls (every millisecond) until the path exists (or, with `exists` false,
/// is gone); false when `timeout` passes first.
bool WaitForPath(const std::string& path, std::chrono::milliseconds timeout, bool exists = true);

/// Whether a path exists now.
bool PathExists(const std::string& path);

}  // namespace zr::test
