#pragma once

#include <memory>
#include <string>

#include "store/database.h"

namespace zr::report {

/// Opens the database of a report read-only (the file is never created or
/// changed, its schema not trusted) and starts the one read transaction the
/// report runs in, so that the engine's check for an interrupted write is made
/// now, with the access the process has now. Returns nullptr when the file does
/// not exist. Every other failure ends the program through FatalError with
/// "Error: cannot open database <path>: <reason>" (permission denied, not a
/// regular file, not a database, ...) or, when a write was interrupted and
/// left a hot journal that a reader may not roll back, "Error: cannot read
/// database <path>: ...".
std::unique_ptr<store::Database> OpenReportDB(const std::string& path, bool silent);

/// Ends the read transaction, releasing the file for the daemon's writes
/// (before a slow step such as running the control tool). No-op outside one.
void EndReportRead(store::Database& db);

/// Start of a report process, before anything else reads the environment:
/// when the run is marked secure (set-group-id), forgets the entries that
/// would steer it (debug switches, temporary file directories).
void ForgetUnsafeEnvironment();

/// The database of a report run, opened so that a set-group-id privilege
/// reaches no other file: the default path is opened (OpenReportDB) with the
/// privilege and the privilege dropped right after; any other path is opened
/// only after the drop. The privilege is gone when this returns, whatever
/// the path; returns nullptr when the file does not exist.
std::unique_ptr<store::Database> OpenReportDBWithPrivilege(const std::string& path,
                                                           const std::string& default_path,
                                                           bool silent);

}  // namespace zr::report
