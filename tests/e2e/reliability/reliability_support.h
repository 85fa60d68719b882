#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace zr::test {

// The programs and the database the daemon cases run and read (the test's own
// build; the fixed path inside the sandbox).
#ifdef ZR_BINARY_DIR
inline const std::string kDaemon = ZR_BINARY_DIR "/zr-stats-daemon";
inline const std::string kReport = ZR_BINARY_DIR "/zr-stats";
#endif
inline const std::string kDb = "/srv/zr-stats/zr-stats.db";
inline const std::string kSaveFailed = "Error writting LoadStats to database";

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

/// How often `needle` occurs in `text`.
size_t CountOf(const std::string& text, const std::string& needle);

/// Whether the program is still running (not ended, not reaped).
bool StillRunning(const BackgroundProcess& process);

/// Whether the process is gone or a zombie that only waits to be reaped.
bool ProcessIsDead(pid_t pid);

/// Creates the daemon's load_stats table (with its indexes) in a new file.
void CreateLoadStatsTable(const std::string& db_path);

/// The SQLite shell in another process: takes the write lock on the database
/// at `db_path` (a host path), prints "locked", and commits once the file
/// `release` exists.
BackgroundProcess HoldWriteLock(const std::string& db_path, const std::string& release);

/// Runs the SQLite shell on the database at the daemon's fixed path inside
/// the mount namespace of `pid` (for a file system mounted there only);
/// returns its output.
std::string SqlInNamespace(pid_t pid, const std::string& sql);

/// SavesOf(load_stats) through SqlInNamespace.
Saves SavesInNamespace(pid_t pid);

/// Writes zeros into `path` until the file system has no room left; returns
/// the bytes written (-1 when the file cannot be created).
int64_t FillUp(const std::string& path);

/// The times of the saves in `saves` later than `after_us`, in order.
std::vector<int64_t> TimesAfter(const Saves& saves, int64_t after_us);

/// Microseconds since the Unix epoch, now.
int64_t NowMicros();

}  // namespace zr::test
